#!/bin/sh
# Guest kernels, kernel headers, busybox and the armhf iconv modules for the
# target lanes, unpacked under .deps/target (cached; see target/fetch-debs.sh).
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
"$top/target/fetch-debs.sh" >/dev/null
