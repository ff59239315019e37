# Cross builds for the board's own user space: ARMv7 hard-float with
# uClibc-ng, using Debian's arm-linux-gnueabihf GCC (gcc-arm-linux-gnueabihf)
# and the uClibc sysroot this SDK carries in share/camplatform/uclibc/. In
# the SDK archive this file is share/camplatform/toolchain-armhf-uclibc.cmake:
#   cmake -S app -B build -DCMAKE_TOOLCHAIN_FILE=<sdk>/share/camplatform/toolchain-armhf-uclibc.cmake
# C applications only: the SDK has no C++ runtime for uClibc (the C++
# compiler is set so that a project enabling C++ still configures for the
# board's 32-bit ABI). Programs load
# /lib/ld-uClibc.so.1 and libc.so.0; the SDK's lib/ goes beside them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(BST_LIBC uclibc)
set(BST_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${BST_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${BST_CROSS_TRIPLE}-g++)
set(CMAKE_STRIP ${BST_CROSS_TRIPLE}-strip CACHE FILEPATH "")

get_filename_component(CAMPLATFORM_SDK_ROOT ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
set(BST_CROSS_SYSROOT ${CAMPLATFORM_SDK_ROOT}/share/camplatform/uclibc)
# The specs file names the sysroot by its absolute path: written for where
# the SDK was unpacked, in the build directory.
set(_bst_specs ${CMAKE_BINARY_DIR}/uclibc.specs)
file(READ ${BST_CROSS_SYSROOT}/gcc-driver.in _bst_specs_text)
string(REPLACE "@SYSROOT@" "${BST_CROSS_SYSROOT}" _bst_specs_text "${_bst_specs_text}")
file(WRITE ${_bst_specs} "${_bst_specs_text}")
set(CMAKE_C_FLAGS_INIT "-specs=${_bst_specs}")
# C++ links with the C library and libgcc alone: Debian's libstdc++ is a
# glibc build.
set(CMAKE_CXX_FLAGS_INIT "-specs=${_bst_specs} -nodefaultlibs")
set(CMAKE_CXX_STANDARD_LIBRARIES "-lc -lgcc" CACHE STRING "" FORCE)

set(CMAKE_FIND_ROOT_PATH ${CAMPLATFORM_SDK_ROOT} ${BST_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${CAMPLATFORM_SDK_ROOT}/lib/pkgconfig)
