#!/bin/sh
# wolfSSL built against uClibc-ng for the target lane "uclibc", in a prefix
# of its own beside the glibc and musl builds, from the same source and
# options file. Cached like them.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
[ -f "$(sh "$top/scripts/setup.d/62-uclibc.sh" --print-prefix)/.complete" ] || exit 0
WOLFSSL_TARGET=uclibc exec sh "$top/scripts/setup.d/60-wolfssl.sh"
