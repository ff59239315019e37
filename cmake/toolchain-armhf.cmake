# Cross build for the 32-bit ARMv7 target (hard-float EABI) with Debian's
# arm-linux-gnueabihf toolchain. Libraries of the target architecture come
# from Debian's multiarch directories (libgtest-dev:armhf and friends), never
# from the build machine's own: pointers, long, time_t and off_t are 32-bit.
# Test programs run through qemu-user; binfmt may be absent, so CTest always
# goes through the emulator explicitly.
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

# The sysroot of the cross C library (loader, libc) for the emulator.
set(BST_CROSS_SYSROOT /usr/${BST_CROSS_TRIPLE})
find_program(BST_QEMU_ARM qemu-arm-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${BST_QEMU_ARM} -L ${BST_CROSS_SYSROOT})

# Search target libraries and packages only in the target's directories;
# programs (code generators, the emulator) come from the build machine.
set(CMAKE_FIND_ROOT_PATH ${BST_CROSS_SYSROOT} /)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake
    /lib/x86_64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
