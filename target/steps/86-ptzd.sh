# ptzd against the real gimbal.ko on the test GPIO chip and the bus on
# netlink protocol 30, reporting over TLS to ptzd_collector (on
# tls_server_new; it also answers DNS for its name): a few commands by
# dmsctl, their answers, the positions and the collector's lines.
set -e
if [ ! -x /tests/ptzd ] || [ ! -x /tests/ptzd_collector ] || [ ! -f /modules/gimbal.ko ] ||
   [ ! -f /ptzd/ca.pem ]; then
  echo "ptzd, ptzd_collector, gimbal.ko or the certificates not staged: skipped"
  exit 0
fi
export DMS_NETLINK_PROTOCOL=30 LD_LIBRARY_PATH=/lib
insmod /modules/bus_netlink.ko
insmod /modules/gimbal.ko $(grep -v "^#" /modules/gimbal.params)
ip addr add 10.77.0.1/32 dev lo
until_seen() { # <file> <text>: waits up to 30 s for the text in the file
  tries=0
  until grep -q -F -- "$2" "$1"; do
    tries=$((tries + 1))
    [ $tries -le 150 ] || { echo "'$2' not seen in $1:"; cat "$1"; return 1; }
    sleep 0.2
  done
}
/tests/ptzd_collector 10.77.0.1 7100 /ptzd/server.key /ptzd/server.pem collector.test \
  >/tmp/collector.out 2>&1 &
collector=$!
until_seen /tmp/collector.out "listening on 10.77.0.1:7100"
/tests/ptzd --collector collector.test --ca /ptzd/ca.pem --dns 10.77.0.1 --heartbeat 1 \
  --preset 1=45,-20 >/tmp/ptzd.out 2>&1 &
ptzd=$!
until_seen /tmp/ptzd.out "running"
until_seen /tmp/collector.out "hello ptzd 4600"
# The answer's text: the lines dmsctl indents.
ask() { # <mid> <text>
  /tests/dmsctl send -i 777 -e 4600 -m "$1" -r 5000 -- "$2" | sed -n 's/^  //p'
}
expect() { # <what> <got> <wanted>
  echo "$1: $2"
  [ "$2" = "$3" ] || { echo "$1: wanted '$3'"; cat /tmp/ptzd.out; return 1; }
}
at_rest() {
  tries=0
  while s=$(ask 4605 ""); [ "${s% idle}" = "$s" ]; do
    tries=$((tries + 1))
    [ $tries -le 50 ] || break
    sleep 0.2
  done
  echo "$s"
}
# x: 178 steps over 0..90 degrees; y: 227 over -30..30, steps growing as
# the angle falls.
expect "move to 30 10" "$(ask 4601 "30 10")" "ok moving to pan 29.8 tilt 9.9"
expect "status" "$(at_rest)" "ok pan 29.8 tilt 9.9 steps 59 76 idle"
until_seen /tmp/collector.out "move pan 29.8 tilt 9.9"
expect "preset 1" "$(ask 4603 1)" "ok moving to pan 45.0 tilt -20.0"
expect "status" "$(at_rest)" "ok pan 45.0 tilt -20.0 steps 89 189 idle"
until_seen /tmp/collector.out "move pan 45.0 tilt -20.0"
expect "patrol" "$(ask 4601 "10 0 patrol")" "refused patrol move: no arming schedule (--schedule)"
until_seen /tmp/collector.out "heartbeat pan 45.0 tilt -20.0 idle"
kill -TERM $ptzd
rc=0
wait $ptzd || rc=$?
kill $collector
wait $collector || true
cat /tmp/ptzd.out
cat /tmp/collector.out
[ $rc -eq 0 ] || { echo "ptzd exited $rc"; exit 1; }
grep -q '^ptzd: stopped$' /tmp/ptzd.out
ip addr del 10.77.0.1/32 dev lo
rmmod gimbal
rmmod bus_netlink
