#!/bin/sh
# The board's ABI of the three libraries against the one recorded in abi/
# (see scripts/abi.sh): an incompatible change fails unless the SONAME's
# major version moved with it; additions are printed.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
exec sh "$top/scripts/abi.sh" check
