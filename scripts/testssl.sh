#!/bin/sh
# testssl.sh against the library's TLS server policy, by hand (it takes a few
# minutes; not part of make test): certificates made with openssl, the
# policy server (tether/tests/tls_policy_server.cpp) and the scanner in a
# network namespace of their own, so nothing leaves the machine. The report
# lands in build/testssl/ (text and JSON). TESTSSL_OPTS adds scanner options;
# the scanner's own ClientHellos list over 100 suites, which the policy
# refuses, so e.g. the certificate checks need --ssl-native. TLS_POLICY=modern
# scans the server with the modern policy instead (report in
# build/testssl-modern/):
#   ./scripts/testssl.sh
#   TESTSSL_OPTS="--ssl-native -S" ./scripts/testssl.sh
#   TLS_POLICY=modern ./scripts/testssl.sh
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
port=4433
policy=${TLS_POLICY:-default}
case $policy in
  default) out=$top/build/testssl ;;
  modern) out=$top/build/testssl-modern ;;
  *) echo "testssl.sh: TLS_POLICY is default or modern" >&2; exit 2 ;;
esac
out=${TESTSSL_OUT:-$out}
command -v testssl >/dev/null || { echo "testssl.sh: install the Debian package testssl.sh (make setup)" >&2; exit 1; }
# A test that brings its own server binary (TLS_POLICY_SERVER) needs no build.
if [ -z "${TLS_POLICY_SERVER:-}" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default -j 4 --target tls_policy_server >/dev/null
fi
rm -rf "$out"
mkdir -p "$out"
# A CA and a server certificate for camera.test, with an RSA key in the
# traditional form the server loads.
(
  cd "$out"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 \
    -subj /CN=testssl-ca >/dev/null 2>&1
  openssl genrsa -traditional -out server.key 2048 >/dev/null 2>&1
  openssl req -new -key server.key -subj /CN=camera.test -out server.csr >/dev/null 2>&1
  printf 'subjectAltName=DNS:camera.test\nbasicConstraints=CA:FALSE\n' >ext.cnf
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
    -extfile ext.cnf -out server.pem >/dev/null 2>&1
)
scan() {
  ip link set lo up
  modern=""
  [ "$policy" = default ] || modern=modern
  "${TLS_POLICY_SERVER:-$top/build/default/tether/tls_policy_server}" "$out/server.key" \
    "$out/server.pem" "$port" $modern >"$out/server.log" 2>&1 &
  server=$!
  i=0
  until grep -q listening "$out/server.log" 2>/dev/null; do
    i=$((i + 1))
    [ $i -lt 100 ] || { cat "$out/server.log" >&2; kill $server; exit 1; }
    sleep 0.1
  done
  rc=0
  testssl --quiet --color 0 --warnings off --jsonfile "$out/testssl.json" \
    --logfile "$out/testssl.txt" ${TESTSSL_OPTS:-} "127.0.0.1:$port" >/dev/null 2>&1 || rc=$?
  kill $server
  exit $rc
}
export top out port policy TESTSSL_OPTS=${TESTSSL_OPTS:-}
if [ "$(id -u)" = 0 ]; then ns="unshare -n"; else ns="unshare -rn"; fi
rc=0
$ns sh -c "$(sed -n '/^scan() {/,/^}/p' "$0"); scan" || rc=$?
cat "$out/testssl.txt"
echo "testssl.sh: exit $rc (number of findings at HIGH or above, per testssl); report in $out" >&2
