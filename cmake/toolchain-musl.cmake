# Native build against musl, a small C library of the board's kind (its own
# is uClibc): proves the libraries use nothing glibc-only. musl-gcc wraps GCC
# with a specs file that swaps in musl's headers, start files and libc. C++
# files get the same through that specs file plus GCC's C++ headers, of which
# the libraries use only header-only parts; they link with musl's libc and
# libgcc, never with the (glibc-built) libstdc++.
#
# Nothing here names a machine: the specs file is the one the musl-gcc on
# PATH reads, musl's directories are the ones that file names, the C++ and
# kernel header directories are the ones g++ itself searches, and the
# processor is the wrapped GCC's (musl-gcc -dumpmachine). What is assumed: a
# musl-gcc wrapper that passes a specs file (Debian's musl-tools and musl's
# own install both do), and the g++ of the same GCC.
set(CMAKE_SYSTEM_NAME Linux)
set(BST_LIBC musl)

# The wrapped GCC's target, e.g. x86_64-linux-gnu: its processor, and the
# multiarch directories of the build machine's glibc.
execute_process(COMMAND musl-gcc -dumpmachine OUTPUT_VARIABLE _bst_gnu_triple
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${_bst_gnu_triple}")

execute_process(COMMAND musl-gcc -v -E -x c /dev/null OUTPUT_QUIET ERROR_VARIABLE _bst_verbose
  COMMAND_ERROR_IS_FATAL ANY)
if(NOT _bst_verbose MATCHES "Reading specs from ([^\n]*musl-gcc\\.specs)")
  message(FATAL_ERROR "musl-gcc reads no musl-gcc.specs file: ${_bst_verbose}")
endif()
set(BST_MUSL_SPECS ${CMAKE_MATCH_1})
file(READ ${BST_MUSL_SPECS} _bst_specs)
if(NOT _bst_specs MATCHES "-isystem ([^ \n]+)")
  message(FATAL_ERROR "${BST_MUSL_SPECS} names no include directory")
endif()
set(BST_MUSL_INCLUDE ${CMAKE_MATCH_1})
if(NOT _bst_specs MATCHES "-L ?([^ \n]+)")
  message(FATAL_ERROR "${BST_MUSL_SPECS} names no library directory")
endif()
set(BST_MUSL_LIB ${CMAKE_MATCH_1})

# bst_search_dirs(<var> <language>): g++'s #include <...> directories for C
# or C++, in its order.
function(bst_search_dirs var lang)
  execute_process(COMMAND g++ -x ${lang} -E -v /dev/null OUTPUT_QUIET ERROR_VARIABLE out
    COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE ".*#include <...> search starts here:\n" "" out "${out}")
  string(REGEX REPLACE "\nEnd of search list.*" "" out "${out}")
  string(REGEX REPLACE "[ \t]*\n[ \t]*" ";" out "${out}")
  string(STRIP "${out}" out)
  set(dirs "")
  foreach(d IN LISTS out)
    if(d)
      get_filename_component(d "${d}" REALPATH)
      list(APPEND dirs "${d}")
    endif()
  endforeach()
  set(${var} "${dirs}" PARENT_SCOPE)
endfunction()
bst_search_dirs(_bst_c_dirs c)
bst_search_dirs(_bst_cxx_dirs c++)
# The C++ standard library's headers: what g++ searches for C++ but not C.
set(_bst_cxx_flags "")
foreach(d IN LISTS _bst_cxx_dirs)
  if(NOT d IN_LIST _bst_c_dirs)
    string(APPEND _bst_cxx_flags " -isystem ${d}")
  endif()
endforeach()

# musl's include directory has no kernel headers: the build machine's UAPI
# headers (linux-libc-dev or its like), and nothing else of its C headers,
# are linked in, each from the first directory of the C search that has it.
set(BST_MUSL_UAPI ${CMAKE_BINARY_DIR}/musl-uapi)
file(MAKE_DIRECTORY ${BST_MUSL_UAPI})
foreach(name linux asm-generic asm)
  if(EXISTS ${BST_MUSL_UAPI}/${name})
    continue()
  endif()
  foreach(d IN LISTS _bst_c_dirs)
    if(IS_DIRECTORY ${d}/${name})
      file(CREATE_LINK ${d}/${name} ${BST_MUSL_UAPI}/${name} SYMBOLIC)
      break()
    endif()
  endforeach()
  if(NOT EXISTS ${BST_MUSL_UAPI}/${name})
    message(FATAL_ERROR "no ${name}/ kernel headers in g++'s search path (${_bst_c_dirs})")
  endif()
endforeach()

set(CMAKE_C_COMPILER musl-gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-isystem ${BST_MUSL_UAPI}")
set(CMAKE_CXX_FLAGS_INIT "-specs=${BST_MUSL_SPECS}${_bst_cxx_flags} -isystem ${BST_MUSL_UAPI} -include ${CMAKE_CURRENT_LIST_DIR}/musl-compat.h -nodefaultlibs")
set(CMAKE_CXX_STANDARD_LIBRARIES "-lc -lgcc" CACHE STRING "" FORCE)

# Libraries and headers only from musl's directories; programs from the build
# machine.
set(CMAKE_FIND_ROOT_PATH ${BST_MUSL_LIB} ${BST_MUSL_INCLUDE})
set(CMAKE_IGNORE_PATH /usr/lib/${_bst_gnu_triple} /usr/lib/${_bst_gnu_triple}/cmake /lib/${_bst_gnu_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
