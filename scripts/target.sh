#!/bin/sh
# The target lanes: what the camera's real platform class runs.
#   armhf      cross build of everything, every test under qemu-user
#   modules    kernel modules (test GPIO chip, gimbal) with W=1, no warning
#              allowed, for Debian's amd64 and armmp kernels
#   guest-arm  an ARMv7 guest (qemu-system-arm, real kernel): the test
#              programs qemu-user cannot run, the modules
#   guest-x86  an amd64 guest (qemu-system-x86_64, TCG): the modules driven
#              through their real interfaces
#   musl       the three libraries built natively against musl (the board's
#              C library is uClibc, not glibc) and a C consumer of all three
#              run on them
#   size       stripped armhf library sizes, their NEEDED entries and the C
#              library functions they import
#   LANES="armhf size" ./scripts/target.sh   runs a subset
# Guests boot with no network (-nic none); nothing is ever loaded into the
# build machine's kernel.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
JOBS=${JOBS:-$(nproc)}
LANES=${LANES:-"armhf modules guest-arm guest-x86 musl size"}
out=$top/build/target
mkdir -p "$out"
passed=0
failed=0

deps=${DEPS:-$top/.deps}/target

lane_armhf() {
  # The armhf tests' iconv modules (GCONV_PATH of the armhf test preset).
  ./target/fetch-debs.sh gconv >/dev/null
  # wolfSSL for the target, in its own prefix, once libtether needs it.
  if [ -e scripts/setup.d/60-wolfssl.sh ]; then
    WOLFSSL_TARGET=armhf sh scripts/setup.d/60-wolfssl.sh
  fi
  cmake --preset armhf >/dev/null
  cmake --build --preset armhf -j "$JOBS"
  rc=0
  ctest --preset armhf -j "$JOBS" || rc=$?
  # The guest lane picks the tests that skipped here from this run's log
  # (kept aside: any later ctest run in the build dir rewrites it).
  cp build/armhf/Testing/Temporary/LastTest.log "$out/armhf-tests.log"
  return $rc
}

lane_modules() {
  ./target/build-modules.sh "$(./target/fetch-debs.sh modules)" "$out/modules"
}

