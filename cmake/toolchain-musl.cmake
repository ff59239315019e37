# Native build against musl, a small C library of the board's kind (its own
# is uClibc): proves the libraries use nothing glibc-only. Debian's musl-gcc
# wraps GCC with musl's headers, start files and libc. C++ files get the same
# through musl-gcc's specs plus GCC's C++ headers, of which the libraries use
# only header-only parts; they link with musl's libc and libgcc, never with
# the (glibc-built) libstdc++.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(BST_LIBC musl)

set(BST_MUSL_SPECS /usr/lib/x86_64-linux-musl/musl-gcc.specs)
execute_process(COMMAND g++ -dumpversion OUTPUT_VARIABLE _gcc_major OUTPUT_STRIP_TRAILING_WHITESPACE)

# musl's include directory has no kernel headers: the build machine's UAPI
# headers (linux-libc-dev), and nothing else of /usr/include, are linked in.
set(BST_MUSL_UAPI ${CMAKE_BINARY_DIR}/musl-uapi)
file(MAKE_DIRECTORY ${BST_MUSL_UAPI})
foreach(dir linux asm-generic x86_64-linux-gnu/asm)
  get_filename_component(_name ${dir} NAME)
  if(NOT EXISTS ${BST_MUSL_UAPI}/${_name})
    file(CREATE_LINK /usr/include/${dir} ${BST_MUSL_UAPI}/${_name} SYMBOLIC)
  endif()
endforeach()

set(CMAKE_C_COMPILER musl-gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-isystem ${BST_MUSL_UAPI}")
set(CMAKE_CXX_FLAGS_INIT "-specs=${BST_MUSL_SPECS} -isystem /usr/include/c++/${_gcc_major} -isystem /usr/include/x86_64-linux-gnu/c++/${_gcc_major} -isystem ${BST_MUSL_UAPI} -include ${CMAKE_CURRENT_LIST_DIR}/musl-compat.h -nodefaultlibs")
set(CMAKE_CXX_STANDARD_LIBRARIES "-lc -lgcc" CACHE STRING "" FORCE)

# Libraries and headers only from musl's directories; programs from the build
# machine.
set(CMAKE_FIND_ROOT_PATH /usr/lib/x86_64-linux-musl /usr/include/x86_64-linux-musl)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake /lib/x86_64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
