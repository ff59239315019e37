# gimbalctl, cross-built, against the real module: degrees in, steps out.
set -e
if [ ! -x /tests/gimbalctl ] || [ ! -f /modules/gimbal.ko ]; then
  echo "gimbalctl or gimbal.ko not built: skipped"
  exit 0
fi
insmod /modules/gimbal.ko $(grep -v "^#" /modules/gimbal.params)
/tests/gimbalctl --dev x-motor info , move --abs 10deg --wait , status | tee /tmp/x.out
grep -q '^move: steps 19 ' /tmp/x.out
# y calibrates at its mechanical end of larger steps (forward sense -1).
/tests/gimbalctl --dev y-motor calib -1 --wait | tee /tmp/y.out
grep -q '^calib: steps 246 ' /tmp/y.out
rmmod gimbal
