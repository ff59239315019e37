# Bus traffic captured twice: by the kernel's netlink monitor (nlmon0 and
# tcpdump, every netlink datagram of the guest) and by dmsctl capture as the
# log collector, while target/bus-capture.exchange runs first on protocol 30
# and then on NETLINK_USERSOCK, the bus's fallback. The captures are printed
# in base64 between markers that the host cuts out of the guest log and
# decodes with the Wireshark dissector (target/bus_capture.py). Kernels hand
# a netlink monitor only the protocols they list themselves, NETLINK_USERSOCK
# among them: protocol 30 is in the tool's capture alone.
set -e
bus=/tests/bus/dmsctl
if [ ! -x $bus ] || [ ! -f /modules/bus_netlink.ko ]; then
  echo "dmsctl or bus_netlink.ko not built: skipped"
  exit 0
fi
# shellcheck source=target/bus-capture.exchange
. /modules/bus-capture.exchange
export LD_LIBRARY_PATH=/lib
insmod /modules/bus_netlink.ko
tcpdump_pid="" listen_pid="" capture_pid=""
# Whatever happens here, the later steps find the guest as it was.
cleanup() {
  for pid in $tcpdump_pid $listen_pid $capture_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  ip link del nlmon0 2>/dev/null || true
  rmmod bus_netlink 2>/dev/null || true
}
trap cleanup EXIT

wait_for() { # <pattern> <file>
  tries=0
  until grep -qs -e "$1" "$2"; do
    tries=$((tries + 1))
    [ $tries -le 300 ] || { echo "no '$1' in $2:"; cat "$2"; return 1; }
    sleep 0.1
  done
}

# The netlink monitor, where the kernel has one and the image has tcpdump.
if ! command -v tcpdump >/dev/null; then
  echo "nlmon capture: no tcpdump in this image: skipped"
elif ! ip link add nlmon0 type nlmon 2>/tmp/nlmon.err; then
  echo "nlmon capture: this kernel has no nlmon link type ($(cat /tmp/nlmon.err)): skipped"
else
  ip link set nlmon0 up
  # -U, --immediate-mode: each packet reaches the file as it is captured,
  # not a buffer at a time; -Z root: it keeps the guest's only user rather
  # than look for one of its own.
  tcpdump -i nlmon0 -U --immediate-mode -Z root -w /tmp/nlmon.pcap 2>/tmp/tcpdump.err &
  tcpdump_pid=$!
  wait_for '^tcpdump: listening on nlmon0' /tmp/tcpdump.err
fi

exchange() { # <protocol> <capture file>
  export DMS_NETLINK_PROTOCOL="$1"
  $bus listen -i "$listener" -m "$mid" -c 1 -t 30 >/tmp/cap-listen.out &
  listen_pid=$!
  wait_for '^listening' /tmp/cap-listen.out
  $bus capture -i "$collector" -t 30 -w "$2" >/tmp/cap-tool.out &
  capture_pid=$!
  wait_for "^subscribed to mid $mid\$" /tmp/cap-tool.out
  $bus send -i "$by_mid" -m "$mid" "$mid_text"
  $bus send -i "$by_endpoint" -x -e "$collector" -m "$endpoint_mid" "$endpoint_hex"
  $bus log -i "$logger" -l "$log_level" -k "$log_code" "$log_module" "$log_text"
  wait "$listen_pid"
  # The file is flushed after each record: the log record, sent last, shows
  # that the capture has them all.
  tries=0
  until $bus capture -r "$2" | grep -q ": $log_text (from $logger"; do
    tries=$((tries + 1))
    [ $tries -le 300 ] || { echo "protocol $1: the log record is not in $2"; return 1; }
    sleep 0.1
  done
  kill -INT "$capture_pid"
  wait "$capture_pid"
  listen_pid="" capture_pid=""
  echo "protocol $1, as dmsctl capture -r reads it:"
  $bus capture -r "$2"
  unset DMS_NETLINK_PROTOCOL
}

print_capture() { # <name> <file>
  echo "GUEST-PCAP-BEGIN $1"
  base64 "$2"
  echo "GUEST-PCAP-END $1"
}

exchange 30 /tmp/tool-30.pcap
exchange 2 /tmp/tool-2.pcap
print_capture tool-30 /tmp/tool-30.pcap
print_capture tool-2 /tmp/tool-2.pcap
if [ -n "$tcpdump_pid" ]; then
  # tcpdump leaves at SIGINT what the kernel still holds for it: first the
  # file gets every datagram the device passed on (dmsctl capture -r reads
  # it a line per record).
  passed=$(cat /sys/class/net/nlmon0/statistics/rx_packets)
  tries=0
  until [ "$($bus capture -r /tmp/nlmon.pcap | grep -c '^[0-9]')" -ge "$passed" ]; do
    tries=$((tries + 1))
    [ $tries -le 100 ] || { echo "tcpdump wrote fewer than the $passed datagrams of nlmon0"; exit 1; }
    sleep 0.1
  done
  kill -INT "$tcpdump_pid"
  wait "$tcpdump_pid" || true
  tcpdump_pid=""
  cat /tmp/tcpdump.err
  echo "nlmon0, as dmsctl capture -r reads it:"
  $bus capture -r /tmp/nlmon.pcap
  print_capture nlmon /tmp/nlmon.pcap
fi
