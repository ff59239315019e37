# The bus on its own netlink protocol 30, registered by bus_netlink.ko: the
# protocol's properties as an unprivileged process, then the bus's
# multi-process tests and the dmsctl tools with the protocol forced to 30
# (a forced protocol has no fallback: a socket it cannot open is an error).
set -e
insmod /modules/bus_netlink.ko
/tests/bus_netlink_check
export DMS_NETLINK_PROTOCOL=30 LD_LIBRARY_PATH=/lib
# The soak at a size an emulated board gets through: every message is still
# accounted for.
export SOAK_SECONDS=5 SOAK_PROCS=6
# With one emulated CPU, a receiver that shares it with several senders falls
# behind their 10 ms send time-out, which the board's CPU does not; that one
# test needs a second vCPU (the ARM guest has two).
if [ "$(nproc)" -lt 2 ]; then
  echo "one CPU: Bus.ConcurrentSendersOneReceiver left out"
  export GTEST_FILTER=-Bus.ConcurrentSendersOneReceiver
fi
for t in /tests/bus/*_test; do
  echo "bus on protocol 30: $t"
  "$t"
done

# dmsctl between processes outside the tests' own namespaces. The listener's
# socket shows in /proc/net/netlink under protocol ("Eth") 30.
bus=/tests/bus/dmsctl
$bus listen -i 710 -m 4242 -c 1 -t 60 >/tmp/listen.out &
listener=$!
$bus logd -c 1 -t 60 >/tmp/logd.out &
collector=$!
tries=0
until grep -q '^listening' /tmp/listen.out && grep -q '^collecting' /tmp/logd.out; do
  tries=$((tries + 1))
  [ $tries -le 300 ] || { echo "dmsctl listen/logd did not start"; exit 1; }
  sleep 0.2
done
awk 'NR > 1 && $2 == 30 && $3 == 710 { found = 1 } END { exit !found }' /proc/net/netlink
$bus send -i 711 -m 4242 'over protocol 30'
$bus log -i 712 cam 'remote record'
wait $listener
wait $collector
cat /tmp/listen.out /tmp/logd.out
grep -q '^mid 4242 from 711 len 16' /tmp/listen.out
grep -q 'cam: remote record (from ' /tmp/logd.out
rmmod bus_netlink
