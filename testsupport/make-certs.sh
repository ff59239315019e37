#!/bin/sh
# make-certs.sh <dir> <server name>: a test CA (ca.pem) and a certificate
# for the server name signed by it (server.pem, its RSA key server.key in
# the traditional form the TLS server loads), valid for a day: made at test
# time, since fixed ones would expire.
set -eu
dir=$1 name=$2
mkdir -p "$dir"
cd "$dir"
{
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj '/CN=Example CA'
  openssl genrsa -traditional -out server.key 2048
  openssl req -new -key server.key -subj "/CN=$name" -out server.csr
  printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n' "$name" >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 \
    -extfile server.ext -out server.pem
} >certs.log 2>&1 || { cat certs.log >&2; exit 1; }
