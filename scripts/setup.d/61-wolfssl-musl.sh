#!/bin/sh
# wolfSSL built against musl for the target lane "musl" (the libraries on a
# small C library), in a prefix of its own beside the native and ARM builds,
# from the same source and options file. Cached like them.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
command -v musl-gcc >/dev/null || exit 0
WOLFSSL_TARGET=musl exec sh "$top/scripts/setup.d/60-wolfssl.sh"