# Programs written for the guests, linked statically for the given compiler.
build_guest_programs() { # <cc> <dest dir>
  mkdir -p "$2"
  # The gimbal program is built against the module's own ioctl header.
  uapi=$(ls gimbal/include/uapi/*.h 2>/dev/null | head -n1 || true)
  for src in target/guest/*.c; do
    name=$(basename "$src" .c)
    case $name in gimbal_*) [ -n "$uapi" ] || continue ;; esac
    "$1" -static -O2 -Wall -Wextra -Werror -DGIMBAL_UAPI_HEADER="\"$top/$uapi\"" \
      -o "$2/$name" "$src"
  done
}

lane_guest_arm() {
  abi=$(./target/fetch-debs.sh guest-arm)
  stage=$out/stage-arm
  rm -rf "$stage"
  mkdir -p "$stage/bin" "$stage/tests" "$stage/steps" "$stage/lib" "$stage/modules"
  cp "$deps/armhf/bin/busybox" "$stage/bin/"
  n=10
  progs=""
  while read -r prog args; do
    case $prog in ''|'#'*) continue ;; esac
    if [ "$prog" = kmod ]; then
      # A module of the guest kernel's own, loaded before every step.
      cp "$deps/armhf/lib/modules/$abi-armmp/kernel/$args" "$stage/modules/"
      echo "insmod /modules/$(basename "$args")" >>"$stage/steps/00-kernel-modules"
      continue
    fi
    # "tool <path>": a program that a step script runs, not a step itself.
    step=yes
    if [ "$prog" = tool ]; then
      prog=$args args="" step=no
    fi
    if [ ! -x "build/armhf/$prog" ]; then
      echo "guest-arm: $prog not built, skipped"
      continue
    fi
    name=$(basename "$prog")
    [ -e "$stage/tests/$name" ] && continue
    cp "build/armhf/$prog" "$stage/tests/$name"
    progs="$progs $stage/tests/$name"
    [ $step = yes ] || continue
    echo "/tests/$name $args" >"$stage/steps/$n-$name"
    n=$((n + 1))
  done <<EOF_LIST
$(cat target/arm-guest.txt
  # Plus exactly the tests that skipped under qemu-user in the armhf lane.
  if [ -f "$out/armhf-tests.log" ]; then
    ./target/qemu-skipped.py "$out/armhf-tests.log" build/armhf \
      | grep -v -F -x -f target/arm-guest.txt || true
  fi)
EOF_LIST
  progs="$progs $(stage_bus_programs build/armhf "$stage")"
  libdirs=$(find build/armhf -name 'lib*.so*' -printf '%h\n' | sort -u | tr '\n' :)
  if [ -e scripts/setup.d/60-wolfssl.sh ]; then
    libdirs="$libdirs$(WOLFSSL_TARGET=armhf sh scripts/setup.d/60-wolfssl.sh --print-prefix)/lib:"
  fi
  ./target/stage-libs.sh arm-linux-gnueabihf-readelf "$stage/lib" \
    "${libdirs}/usr/arm-linux-gnueabihf/lib:/usr/lib/arm-linux-gnueabihf" $progs
  build_guest_programs arm-linux-gnueabihf-gcc "$stage/tests"
  stage_module_steps armmp "$stage"
  ./target/boot-guest.sh arm "$stage" "$out/guest-arm.log"
  compare_step_traces guest-arm
}

# The guest's step traces (<guest>-x-move.vcd, ...) against the simulator's
# of the same moves (sim-x-move.vcd, ...), all left in build/target; the
# figures are appended to the guest's log.
compare_step_traces() { # <guest>
  log=$out/$1.log
  traces=$(python3 target/vcd.py extract "$log" "$out/$1-")
  if [ -z "$traces" ]; then
    grep -q 'gimbal.ko not built: skipped' "$log" && return 0
    echo "$1: no step traces in the guest log"
    return 1
  fi
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$JOBS" --target gimbalctl >/dev/null
  params=$(grep -v '^#' target/gimbal.params | tr '\n' ' ')
  gimbalctl=build/default/tools/gimbalctl/gimbalctl
  rc=0
  for real in $traces; do
    move=${real#"$out/$1-"}
    move=${move%.vcd}
    python3 target/vcd.py selftest "$real" || rc=1
    sim=$out/sim-$move.vcd
    if ! "$gimbalctl" --help 2>&1 | grep -q -e '--vcd'; then
      echo "step trace $move: gimbalctl has no --vcd: not compared with the simulator" \
        | tee -a "$log"
      continue
    fi
    if ! sim_trace "$params" "${move%%-*}" "$sim"; then
      echo "step trace $move: the simulator wrote no trace" | tee -a "$log"
      rc=1
      continue
    fi
    echo "step trace $move ($1 against the simulator):" | tee -a "$log"
    python3 target/vcd.py compare "$real" "$sim" >"$real.txt" || rc=1
    tee -a "$log" <"$real.txt"
    rm -f "$real.txt"
  done
  return $rc
}

# The simulator's trace of the move the guest step traced
# (target/steps/75-step-trace.sh, target/step-trace.move).
sim_trace() { # <params> <axis> <vcd>
  rm -f "$3"
  # shellcheck disable=SC2046
  "$gimbalctl" --sim-params "$1" --vcd "$3" \
    --dev "$2-motor" $(cat target/step-trace.move) >/dev/null 2>&1 && [ -s "$3" ]
}

lane_guest_x86() {
  ./target/fetch-debs.sh guest-x86 >/dev/null
  stage=$out/stage-x86
  rm -rf "$stage"
  mkdir -p "$stage/bin" "$stage/tests" "$stage/steps" "$stage/modules" "$stage/lib"
  cp "$deps/amd64/bin/busybox" "$stage/bin/"
  # The bus's programs, native and dynamically linked, with the build
  # machine's C library (its loader is looked for in /lib64).
  cmake --preset default >/dev/null
  # shellcheck disable=SC2046
  cmake --build --preset default -j "$JOBS" --target $(bus_program_names) gimbalctl
  progs=$(stage_bus_programs build/default "$stage")
  cp build/default/tools/gimbalctl/gimbalctl "$stage/tests/"
  progs="$progs $stage/tests/gimbalctl"
  libdirs=$(find build/default -name 'lib*.so*' -printf '%h\n' | sort -u | tr '\n' :)
  # shellcheck disable=SC2086
  ./target/stage-libs.sh readelf "$stage/lib" \
    "${libdirs}/lib/x86_64-linux-gnu:/usr/lib/x86_64-linux-gnu" $progs
  ln -s lib "$stage/lib64"
  build_guest_programs gcc "$stage/tests"
  stage_module_steps amd64 "$stage"
  ./target/boot-guest.sh x86_64 "$stage" "$out/guest-x86.log"
  compare_step_traces guest-x86
}

# The bus's programs of target/bus-guest.txt, for the guest step that runs
# them on protocol 30.
bus_program_paths() {
  grep -v -e '^#' -e '^$' target/bus-guest.txt
}
bus_program_names() {
  bus_program_paths | sed 's|.*/||'
}
stage_bus_programs() { # <build dir> <stage>; prints the staged paths
  mkdir -p "$2/tests/bus"
  for prog in $(bus_program_paths); do
    cp "$1/$prog" "$2/tests/bus/"
    echo "$2/tests/bus/${prog##*/}"
  done
}

# The module steps: the test GPIO chip alone, then gimbal on top of it.
stage_module_steps() { # <flavour> <stage>
  # A guest lane run alone builds the modules it needs.
  ls "$out/modules/$1/"*.ko >/dev/null 2>&1 || lane_modules
  cp "$out/modules/$1/"*.ko target/gimbal.params target/step-trace.move "$2/modules/"
  cp target/steps/*.sh "$2/steps/"
}

lane_musl() {
  WOLFSSL_TARGET=musl sh scripts/setup.d/60-wolfssl.sh
  cmake --preset musl >/dev/null
  cmake --build --preset musl -j "$JOBS" --target basalt tether dms
  ./target/musl/run-consumer.sh build/musl "$out/musl"
  ./target/musl/toolchain-check.sh "$out/musl-toolchain"
  ./target/size-report.sh --imports build/musl nm
}

lane_size() {
  ./target/size-report.sh build/armhf
}

for lane in $LANES; do
  echo "=== target lane $lane"
  # A subshell outside any condition, so that set -e holds inside the lane.
  set +e
  (set -e; "lane_$(echo "$lane" | tr - _)")
  rc=$?
  set -e
  if [ "$rc" -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "=== target lane $lane FAILED"
  fi
done
echo "target: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
