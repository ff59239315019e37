#!/bin/sh
# run-consumer.sh <musl build dir> <out dir>
# Builds target/musl/consumer.c with musl-gcc against the musl build of the
# three libraries (libtether carries its wolfSSL) and runs it with musl's
# loader, over certificates made on the spot with openssl (fixed ones would
# expire).
set -eu
build=$1 out=$2
top=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$out"
certs=$(mktemp -d)
trap 'rm -rf "$certs"' EXIT
(
  cd "$certs"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 \
    -subj '/CN=Consumer CA'
  openssl genrsa -traditional -out server.key 2048
  openssl req -new -key server.key -subj /CN=camera.local -out server.csr
  printf 'subjectAltName=DNS:camera.local\n' >ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 \
    -extfile ext -out server.pem
) >"$out/certs.log" 2>&1 || { cat "$out/certs.log"; exit 1; }

libdirs="$build/basalt:$build/tether:$build/dms"
musl-gcc -O2 -Wall -Wextra -Werror \
  -I "$top/basalt/include" -I "$top/tether/include" -I "$top/dms/include" \
  -I "$build/basalt/include" -I "$build/tether/include" -I "$build/dms/include" \
  -o "$out/consumer" "$top/target/musl/consumer.c" \
  -L "$build/basalt" -L "$build/tether" -L "$build/dms" \
  -ldms -ltether -lbasalt -lpthread
# Every library it loads must be a musl one: glibc's would not load here.
LD_LIBRARY_PATH=$libdirs "$out/consumer" "$certs/ca.pem" "$certs/server.pem" "$certs/server.key"
