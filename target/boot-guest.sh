#!/bin/sh
# boot-guest.sh <arm|x86_64> <staging dir> <log file>
# Packs the staging dir (busybox, /init, /steps, programs) as an initramfs,
# boots it under full emulation with no network and no disk, and succeeds
# when the guest printed its pass marker. GUEST_TIMEOUT bounds the run;
# GUEST_KERNEL boots another ARM kernel image (a zImage) instead of Debian's.
#
# x86_64 always uses TCG: /dev/kvm may exist without being able to run a
# guest. Its bzImage would spend seconds decompressing itself under TCG, so
# the kernel's uncompressed ELF image (bootable through its PVH entry) is cut
# out of the bzImage once and cached.
set -eu
arch=$1 stage=$2 log=$3
top=$(cd "$(dirname "$0")/.." && pwd)
deps=${DEPS:-$top/.deps}/target
abi=$("$top/target/fetch-debs.sh" "guest-$( [ "$arch" = arm ] && echo arm || echo x86 )")
timeout=${GUEST_TIMEOUT:-300}

initrd=$log.initrd.gz
cp "$top/target/init.sh" "$stage/init"
chmod 0755 "$stage/init"
mkdir -p "$stage/proc" "$stage/sys" "$stage/dev" "$stage/tmp" "$stage/steps"
(cd "$stage" && find . | cpio -o -H newc --quiet | gzip -1) >"$initrd"

case $arch in
  arm)
    # Two vCPUs: one emulated CPU runs many times slower than the board, so
    # the short time-outs of the code under test (the bus's 10 ms send
    # time-out while a receiver drains) would trip where the board's would
    # not; with a second vCPU (a host thread of its own) the receiver keeps
    # up. The amd64 guest keeps one CPU, the driver's design case.
    kernel=${GUEST_KERNEL:-$deps/armhf/boot/vmlinuz-$abi-armmp}
    set -- qemu-system-arm -M virt -cpu cortex-a15 -m 512 -smp 2 \
      -kernel "$kernel" -initrd "$initrd" \
      -append "console=ttyAMA0 panic=-1 rdinit=/init loglevel=4" ;;
  x86_64)
    kernel=$deps/amd64/vmlinux-$abi-amd64
    if [ ! -s "$kernel" ]; then
      python3 "$top/target/extract-vmlinux.py" "$deps/amd64/boot/vmlinuz-$abi-amd64" "$kernel.tmp"
      mv "$kernel.tmp" "$kernel"
    fi
    set -- qemu-system-x86_64 -accel tcg -cpu max -m 512 -smp 1 \
      -kernel "$kernel" -initrd "$initrd" \
      -append "console=ttyS0 panic=-1 rdinit=/init loglevel=4 tsc=reliable" ;;
  *) echo "boot-guest: unknown arch $arch" >&2; exit 2 ;;
esac

start=$(date +%s)
rc=0
timeout "$timeout" "$@" -nographic -nic none -no-reboot -monitor none \
  -serial stdio </dev/null >"$log" 2>&1 || rc=$?
secs=$(( $(date +%s) - start ))
tr -d '\r' <"$log" >"$log.txt"
mv "$log.txt" "$log"
grep -E '^GUEST-' "$log" || true
if grep -q '^TARGET-GUEST-PASS' "$log"; then
  echo "guest $arch: pass in ${secs}s"
  exit 0
fi
echo "guest $arch: FAILED after ${secs}s (qemu exit $rc); last lines of $log:"
tail -n 60 "$log"
exit 1
