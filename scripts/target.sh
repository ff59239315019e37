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
#   uclibc     everything built against uClibc-ng, the board's C library:
#              every test under qemu-user, then in the ARM guest (uClibc its
#              only shared C library) the tests qemu-user skipped and the
#              guest steps
#   size       stripped armhf library sizes, their NEEDED entries and the C
#              library functions they import
#   cxx11      the libraries and tools built as C++11 with -pedantic-errors
#              under GCC and clang
#   board-kernel  (not run by default) LINUX_TREE=<kernel source dir>: that
#              kernel built for the ARM virt machine, the modules built
#              against it, the ARM guest's image and steps booted on it
#   LANES="armhf size" ./scripts/target.sh   runs a subset
# Guests boot with no network (-nic none); nothing is ever loaded into the
# build machine's kernel.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
JOBS=${JOBS:-$(nproc)}
LANES=${LANES:-"armhf modules guest-arm guest-x86 musl uclibc size cxx11"}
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

# Programs written for the guests, linked statically for the given compiler
# (a command: the compiler and its options).
build_guest_programs() { # <cc> <dest dir>
  mkdir -p "$2"
  # The gimbal program is built against the module's own ioctl header.
  uapi=$(ls gimbal/include/uapi/*.h 2>/dev/null | head -n1 || true)
  for src in target/guest/*.c; do
    name=$(basename "$src" .c)
    case $name in gimbal_*) [ -n "$uapi" ] || continue ;; esac
    # shellcheck disable=SC2086
    $1 -static -O2 -Wall -Wextra -Werror -DGIMBAL_UAPI_HEADER="\"$top/$uapi\"" \
      -o "$2/$name" "$src"
  done
}

lane_guest_arm() {
  libdirs=""
  if [ -e scripts/setup.d/60-wolfssl.sh ]; then
    libdirs="$(WOLFSSL_TARGET=armhf sh scripts/setup.d/60-wolfssl.sh --print-prefix)/lib:"
  fi
  guest_arm build/armhf "$out/armhf-tests.log" guest-arm \
    "${libdirs}/usr/arm-linux-gnueabihf/lib:/usr/lib/arm-linux-gnueabihf" \
    arm-linux-gnueabihf-gcc
}

# The ARM guest with the programs of one cross build: target/arm-guest.txt,
# the tests that skipped in that build's qemu-user run, the bus programs and
# the module steps, with the shared libraries they need (and no others).
# [extra dir]: more programs (its tests/) and the steps that run them (steps/).
# GUEST_KERNEL boots another kernel image with GUEST_FLAVOUR's modules
# (default: Debian's armmp kernel, whose own modules the programs may need;
# "board": a kernel with everything built in).
guest_arm() { # <build dir> <qemu-user test log> <name> <lib dirs> <static cc> [extra dir]
  # Names of their own: the helpers below set variables of the shell.
  g_build=$1 g_testlog=$2 g_name=$3 g_syslibs=$4 g_cc=$5 g_extra=${6:-}
  g_flavour=${GUEST_FLAVOUR:-armmp}
  abi=$(./target/fetch-debs.sh guest-arm)
  stage=$out/stage-${g_name#guest-}
  rm -rf "$stage"
  mkdir -p "$stage/bin" "$stage/tests" "$stage/steps" "$stage/lib" "$stage/modules"
  cp "$deps/armhf/bin/busybox" "$stage/bin/"
  n=10
  progs=""
  while read -r prog args; do
    case $prog in ''|'#'*) continue ;; esac
    if [ "$prog" = kmod ]; then
      [ "$g_flavour" = armmp ] || continue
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
    if [ ! -x "$g_build/$prog" ]; then
      echo "$g_name: $prog not built, skipped"
      continue
    fi
    base=$(basename "$prog")
    [ -e "$stage/tests/$base" ] && continue
    cp "$g_build/$prog" "$stage/tests/$base"
    progs="$progs $stage/tests/$base"
    [ $step = yes ] || continue
    echo "/tests/$base $args" >"$stage/steps/$n-$base"
    n=$((n + 1))
  done <<EOF_LIST
$(cat target/arm-guest.txt
  # Plus exactly the tests that skipped under qemu-user in that build's run.
  if [ -f "$g_testlog" ]; then
    ./target/qemu-skipped.py "$g_testlog" "$g_build" \
      | grep -v -F -x -f target/arm-guest.txt || true
  fi)
EOF_LIST
  progs="$progs $(stage_bus_programs "$g_build" "$stage")"
  if [ -n "$g_extra" ]; then
    for prog in "$g_extra"/tests/*; do
      cp "$prog" "$stage/tests/"
      progs="$progs $stage/tests/${prog##*/}"
    done
    cp "$g_extra"/steps/* "$stage/steps/"
  fi
  libdirs=$(find "$g_build" -name 'lib*.so*' -printf '%h\n' | sort -u | tr '\n' :)
  ./target/stage-libs.sh arm-linux-gnueabihf-readelf "$stage/lib" \
    "${libdirs}${g_syslibs}" $progs
  build_guest_programs "$g_cc" "$stage/tests"
  stage_module_steps "$g_flavour" "$stage"
  # tcpdump links glibc: not for a guest whose C library is another.
  if [ "${GUEST_TCPDUMP:-yes}" = yes ]; then
    ./target/fetch-debs.sh tcpdump-arm >/dev/null
    stage_tcpdump "$deps/armhf" arm-linux-gnueabihf arm-linux-gnueabihf-readelf "$g_syslibs" "$stage"
  fi
  ./target/boot-guest.sh arm "$stage" "$out/$g_name.log"
  g_rc=0
  compare_step_traces "$g_name" || g_rc=1
  check_bus_captures "$g_name" || g_rc=1
  return $g_rc
}

# A team's own kernel source (LINUX_TREE), built for the virt machine and
# booted with the ARM guest's image and every guest step.
lane_board_kernel() {
  if [ -z "${LINUX_TREE:-}" ]; then
    echo "board-kernel: skipped (LINUX_TREE=<kernel source dir> make target LANES=board-kernel)"
    return 0
  fi
  kdir=$(./target/board-kernel/build.sh "$LINUX_TREE")
  BOARD_KDIR=$kdir BOARD_TREE=$(cd "$LINUX_TREE" && pwd) \
    ./target/build-modules.sh - "$out/modules"
  if [ ! -d build/armhf ]; then
    cmake --preset armhf >/dev/null
    cmake --build --preset armhf -j "$JOBS"
  fi
  libdirs="$(WOLFSSL_TARGET=armhf sh scripts/setup.d/60-wolfssl.sh --print-prefix)/lib:"
  GUEST_FLAVOUR=board GUEST_KERNEL=$kdir/arch/arm/boot/zImage \
    guest_arm build/armhf "$out/armhf-tests.log" board-kernel \
    "${libdirs}/usr/arm-linux-gnueabihf/lib:/usr/lib/arm-linux-gnueabihf" \
    arm-linux-gnueabihf-gcc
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
  abi=$(./target/fetch-debs.sh guest-x86 tcpdump-x86)
  stage=$out/stage-x86
  rm -rf "$stage"
  mkdir -p "$stage/bin" "$stage/tests" "$stage/steps" "$stage/modules" "$stage/lib"
  cp "$deps/amd64/bin/busybox" "$stage/bin/"
  # The netlink monitor device, a module in Debian's kernel.
  cp "$deps/amd64/lib/modules/$abi-amd64/kernel/drivers/net/nlmon.ko" "$stage/modules/"
  echo "insmod /modules/nlmon.ko" >"$stage/steps/00-kernel-modules"
  # The bus's programs, native and dynamically linked, with the build
  # machine's C library (its loader is looked for in /lib64).
  cmake --preset default >/dev/null
  # shellcheck disable=SC2046
  cmake --build --preset default -j "$JOBS" --target $(bus_program_names) gimbalctl \
    camplatform-doctor
  progs=$(stage_bus_programs build/default "$stage")
  cp build/default/tools/gimbalctl/gimbalctl build/default/tools/doctor/camplatform-doctor \
    "$stage/tests/"
  progs="$progs $stage/tests/gimbalctl $stage/tests/camplatform-doctor"
  libdirs=$(find build/default -name 'lib*.so*' -printf '%h\n' | sort -u | tr '\n' :)
  # shellcheck disable=SC2086
  ./target/stage-libs.sh readelf "$stage/lib" \
    "${libdirs}/lib/x86_64-linux-gnu:/usr/lib/x86_64-linux-gnu" $progs
  ln -s lib "$stage/lib64"
  build_guest_programs gcc "$stage/tests"
  stage_module_steps amd64 "$stage"
  stage_tcpdump "$deps/amd64" x86_64-linux-gnu readelf \
    /lib/x86_64-linux-gnu:/usr/lib/x86_64-linux-gnu "$stage"
  ./target/boot-guest.sh x86_64 "$stage" "$out/guest-x86.log"
  x86_rc=0
  compare_step_traces guest-x86 || x86_rc=1
  check_bus_captures guest-x86 || x86_rc=1
  return $x86_rc
}

# tcpdump from Debian's package (fetch-debs.sh tcpdump-*) in /sbin, with the
# libraries it needs: the C library from the guest's own search path, the
# rest from the package's root.
stage_tcpdump() { # <package root> <multiarch triplet> <readelf> <C library dirs> <stage>
  mkdir -p "$5/sbin"
  cp "$1/usr/bin/tcpdump" "$5/sbin/"
  ./target/stage-libs.sh "$3" "$5/lib" "$4:$1/lib/$2:$1/usr/lib/$2" "$5/sbin/tcpdump"
  # It looks up the user it runs as (-Z root): the guests' only one.
  mkdir -p "$5/etc"
  echo "root:x:0:0:root:/:/bin/sh" >"$5/etc/passwd"
  echo "root:x:0:" >"$5/etc/group"
}

# The bus captures of target/steps/85-bus-capture.sh, decoded with the
# dissector and compared with what was sent; the report goes into the
# guest's log too. The captures are left in build/target as <guest>-*.pcap.
check_bus_captures() { # <guest>
  cap_rc=0
  python3 target/bus_capture.py check "$out/$1.log" "$out/$1-" tools/wireshark/dms.lua \
    target/bus-capture.exchange >"$out/$1-captures.txt" || cap_rc=1
  tee -a "$out/$1.log" <"$out/$1-captures.txt"
  rm -f "$out/$1-captures.txt"
  return $cap_rc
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
  cp "$out/modules/$1/"*.ko target/gimbal.params target/step-trace.move \
    target/bus-capture.exchange "$2/modules/"
  cp target/steps/*.sh "$2/steps/"
  # A step that needs files made here (certificates, say) has a stage
  # script beside it that puts them into the image.
  for s in target/steps/*.stage; do
    [ -e "$s" ] && sh "$s" "$2"
  done
}

lane_musl() {
  WOLFSSL_TARGET=musl sh scripts/setup.d/60-wolfssl.sh
  cmake --preset musl >/dev/null
  cmake --build --preset musl -j "$JOBS" --target basalt tether dms
  ./target/musl/run-consumer.sh build/musl "$out/musl"
  ./target/musl/toolchain-check.sh "$out/musl-toolchain"
  ./target/size-report.sh --imports build/musl nm
}

# The board's own C library: uClibc-ng (scripts/setup.d/62-uclibc.sh), with
# libstdc++ and GoogleTest built against it for the tests. Every test under
# qemu-user, then the ARM guest with uClibc as its only shared C library:
# the tests qemu-user skipped and every guest step; the install consumers and
# the README's app.c in both.
lane_uclibc() {
  for step in 62-uclibc 63-uclibc-cxx 64-wolfssl-uclibc; do
    sh "scripts/setup.d/$step.sh"
  done
  sysroot=$(sh scripts/setup.d/62-uclibc.sh --print-prefix)
  [ -f "$sysroot/.complete" ] || { echo "uclibc: no uClibc sysroot (make setup)"; return 1; }
  cmake --preset uclibc >/dev/null
  cmake --build --preset uclibc -j "$JOBS"
  rc=0
  ctest --preset uclibc -j "$JOBS" || rc=$?
  cp build/uclibc/Testing/Temporary/LastTest.log "$out/uclibc-tests.log"
  [ $rc -eq 0 ] || return $rc
  # The install consumers and the README's app.c, under qemu-user here and
  # in the guest with the rest.
  ./target/uclibc/consumers.sh build/uclibc "$out/uclibc-consumers"
  GUEST_TCPDUMP=no guest_arm build/uclibc "$out/uclibc-tests.log" guest-uclibc \
    "$sysroot/lib:$sysroot/usr/lib" "arm-linux-gnueabihf-gcc -specs=$sysroot/uclibc.specs" \
    "$out/uclibc-consumers"
  # Nothing of the build machine's C libraries went into the image.
  stray=""
  for lib in "$out/stage-uclibc/lib"/*; do
    case ${lib##*/} in
      ld-uClibc.so.*|libc.so.0|libbasalt.so.*|libtether.so.*|libdms.so.*) ;;
      *) stray="$stray ${lib##*/}" ;;
    esac
  done
  if [ -n "$stray" ]; then
    echo "uclibc: unexpected shared libraries in the guest image:$stray"
    return 1
  fi
}

lane_size() {
  ./target/size-report.sh build/armhf
}

# The libraries and the tools as board SDKs' older compilers take them:
# C++11, -pedantic-errors, warnings as errors, under GCC and under clang.
lane_cxx11() {
  for cc in gcc clang; do
    case $cc in gcc) cxx=g++ ;; clang) cxx=clang++ ;; esac
    dir=build/cxx11-$cc
    cmake -S . -B "$dir" -DBST_CXX_STANDARD=11 -DBST_PEDANTIC=ON -DBST_WERROR=ON \
      -DBST_TESTS=OFF -DBST_BENCH=OFF -DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx >/dev/null
    cmake --build "$dir" -j "$JOBS" --target basalt tether dms gimbalctl dmsctl camplatform-doctor
    echo "cxx11: libraries and tools build as C++11 with $cxx"
  done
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
