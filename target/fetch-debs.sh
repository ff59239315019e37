#!/bin/sh
# Fetches the guests' kernels, the kernel headers for building modules, and
# busybox, as Debian packages unpacked (dpkg -x, dpkg-deb; never installed)
# into
#   $DEPS/target/amd64/   linux-image (kernel, network modules) + headers
#                         (amd64), busybox-static
#   $DEPS/target/armhf/   linux-image + headers (armmp), busybox-static:armhf,
#                         libc6:armhf for its iconv modules (the cross C
#                         library has none; the armhf tests point GCONV_PATH
#                         here)
# Both roots hold the build machine's own linux-kbuild-6.1 (amd64 programs:
# fixdep, modpost), which the armmp headers' kbuild links point at, so that
# modules cross-build with CROSS_COMPILE. The headers' top Makefile names
# its common tree by absolute path; it is pointed into the unpacked root.
# Cached: returns at once when the result exists. Prints the kernel release
# suffix (e.g. 6.1.0-59) on stdout.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
deps=${DEPS:-$top/.deps}/target
mkdir -p "$deps"

# The stamp names the layout: a new one (another package set) fetches anew.
stamp=$deps/done-3
if [ -f "$stamp" ]; then
  cat "$stamp"
  exit 0
fi

# The ABI of the current Debian kernel, from the meta package's dependency.
abi=$(apt-cache depends linux-image-amd64 2>/dev/null \
  | sed -n 's/.*Depends: linux-image-\(.*\)-amd64$/\1/p' | head -n1)
if [ -z "$abi" ]; then
  echo "fetch-debs: no linux-image-amd64 in the apt lists (run apt-get update)" >&2
  exit 1
fi

debs=$deps/debs
rm -rf "$debs" "$deps/amd64" "$deps/armhf" "$deps"/done*
mkdir -p "$debs"
# apt's download sandbox user must be able to write the directory.
chmod 0777 "$debs"
(cd "$debs" && apt-get download -q \
  "linux-image-$abi-amd64" "linux-headers-$abi-amd64" "linux-headers-$abi-common" \
  linux-kbuild-6.1 busybox-static \
  "linux-image-$abi-armmp:armhf" "linux-headers-$abi-armmp:armhf" "busybox-static:armhf" \
  libc6:armhf \
  >/dev/null 2>"$debs/download.log") || { cat "$debs/download.log" >&2; exit 1; }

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
unpack_image "$deps/amd64" amd64
unpack_image "$deps/armhf" armmp
unpack "$deps/amd64" "linux-headers-${abi}-amd64_*" \
  "linux-headers-${abi}-common_*" "linux-kbuild-6.1_*_amd64.deb" "busybox-static_*_amd64.deb"
unpack "$deps/armhf" "linux-headers-${abi}-armmp_*" \
  "linux-headers-${abi}-common_*" "linux-kbuild-6.1_*_amd64.deb" "busybox-static_*_armhf.deb" \
  "libc6_*_armhf.deb"
for flavour in amd64 armmp; do
  root=$deps/$( [ $flavour = amd64 ] && echo amd64 || echo armhf )
  mk=$root/usr/src/linux-headers-$abi-$flavour/Makefile
  sed -i "s|^include /usr/src/|include $root/usr/src/|" "$mk"
done
rm -rf "$debs"
echo "$abi" >"$stamp"
echo "$abi"
