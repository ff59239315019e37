#!/bin/sh
# size-report.sh <armhf build dir>
# Prints each library's stripped size (and its sections) and its NEEDED
# entries (libtether's size includes the wolfSSL linked into it); then the
# C library functions each library imports.
# size-report.sh --imports <build dir> <nm>
# Prints only the imports, of another build (the musl lane's).
set -eu

library_file() { # <build dir> <name>
  find "$1" -type f -regex ".*/lib$2\.so\.[0-9]+\.[0-9]+\.[0-9]+" | head -n1
}

# What each library needs from outside the project and its TLS engine: the
# undefined dynamic symbols (weak ones are optional) that none of the three
# libraries and no wolfSSL defines, with their glibc version where the C
# library versions them. The libraries' own names are compared without their
# symbol versions (name@@BASALT_1.0 defines what name@BASALT_1.0 imports).
imports() { # <build dir> <nm>
  defined=$(mktemp)
  for lib in basalt tether dms; do
    so=$(library_file "$1" $lib)
    [ -n "$so" ] && "$2" -D --defined-only "$so" | awk '{ sub(/@.*/, "", $NF); print $NF }'
  done | sort -u >"$defined"
  echo "C library functions and data imported (nm -D --undefined-only):"
  for lib in basalt tether dms; do
    so=$(library_file "$1" $lib)
    [ -n "$so" ] || continue
    list=$("$2" -D --undefined-only "$so" | awk -v defined="$defined" '
        BEGIN { while ((getline name < defined) > 0) own[name] = 1 }
        $1 == "U" { name = $2; sub(/@.*/, "", name); if (!(name in own)) print $2 }' \
      | grep -v -e '^wolfSSL' -e '^wolfTLS' -e '^wc_' | tr '\n' ' ')
    echo "  lib$lib.so ($(echo "$list" | wc -w)): $list"
  done
  rm -f "$defined"
}

if [ "${1:-}" = --imports ]; then
  imports "$2" "$3"
  exit 0
fi
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

report() { # <name> <shared object>
  arm-linux-gnueabihf-strip -o "$tmp/$1" "$2"
  bytes=$(wc -c <"$tmp/$1")
  # size prints: text data bss dec hex filename
  sections=$(arm-linux-gnueabihf-size "$tmp/$1" | awk 'NR == 2 { print $1, $2, $3 }')
  needed=$(arm-linux-gnueabihf-readelf -d "$2" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  # shellcheck disable=SC2086
  printf '%-18s %9s %9s %7s %6s  %s\n' "$1" "$bytes" $sections "$needed"
}

printf '%-18s %9s %9s %7s %6s  %s\n' library stripped text data bss NEEDED
for lib in basalt tether dms; do
  so=$(library_file "$build" $lib)
  [ -n "$so" ] && report "lib$lib.so" "$so"
done
imports "$build" arm-linux-gnueabihf-nm
exit 0
