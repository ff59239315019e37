#!/bin/sh
# Lets apt install the armhf libraries of the cross build (GoogleTest) beside
# the native ones. Idempotent.
set -eu
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $SUDO dpkg --add-architecture armhf
fi
