#!/bin/sh
# project-version.sh                  prints the release version (x.y.z)
# project-version.sh --gimbal-header <dir>
#                                     writes <dir>/gimbal_version.h for a
#                                     Kbuild or compiler run outside CMake
# The version is the one of project() in the top CMakeLists.txt; CMake builds
# write the same header from the same template.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^project([a-z]* VERSION \([0-9]*\.[0-9]*\.[0-9]*\).*/\1/p' "$top/CMakeLists.txt")
if [ -z "$version" ]; then
  echo "project-version: no project(... VERSION x.y.z) in $top/CMakeLists.txt" >&2
  exit 1
fi
case ${1:-} in
  --gimbal-header)
    sed "s/@PROJECT_VERSION@/$version/" "$top/gimbal/gimbal_version.h.in" >"$2/gimbal_version.h" ;;
  '') echo "$version" ;;
  *) echo "usage: project-version.sh [--gimbal-header <dir>]" >&2; exit 2 ;;
esac
