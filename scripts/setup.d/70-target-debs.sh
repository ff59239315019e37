#!/bin/sh
# The armhf C library's iconv modules, which the armhf test preset's
# GCONV_PATH points at (3 MB, unpacked under .deps/target; cached). The
# kernels, headers and busybox of the other target lanes are fetched by those
# lanes themselves (see target/fetch-debs.sh).
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
"$top/target/fetch-debs.sh" gconv >/dev/null
