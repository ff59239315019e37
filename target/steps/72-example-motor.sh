# The C example motor_move (examples/c), cross-built, against the real
# module: one move per axis by ioctl, waited for in the driver.
set -e
if [ ! -x /tests/motor_move ] || [ ! -f /modules/gimbal.ko ]; then
  echo "motor_move or gimbal.ko not built: skipped"
  exit 0
fi
insmod /modules/gimbal.ko $(grep -v "^#" /modules/gimbal.params)
/tests/motor_move x-motor 10 | tee /tmp/example-x.out
# As gimbalctl's "move --abs 10deg" on the same axis.
grep -q '^x-motor: at step 19, stopped$' /tmp/example-x.out
/tests/motor_move y-motor -10
rmmod gimbal
