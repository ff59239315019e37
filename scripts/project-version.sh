#!/bin/sh
# project-version.sh                  prints the release version (x.y.z)
# project-version.sh --headers <dir>  writes the generated version headers
#                                     (basalt_version.h, tether_version.h,
#                                     dms_version.h, gimbal_version.h) into
#                                     <dir>, for a compiler or Kbuild run
#                                     outside CMake
# The version is the one of project() in the top CMakeLists.txt; CMake builds
# write the same headers from the same templates.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^project([a-z]* VERSION \([0-9]*\.[0-9]*\.[0-9]*\).*/\1/p' "$top/CMakeLists.txt")
if [ -z "$version" ]; then
  echo "project-version: no project(... VERSION x.y.z) in $top/CMakeLists.txt" >&2
  exit 1
fi
major=${version%%.*} rest=${version#*.}
minor=${rest%%.*} patch=${rest#*.}

fill() { # <template> <out> [library]
  prefix=$(echo "${3:-}" | tr a-z A-Z)
  sed -e "s/@PROJECT_VERSION@/$version/" -e "s/@PROJECT_VERSION_MAJOR@/$major/" \
      -e "s/@PROJECT_VERSION_MINOR@/$minor/" -e "s/@PROJECT_VERSION_PATCH@/$patch/" \
      -e "s/@BST_VERSION_LIB@/${3:-}/g" -e "s/@BST_VERSION_PREFIX@/$prefix/g" "$1" >"$2"
}

case ${1:-} in
  --headers)
    for lib in basalt tether dms; do
      fill "$top/cmake/version.h.in" "$2/${lib}_version.h" "$lib"
    done
    fill "$top/gimbal/gimbal_version.h.in" "$2/gimbal_version.h" ;;
  '') echo "$version" ;;
  *) echo "usage: project-version.sh [--headers <dir>]" >&2; exit 2 ;;
esac
