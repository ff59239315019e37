#!/bin/sh
# Installs what the project needs on Debian 12, idempotently and quietly when
# everything is present:
#   - the Debian packages listed in scripts/packages/*.txt,
#   - then each step in scripts/setup.d/*.sh (source builds such as wolfSSL),
#     which cache their results under .deps/ and return at once when done.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)

want=$(cat "$top"/scripts/packages/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | grep -v '^$' | sort -u)
missing=""
for p in $want; do
  # An :arch suffix is part of the package name for dpkg-query.
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  echo "setup: installing$missing"
  for step in "$top"/scripts/setup.d/[0-4]*.sh; do
    # Steps numbered below 50 prepare apt itself (architectures, sources).
    [ -e "$step" ] && sh "$step"
  done
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

for step in "$top"/scripts/setup.d/[5-9]*.sh; do
  [ -e "$step" ] && sh "$step"
done
exit 0
