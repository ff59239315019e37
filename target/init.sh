#!/bin/busybox sh
# /init of the test guests: mounts the pseudo file systems, runs every step
# in /steps in name order, prints one result line per step and a final
# marker that the host looks for, then powers the machine off.
/bin/busybox --install -s /bin
export PATH=/bin:/sbin
# Test output goes to a serial log, not a terminal.
export GTEST_COLOR=no
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mkdir -p /dev/shm
mount -t tmpfs tmpfs /dev/shm
mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null
ip link set lo up
echo
echo "GUEST-BEGIN $(uname -r) $(uname -m)"
pass=0
fail=0
for step in /steps/*; do
  [ -f "$step" ] || continue
  name=${step##*/}
  echo "GUEST-STEP $name"
  if (cd /tmp && sh "$step"); then
    pass=$((pass + 1))
    echo "GUEST-OK $name"
  else
    fail=$((fail + 1))
    echo "GUEST-FAIL $name"
  fi
done
echo "GUEST-SUMMARY passed $pass failed $fail"
if [ "$fail" -eq 0 ] && [ "$pass" -gt 0 ]; then
  echo "TARGET-GUEST-PASS"
else
  echo "TARGET-GUEST-FAIL"
fi
sync
poweroff -f
