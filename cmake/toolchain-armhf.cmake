# Cross build of this project for the 32-bit ARMv7 target: the compilers and
# target settings of the SDK's toolchain file, plus what building and testing
# here needs. Libraries of the target architecture come from Debian's
# multiarch directories (libgtest-dev:armhf and friends), never from the
# build machine's own: pointers, long, time_t and off_t are 32-bit.
# Test programs run through qemu-user; binfmt may be absent, so CTest always
# goes through the emulator explicitly.
include(${CMAKE_CURRENT_LIST_DIR}/sdk-toolchain-armhf.cmake)
unset(ENV{PKG_CONFIG_LIBDIR})

find_program(BST_QEMU_ARM qemu-arm-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${BST_QEMU_ARM} -L ${BST_CROSS_SYSROOT})

# Search target libraries and packages only in the target's directories;
# programs (code generators, the emulator) come from the build machine.
set(CMAKE_FIND_ROOT_PATH ${BST_CROSS_SYSROOT} /)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake
    /lib/x86_64-linux-gnu)
