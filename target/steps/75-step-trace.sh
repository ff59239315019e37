# Step traces: one short move per axis (target/step-trace.move), each right
# after loading gimbal (the simulator's moves start from a fresh load too),
# recorded by the test GPIO chip and printed as a VCD between markers that
# the host cuts out of the guest log (target/vcd.py) and compares with the
# simulator's trace.
set -e
if [ ! -x /tests/gimbalctl ] || [ ! -f /modules/gimbal.ko ]; then
  echo "gimbalctl or gimbal.ko not built: skipped"
  exit 0
fi
trace=/sys/kernel/debug/gpio_test_chip/trace
for axis in x y; do
  insmod /modules/gimbal.ko $(grep -v "^#" /modules/gimbal.params)
  echo >$trace
  # shellcheck disable=SC2046
  /tests/gimbalctl --dev $axis-motor $(cat /modules/step-trace.move)
  /tests/chip_trace_vcd /modules/gimbal.params >/tmp/$axis-move.vcd
  rmmod gimbal
  echo "GUEST-VCD-BEGIN $axis-move"
  cat /tmp/$axis-move.vcd
  echo "GUEST-VCD-END $axis-move"
done
