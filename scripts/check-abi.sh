#!/bin/sh
# check-abi.sh <library.so.x.y.z> <public header> <export macro>
# Fails when the library exports a name its header does not declare, when a
# name declared with the export macro is missing, when an export carries no
# symbol version of this library (<PREFIX>_<major>.<minor>, PREFIX the macro's
# without _API) or one that does not fit the release in the file name (another
# major, or a minor the release has not reached), or when it depends on the
# C++ runtime (it must run where only the C library is installed).
set -eu
lib=$1 header=$2 macro=$3
prefix=${macro%_API}
release=$(basename "$(readlink -f "$lib")" | sed -n 's/.*\.so\.\([0-9]*\.[0-9]*\)\.[0-9]*$/\1/p')
[ -n "$release" ] || { echo "$lib: no x.y.z release in the file name"; exit 1; }
major=${release%.*} minor=${release#*.}
map=$(basename "$lib" | sed 's/\.so.*//').map
fail=0
# nm -D prints a versioned definition as name@@VERSION (name@VERSION for an
# older one kept beside it); each version node is also an absolute symbol of
# its own name.
nm -D --defined-only "$lib" | awk '$2 != "A" { print $3 }' | grep -v '^_init$\|^_fini$' \
  | sort -u >"$lib.versioned"
sed 's/@.*//' "$lib.versioned" | sort -u >"$lib.exports"
# Declared: identifiers right before '(' or ';' or '[' on lines with the macro.
grep "$macro" "$header" | grep -v '#define' | sed 's/(.*//; s/\[.*//; s/;.*//' \
  | awk '{print $NF}' | tr -d '*' | sort -u >"$lib.declared"
extra=$(comm -23 "$lib.exports" "$lib.declared")
missing=$(comm -13 "$lib.exports" "$lib.declared")
if [ -n "$extra" ]; then echo "exported but not in $header:"; echo "$extra"; fail=1; fi
if [ -n "$missing" ]; then
  echo "declared but not exported (a new export goes into a new version node of $map):"
  echo "$missing"; fail=1
fi
unversioned=$(grep -v '@' "$lib.versioned" || true)
if [ -n "$unversioned" ]; then echo "exported without a symbol version:"; echo "$unversioned"; fail=1; fi
for v in $(sed -n 's/.*@//p' "$lib.versioned" | sort -u); do
  node_major=$(echo "$v" | sed -n "s/^${prefix}_\([0-9]*\)\.[0-9]*$/\1/p")
  node_minor=$(echo "$v" | sed -n "s/^${prefix}_[0-9]*\.\([0-9]*\)$/\1/p")
  if [ -z "$node_major" ]; then
    echo "version $v is not ${prefix}_<major>.<minor>"; fail=1
  elif [ "$node_major" -ne "$major" ]; then
    echo "version $v does not belong to the SONAME's major version $major"; fail=1
  elif [ "$node_minor" -gt "$minor" ]; then
    echo "version $v is newer than release $release: move project()'s minor version with it"; fail=1
  fi
done
if readelf -d "$lib" | grep NEEDED | grep -E 'libstdc\+\+|libgcc_s'; then
  echo "$lib depends on the C++ runtime"; fail=1
fi
readelf -d "$lib" | grep -E 'NEEDED|SONAME'
exit $fail
