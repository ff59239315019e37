# Cross build for the board's own C library: uClibc-ng on ARMv7 hard-float,
# with Debian's arm-linux-gnueabihf GCC pointed at the uClibc sysroot of
# scripts/setup.d/62-uclibc.sh through its specs file (headers, start files,
# static libgcc, the loader /lib/ld-uClibc.so.1). C++ files use the headers
# and the static libstdc++ built against that sysroot (63-uclibc-cxx.sh),
# which the tests link; the libraries use only header-only parts of it.
# Test programs run through qemu-user with the sysroot as its root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(BST_LIBC uclibc)
set(BST_CROSS_TRIPLE arm-linux-gnueabihf)

get_filename_component(_bst_top ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
execute_process(COMMAND sh ${_bst_top}/scripts/setup.d/62-uclibc.sh --print-prefix
  OUTPUT_VARIABLE BST_CROSS_SYSROOT OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND sh ${_bst_top}/scripts/setup.d/63-uclibc-cxx.sh --print-prefix
  OUTPUT_VARIABLE BST_UCLIBC_CXX OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS ${BST_CROSS_SYSROOT}/uclibc.specs)
  message(FATAL_ERROR "no uClibc sysroot at ${BST_CROSS_SYSROOT}: run make setup")
endif()

set(CMAKE_C_COMPILER ${BST_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${BST_CROSS_TRIPLE}-g++)
set(CMAKE_STRIP ${BST_CROSS_TRIPLE}-strip CACHE FILEPATH "")
set(_bst_specs "-specs=${BST_CROSS_SYSROOT}/uclibc.specs")
set(_bst_cxx_inc ${BST_UCLIBC_CXX}/usr/include/c++/12)
set(CMAKE_C_FLAGS_INIT "${_bst_specs}")
set(CMAKE_CXX_FLAGS_INIT "${_bst_specs} -Wno-psabi -isystem ${_bst_cxx_inc} -isystem ${_bst_cxx_inc}/arm-linux-uclibcgnueabihf -include ${CMAKE_CURRENT_LIST_DIR}/uclibc-compat.h")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-L${BST_UCLIBC_CXX}/usr/lib")
endforeach()

# A fixed name for the sysroot, for QEMU_LD_PREFIX of the test preset: tools
# that tests start go through binfmt's emulator, which reads only that.
execute_process(COMMAND ln -sfn ${BST_CROSS_SYSROOT} ${CMAKE_BINARY_DIR}/uclibc-sysroot)
find_program(BST_QEMU_ARM qemu-arm-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${BST_QEMU_ARM} -L ${BST_CROSS_SYSROOT})

# Target libraries and packages only from the sysroot and the C++ prefix
# (and the roots given with -DCMAKE_FIND_ROOT_PATH, such as an install
# prefix); programs (code generators, the emulator) from the build machine.
list(APPEND CMAKE_FIND_ROOT_PATH ${BST_CROSS_SYSROOT} ${BST_UCLIBC_CXX})
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake
    /lib/x86_64-linux-gnu /usr/lib/arm-linux-gnueabihf /usr/arm-linux-gnueabihf/lib)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
unset(ENV{PKG_CONFIG_LIBDIR})
set(ENV{PKG_CONFIG_LIBDIR} ${BST_UCLIBC_CXX}/usr/lib/pkgconfig)
