# camplatform-doctor on the guest's real parts: gimbal on the test GPIO chip,
# the protocol-30 relay, a log collector and one more endpoint on the bus:
# every check ok. Then without the relay the bus falls back (a warning, and
# a failure where protocol 30 is required), and without the module the
# motor checks fail.
set -e
doctor=/tests/camplatform-doctor
bus=/tests/bus/dmsctl
if [ ! -x $doctor ] || [ ! -f /modules/gimbal.ko ] || [ ! -f /modules/bus_netlink.ko ]; then
  echo "camplatform-doctor, gimbal.ko or bus_netlink.ko not built: skipped"
  exit 0
fi
export LD_LIBRARY_PATH=/lib
insmod /modules/gimbal.ko $(grep -v "^#" /modules/gimbal.params)
insmod /modules/bus_netlink.ko
DMS_NETLINK_PROTOCOL=30 $bus logd -t 300 >/tmp/doctor-logd.out &
collector=$!
DMS_NETLINK_PROTOCOL=30 $bus listen -i 720 -m 4242 -t 300 >/tmp/doctor-listen.out &
listener=$!
tries=0
until grep -qs '^collecting' /tmp/doctor-logd.out && grep -qs '^listening' /tmp/doctor-listen.out; do
  tries=$((tries + 1))
  [ $tries -le 300 ] || { echo "dmsctl logd/listen did not start"; exit 1; }
  sleep 0.2
done

# Wake-up sockets that earlier steps' processes left behind are removed by
# the first run, so that it reports on a clean /tmp.
rc=0
$doctor --clean --window 3000 >/tmp/doctor.out || rc=$?
echo "doctor report (exit $rc):"
cat /tmp/doctor.out
$doctor --json --window 3000 >/tmp/doctor.json
test $rc -eq 0
if grep -E '^(warn|fail) ' /tmp/doctor.out; then exit 1; fi
for check in kernel-release timer-resolution bus-protocol bus-endpoints bus-log-collector \
    motor-module motor-parameters motor-devices x-motor-info x-motor-status x-motor-lines \
    y-motor-info y-motor-status y-motor-lines rtc-device rtc-read rtc-offset tmp-writable \
    wakeup-sockets fd-limit random-pool tls-suites; do
  grep -q "^ok   $check: " /tmp/doctor.out || { echo "no ok line for $check"; exit 1; }
done
grep -q '^ok   bus-endpoints: .*720 (mids 4242), 5000 (mids 33 34)' /tmp/doctor.out
grep -q '"fail":0}' /tmp/doctor.json

# The relay gone: a fallback the libraries take by default, a failure for
# processes that require protocol 30.
kill $collector $listener
wait $collector $listener || true
rmmod bus_netlink
rc=0
$doctor --window 500 >/tmp/doctor.out || rc=$?
cat /tmp/doctor.out
test $rc -eq 0
grep -q '^warn bus-protocol: netlink protocol 30 is not registered' /tmp/doctor.out
rc=0
DMS_NETLINK_PROTOCOL=30 $doctor --window 500 >/tmp/doctor.out || rc=$?
cat /tmp/doctor.out
test $rc -eq 1
grep -q '^fail bus-protocol: netlink protocol 30: ' /tmp/doctor.out
grep -q '^fail bus-endpoints: no bus socket' /tmp/doctor.out
grep -q '^ok   motor-module: ' /tmp/doctor.out

# The module gone too: its checks fail, the others stay as they were.
rmmod gimbal
rc=0
$doctor --window 500 >/tmp/doctor.out || rc=$?
cat /tmp/doctor.out
test $rc -eq 1
for check in motor-module motor-parameters motor-devices x-motor-info x-motor-status \
    y-motor-info y-motor-status; do
  grep -q "^fail $check: " /tmp/doctor.out || { echo "no fail line for $check"; exit 1; }
done
grep -q '^ok   rtc-read: ' /tmp/doctor.out
grep -q '^ok   tls-suites: ' /tmp/doctor.out
