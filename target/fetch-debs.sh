#!/bin/sh
# fetch-debs.sh [part...]
# Fetches what the target lanes need of Debian's kernels, kernel headers,
# busybox and armhf C library, as packages unpacked (dpkg -x, dpkg-deb; never
# installed), part by part, so that each lane downloads only its own:
#   gconv      libc6:armhf for its iconv modules (the cross C library has
#              none; the armhf tests point GCONV_PATH here)   -> armhf/
#   modules    kernel headers for amd64 and (armhf) armmp, and the build
#              machine's own linux-kbuild-6.1 (amd64 programs: fixdep,
#              modpost) in both roots, which the armmp headers' kbuild links
#              point at, so that modules cross-build with CROSS_COMPILE. The
#              headers' top Makefile names its common tree by absolute path;
#              it is pointed into the unpacked root.     -> amd64/, armhf/
#   guest-x86  the amd64 kernel (kernel, network modules), busybox-static
#                                                         -> amd64/
#   guest-arm  the armmp kernel (kernel, network modules), busybox-static:armhf
#                                                         -> armhf/
#   tcpdump-x86, tcpdump-arm   tcpdump and the libraries it links (the
#              guests capture bus traffic on a netlink monitor device)
#                                                  -> amd64/, armhf/
# under $DEPS/target/. No part named: all of them. Cached per part: returns at
# once when the part is there. Prints the kernel release suffix (e.g.
# 6.1.0-59) on stdout.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
deps=${DEPS:-$top/.deps}/target
mkdir -p "$deps"
parts=${*:-"gconv modules guest-x86 guest-arm tcpdump-x86 tcpdump-arm"}

# The stamp names the layout: a new one (another package set) fetches anew.
# The earlier single stamp of all parts together still counts for each.
layout=4
all_parts_stamp=$deps/done-3

part_stamp() { echo "$deps/done-$1-$layout"; }

have_part() {
  [ -f "$all_parts_stamp" ] || [ -f "$(part_stamp "$1")" ]
}

missing=""
for part in $parts; do
  case $part in
    gconv|modules|guest-x86|guest-arm|tcpdump-x86|tcpdump-arm) ;;
    *) echo "fetch-debs: unknown part '$part'" >&2; exit 2 ;;
  esac
  have_part "$part" || missing="$missing $part"
done
if [ -z "$missing" ]; then
  cat "$all_parts_stamp" "$(part_stamp "${parts%% *}")" 2>/dev/null | head -n1
  exit 0
fi

# One fetch at a time: lanes of several checkouts share this directory.
exec 9>"$deps/.fetch.lock"
flock 9

# The ABI of the current Debian kernel, from the meta package's dependency.
abi=$(apt-cache depends linux-image-amd64 2>/dev/null \
  | sed -n 's/.*Depends: linux-image-\(.*\)-amd64$/\1/p' | head -n1)
if [ -z "$abi" ]; then
  echo "fetch-debs: no linux-image-amd64 in the apt lists (run apt-get update)" >&2
  exit 1
fi

# tcpdump, libpcap and what they link, down to the C library (the guests'
# own comes from the build machine or the cross toolchain).
tcpdump_debs() { # <arch>
  for pkg in tcpdump libpcap0.8 libssl3 libdbus-1-3 libsystemd0 libcap2 libgcrypt20 \
      libgpg-error0 liblz4-1 liblzma5 libzstd1; do
    printf '%s:%s ' "$pkg" "$1"
  done
}

debs_of() { # <part>: the packages it downloads
  case $1 in
    gconv) echo "libc6:armhf" ;;
    modules) echo "linux-headers-$abi-amd64 linux-headers-$abi-common linux-kbuild-6.1" \
                  "linux-headers-$abi-armmp:armhf" ;;
    guest-x86) echo "linux-image-$abi-amd64 busybox-static" ;;
    guest-arm) echo "linux-image-$abi-armmp:armhf busybox-static:armhf" ;;
    tcpdump-x86) tcpdump_debs amd64 ;;
    tcpdump-arm) tcpdump_debs armhf ;;
  esac
}

unpack() { # unpack <root> <deb pattern>...
  root=$1; shift
  mkdir -p "$root"
  for pat in "$@"; do
    for deb in "$debs"/$pat; do
      dpkg -x "$deb" "$root"
    done
  done
}
# Of a kernel image only the kernel itself and its network drivers (veth for
# the tests' namespaces): the whole module tree is half a gigabyte.
unpack_image() { # <root> <flavour>
  mkdir -p "$1"
  dpkg-deb --fsys-tarfile "$debs"/linux-image-"$abi-$2"_*.deb \
    | tar -x -C "$1" ./boot "./lib/modules/$abi-$2/kernel/drivers/net"
}

unpack_part() { # <part>
  case $1 in
    gconv) unpack "$deps/armhf" "libc6_*_armhf.deb" ;;
    modules)
      unpack "$deps/amd64" "linux-headers-${abi}-amd64_*" "linux-headers-${abi}-common_*" \
        "linux-kbuild-6.1_*_amd64.deb"
      unpack "$deps/armhf" "linux-headers-${abi}-armmp_*" "linux-headers-${abi}-common_*" \
        "linux-kbuild-6.1_*_amd64.deb"
      for flavour in amd64 armmp; do
        root=$deps/$( [ $flavour = amd64 ] && echo amd64 || echo armhf )
        mk=$root/usr/src/linux-headers-$abi-$flavour/Makefile
        sed -i "s|^include /usr/src/|include $root/usr/src/|" "$mk"
      done ;;
    guest-x86)
      unpack_image "$deps/amd64" amd64
      unpack "$deps/amd64" "busybox-static_*_amd64.deb" ;;
    guest-arm)
      unpack_image "$deps/armhf" armmp
      unpack "$deps/armhf" "busybox-static_*_armhf.deb" ;;
    tcpdump-x86) unpack "$deps/amd64" "*_amd64.deb" ;;
    tcpdump-arm) unpack "$deps/armhf" "*_armhf.deb" ;;
  esac
}

# Parts fetched earlier for another kernel ABI would not fit the new ones
# (module version magic): those are fetched again as they are asked for.
for stamp in "$deps"/done-*-$layout; do
  [ -f "$stamp" ] && [ "$(cat "$stamp")" != "$abi" ] && rm -f "$stamp"
done
missing=""
for part in $parts; do
  have_part "$part" || missing="$missing $part"
done

for part in $missing; do
  debs=$deps/debs-$part
  rm -rf "$debs"
  mkdir -p "$debs"
  # apt's download sandbox user must be able to write the directory.
  chmod 0777 "$debs"
  # shellcheck disable=SC2046
  (cd "$debs" && apt-get download -q $(debs_of "$part") \
    >/dev/null 2>"$debs/download.log") || { cat "$debs/download.log" >&2; exit 1; }
  echo "fetch-debs: $part: $(du -sm "$debs" | cut -f1) MB" >&2
  unpack_part "$part"
  rm -rf "$debs"
  echo "$abi" >"$(part_stamp "$part")"
done
echo "$abi"
