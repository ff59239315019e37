#!/bin/sh
# run.sh <bin dir> [local|net|all]: runs the C examples built in <bin dir>
# and checks what they print and how they exit.
#   local  the programs that need no network, and motor_move's refusal
#          without a device (its move runs in the ARM guest against the
#          real module: target/steps/72-example-motor.sh)
#   net    the DNS lookup, the TLS client and server and the bus, inside a
#          private network namespace made here: dnsmasq answers for the
#          example's server, a second one (knowing no name) stands in for
#          the resolver's built-in 114.114.114.114 and 8.8.8.8 on lo, and
#          openssl s_client is a second client of the TLS server. When the
#          namespace cannot be made or is not clean, this fails before
#          anything is sent.
set -eu
bin=$(cd "$1" && pwd)
what=${2:-all}
here=$(cd "$(dirname "$0")" && pwd)

fail() { echo "examples: $*" >&2; exit 1; }

# expect <rc> <program> [args...]: runs it (bounded), shows its output and
# checks its exit status; the output stays in $out for has().
expect() {
  want=$1 prog=$2
  shift 2
  rc=0
  out=$(timeout 60 "$bin/$prog" "$@" 2>&1) || rc=$?
  printf '%s\n' "$out" | sed "s|^|$prog: |"
  [ "$rc" = "$want" ] || fail "$prog exited $rc, not $want"
}
has() { printf '%s\n' "$out" | grep -q -e "$1" || fail "$prog did not print '$1'"; }

run_local() {
  expect 0 loop_timer
  has '^watcher: read "tick 3"'
  has '^loop_timer: 3 ticks sent, 3 read: done$'
  expect 0 ring_buffer
  for c in 1 2; do has "^consumer $c: .* 0 damaged, last frame 199$"; done
  has '^latest callback: a consumer found no frame yet$'
  expect 0 pcm_resample
  has '^block 4: 320 bytes at 8 kHz .* -> 640 bytes at 16 kHz .* -> 320 bytes at 8 kHz'
  # The GB2312 bytes as iconv makes them.
  gb=$(printf '\344\272\221\345\217\260\346\221\204\345\203\217\346\234\272 1' |
    iconv -f UTF-8 -t GB2312 | od -An -tx1 | tr -d ' \n' | tr a-f A-F)
  expect 0 charset_convert
  has "^GB2312 (12 bytes): $gb\$"
  has '^charset_convert: round trip ok$'
  expect 0 arming_schedule
  has '^  Saturday  00:00-24:00$'
  has '^  Monday    08:00-12:00 13:30-18:00$'
  has '^schedule with "08:00-12:00" on Wednesday: refused$'
  expect 0 run_command 'echo from the shell; exit 3'
  has '^  from the shell$'
  has '^  exit 3$'
  expect 1 motor_move no-such-motor
  has '/dev/no-such-motor: No such file or directory'
  expect 2 motor_move x-motor ten
}

