# gimbal on the test GPIO chip (lines 100..107), driven by gimbal_guest_test,
# which ends by unloading the module during a move.
set -e
if [ ! -f /modules/gimbal.ko ]; then
  echo "gimbal.ko not built: skipped"
  exit 0
fi
# Over a line that another user holds the load fails, and insmod says why.
echo 102 >/sys/class/gpio/export
if insmod /modules/gimbal.ko $(grep -v "^#" /modules/gimbal.params) 2>/tmp/insmod.err; then
  echo "gimbal loaded over a held line"
  exit 1
fi
echo 102 >/sys/class/gpio/unexport
cat /tmp/insmod.err
grep -q 'Device or resource busy' /tmp/insmod.err
insmod /modules/gimbal.ko $(grep -v "^#" /modules/gimbal.params)
dmesg | grep 'Registered character driver x-motor'
dmesg | grep 'Registered character driver y-motor'
test "$(cat /sys/module/gimbal/parameters/CONFIG_Y_MOTOR_MODEL)" = 24BYJ48_64
/tests/gimbal_guest_test
if grep -q '^gimbal ' /proc/modules; then
  echo "gimbal still loaded"
  exit 1
fi
