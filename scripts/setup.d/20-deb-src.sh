#!/bin/sh
# Adds deb-src entries mirroring the machine's own deb entries, so that
# "apt-get source" can fetch Debian source packages (the wolfSSL build needs
# one). Nothing is invented: every URI, suite, component and key comes from an
# entry already configured. Idempotent; prints one line when it adds entries.
#   --check  exit 0 when deb-src entries already exist, 1 otherwise
set -eu
dir=/etc/apt/sources.list.d
out=$dir/camplatform-src.sources
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

have_src() {
  grep -qsE '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list $dir/*.list && return 0
  grep -qsiE '^Types:.*deb-src' $dir/*.sources && return 0
  return 1
}

if have_src; then
  exit 0
fi
[ "${1:-}" = --check ] && exit 1

tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT

# deb822 files: copy every stanza whose Types include "deb", with Types set to
# deb-src and everything else (URIs, Suites, Components, Signed-By) kept.
for f in $dir/*.sources; do
  [ -e "$f" ] || continue
  [ "$f" = "$out" ] && continue
  awk '
    function flush() {
      if (isdeb && enabled) { print "Types: deb-src"; printf "%s", body; print "" }
      body = ""; isdeb = 0; enabled = 1
    }
    BEGIN { enabled = 1 }
    /^[[:space:]]*$/ { flush(); next }
    /^#/ { next }
    tolower($1) == "types:" {
      for (i = 2; i <= NF; i++) if ($i == "deb") isdeb = 1
      next
    }
    tolower($1) == "enabled:" && tolower($2) == "no" { enabled = 0 }
    # Architectures apply to binary packages only.
    tolower($1) == "architectures:" { next }
    { body = body $0 "\n" }
    END { flush() }
  ' "$f" >>"$tmp"
done

# One-line format: "deb [opts] uri suite comp..." becomes "deb-src ...".
for f in /etc/apt/sources.list $dir/*.list; do
  [ -e "$f" ] || continue
  sed -n 's/^[[:space:]]*deb[[:space:]]\+/deb-src /p' "$f" \
    | sed 's/\[\([^]]*\)arch=[^] ]*\([^]]*\)\]/[\1\2]/; s/\[[[:space:]]*\]//' >>"$tmp.list"
done

if [ -s "$tmp" ]; then
  $SUDO cp "$tmp" "$out"
  $SUDO chmod 644 "$out"
fi
if [ -s "$tmp.list" ]; then
  $SUDO cp "$tmp.list" "${out%.sources}.list"
  $SUDO chmod 644 "${out%.sources}.list"
fi
rm -f "$tmp.list"
if [ ! -s "$tmp" ] && [ ! -s "${out%.sources}.list" ]; then
  echo "setup: no apt deb entries to derive deb-src entries from" >&2
  exit 1
fi
echo "setup: added deb-src entries mirroring the configured apt sources"