# Inside the namespace: isolation first, then the servers, then the programs.
run_net_inside() {
  [ "$(readlink /proc/self/ns/net)" != "$EXAMPLES_OUTER_NETNS" ] || fail "not in a new network namespace"
  for dev in $(ip -o link show | sed 's/^[0-9]*: \([^:@]*\).*/\1/'); do
    [ "$dev" = lo ] && continue
    # Idle fallback tunnels (sit0, ...) come with some kernels' namespaces.
    [ -z "$(ip -o link show dev "$dev" up)" ] && [ -z "$(ip -o addr show dev "$dev")" ] ||
      fail "interface $dev is in use in the new namespace"
  done
  ip link set lo up || fail "lo cannot be brought up"
  dns=10.53.0.1 camera=10.60.0.1
  for a in 114.114.114.114 8.8.8.8 $dns $camera; do
    ip addr add "$a/32" dev lo || fail "cannot add $a to lo"
  done
  tmp=$(mktemp -d)
  pids=""
  trap 'for p in $pids; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"' EXIT
  sh "$here/../../testsupport/make-certs.sh" "$tmp/certs" camera.example
  # dnsmasq returns once it listens (it then runs on as a daemon).
  dnsmasq_at() { # <name> <addresses> <options...>
    n=$1 addrs=$2
    shift 2
    dnsmasq --no-resolv --no-hosts -C /dev/null --port=53 --listen-address="$addrs" \
      --bind-interfaces --user=root --pid-file="$tmp/$n.pid" --dhcp-leasefile="$tmp/$n.leases" "$@" ||
      fail "dnsmasq does not start"
    pids="$pids $(cat "$tmp/$n.pid")"
  }
  dnsmasq_at example $dns --host-record=camera.example,$camera
  dnsmasq_at builtin 114.114.114.114,8.8.8.8 --address=/#/

  expect 0 dns_lookup $dns camera.example
  has "^camera.example: $camera\$"
  long=$(printf '%0130d' 0 | tr 0 a)
  expect 1 dns_lookup $dns missing.example "$long"
  has '^missing.example: failed, code 1004 '
  has "^$long: failed, code 1002 "

  certs=$tmp/certs
  # The resolver's code comes through the connection manager unchanged.
  expect 1 tls_client $dns missing.example 8443 "$certs/ca.pem"
  has '^connection failed: code 1004 '
  "$bin/tls_server" 8443 "$certs/server.key" "$certs/server.pem" 2 >"$tmp/server.out" 2>&1 &
  server=$!
  pids="$pids $server"
  i=0
  until grep -q '^listening on port 8443$' "$tmp/server.out"; do
    i=$((i + 1))
    [ $i -lt 100 ] || { cat "$tmp/server.out"; fail "tls_server does not listen"; }
    sleep 0.1
  done
  expect 0 tls_client $dns camera.example 8443 "$certs/ca.pem" "status please"
  has '^connected to camera.example:8443, TLS established'
  has '^reply: ok: status please$'
  # A client that is not ours: the server's policy is TLS 1.2 with this suite.
  reply=$(printf 'hello\n' | timeout 30 openssl s_client -connect $camera:8443 -tls1_2 \
    -cipher AES256-SHA256 -CAfile "$certs/ca.pem" -verify_return_error \
    -verify_hostname camera.example -quiet -ign_eof 2>/dev/null) || fail "s_client failed: $reply"
  [ "$reply" = "ok: hello" ] || fail "s_client got '$reply'"
  rc=0
  wait $server || rc=$?
  sed 's|^|tls_server: |' "$tmp/server.out"
  [ $rc = 0 ] || fail "tls_server exited $rc"
  grep -q '^served 2 connection(s)$' "$tmp/server.out" || fail "tls_server did not serve both"

  expect 0 bus_endpoints
  has '^monitor: status from endpoint 2001: pan 30.0 tilt -5.0$'
  has '^monitor: command to me from endpoint 2001: goto preset 2$'
  has '^monitor: log record from endpoint 2001: level 2 module ptz code 42: moved to preset 2$'
}

run_net() {
  for tool in unshare ip dnsmasq openssl; do
    command -v $tool >/dev/null || fail "$tool is not installed"
  done
  if [ "$(id -u)" = 0 ]; then ns="unshare -n"; else ns="unshare -rn"; fi
  EXAMPLES_OUTER_NETNS=$(readlink /proc/self/ns/net) $ns sh "$0" "$bin" net-inside ||
    fail "the network examples failed (or no private network namespace)"
}

export EXAMPLES_OUTER_NETNS=${EXAMPLES_OUTER_NETNS:-}
case $what in
  local) run_local ;;
  net) run_net ;;
  net-inside) run_net_inside ;;
  all) run_local; run_net ;;
  *) fail "usage: run.sh <bin dir> [local|net|all]" ;;
esac
[ "$what" = net-inside ] || echo "examples: $what: passed"
