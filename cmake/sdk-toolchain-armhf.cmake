# Cross builds for the camera's 32-bit ARMv7 board (hard-float EABI) with
# Debian's arm-linux-gnueabihf toolchain (gcc-arm-linux-gnueabihf,
# g++-arm-linux-gnueabihf). In the SDK archive this file is
# share/camplatform/toolchain-armhf.cmake:
#   cmake -S app -B build -DCMAKE_TOOLCHAIN_FILE=<sdk>/share/camplatform/toolchain-armhf.cmake
# finds the SDK's libraries with find_package(camplatform) and, through
# PKG_CONFIG_LIBDIR, with pkg-config; target libraries are looked for only in
# the SDK and the cross C library, never in the build machine's own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(BST_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${BST_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${BST_CROSS_TRIPLE}-g++)
set(CMAKE_STRIP ${BST_CROSS_TRIPLE}-strip CACHE FILEPATH "")
# GCC notes that std:: containers of small structs are passed differently
# than by GCC 6 on ARM; nothing built here links with code that old, and the
# libraries' interface is plain C.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
# The sysroot of the cross C library (loader, libc).
set(BST_CROSS_SYSROOT /usr/${BST_CROSS_TRIPLE})

get_filename_component(CAMPLATFORM_SDK_ROOT ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH ${CAMPLATFORM_SDK_ROOT} ${BST_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${CAMPLATFORM_SDK_ROOT}/lib/pkgconfig)
