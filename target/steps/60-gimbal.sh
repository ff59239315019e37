# gimbal on the test GPIO chip (lines 100..107), driven by gimbal_guest_test,
# which ends by unloading the module during a move.
set -e
if [ ! -f /modules/gimbal.ko ]; then
  echo "gimbal.ko not built: skipped"
  exit 0
fi
insmod /modules/gimbal.ko $(grep -v "^#" /modules/gimbal.params)
dmesg | grep 'Registered character driver x-motor'
dmesg | grep 'Registered character driver y-motor'
test "$(cat /sys/module/gimbal/parameters/CONFIG_Y_MOTOR_MODEL)" = 24BYJ48_64
/tests/gimbal_guest_test
if grep -q '^gimbal ' /proc/modules; then
  echo "gimbal still loaded"
  exit 1
fi
