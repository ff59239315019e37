# wolfSSL for libtether: the imported target wolfssl::wolfssl.
#
# By default the project-local build of scripts/setup.d/60-wolfssl.sh, for
# the architecture being built (a cross build for 32-bit ARM takes the armhf
# prefix); a missing prefix is built on the spot. WOLFSSL_ROOT points the build
# at another installation prefix instead (include/wolfssl/ and lib/ below it),
# which must provide the feature set of cmake/wolfssl-options.txt and the
# engine's own wolfssl/internal.h (the setup step copies it there).
#
# A static libwolfssl.a (position-independent) is preferred: libtether links
# it into itself and keeps its names inside, so an installed libtether needs
# no engine of its own and never meets another one. A prefix with only a
# shared libwolfssl.so is linked as before; that library must then be linked
# with -Wl,-Bsymbolic-functions and installed beside libtether by its owner.
set(WOLFSSL_ROOT "" CACHE PATH "wolfSSL installation prefix to use instead of the project-local build")

if(TARGET wolfssl::wolfssl)
  return()
endif()

if(WOLFSSL_ROOT)
  set(_wolfssl_prefix ${WOLFSSL_ROOT})
else()
  if(BST_LIBC STREQUAL "musl")
    set(_wolfssl_target musl)
  elseif(BST_LIBC STREQUAL "uclibc")
    set(_wolfssl_target uclibc)
  elseif(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(_wolfssl_target armhf)
  elseif(CMAKE_CROSSCOMPILING)
    message(FATAL_ERROR "no project-local wolfSSL build for ${CMAKE_SYSTEM_PROCESSOR}; set WOLFSSL_ROOT")
  else()
    set(_wolfssl_target native)
  endif()
  set(_wolfssl_script ${CMAKE_SOURCE_DIR}/scripts/setup.d/60-wolfssl.sh)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env WOLFSSL_TARGET=${_wolfssl_target} sh ${_wolfssl_script} --print-prefix
    OUTPUT_VARIABLE _wolfssl_prefix OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(NOT EXISTS ${_wolfssl_prefix}/.complete)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env WOLFSSL_TARGET=${_wolfssl_target} sh ${_wolfssl_script}
      RESULT_VARIABLE _wolfssl_rc)
    if(NOT _wolfssl_rc EQUAL 0)
      message(FATAL_ERROR "wolfSSL build failed (scripts/setup.d/60-wolfssl.sh)")
    endif()
  endif()
  # A changed feature set means a new prefix, hence a new configure.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/cmake/wolfssl-options.txt)
endif()

# Not a cached search: the prefix changes with the feature set.
unset(_wolfssl_archive)
unset(_wolfssl_library)
foreach(dir lib lib64)
  if(NOT _wolfssl_archive AND EXISTS ${_wolfssl_prefix}/${dir}/libwolfssl.a)
    set(_wolfssl_archive ${_wolfssl_prefix}/${dir}/libwolfssl.a)
  endif()
  if(NOT _wolfssl_library AND EXISTS ${_wolfssl_prefix}/${dir}/libwolfssl.so)
    set(_wolfssl_library ${_wolfssl_prefix}/${dir}/libwolfssl.so)
  endif()
endforeach()
if(NOT EXISTS ${_wolfssl_prefix}/include/wolfssl/options.h OR
   (NOT _wolfssl_archive AND NOT _wolfssl_library))
  message(FATAL_ERROR "no libwolfssl.a or libwolfssl.so and wolfssl/options.h under ${_wolfssl_prefix}")
endif()

if(_wolfssl_archive)
  # libtether defines a few functions under the engine's own names; in one
  # link the engine's copies are renamed (with its internal callers), so each
  # side keeps its own.
  set(WOLFSSL_RENAMED_NAMES EmbedReceive EmbedSend PemToDer)
  set(_wolfssl_renames ${CMAKE_BINARY_DIR}/wolfssl/renames.txt)
  set(_wolfssl_copy ${CMAKE_BINARY_DIR}/wolfssl/libwolfssl.a)
  set(_wolfssl_pairs "")
  foreach(name ${WOLFSSL_RENAMED_NAMES})
    string(APPEND _wolfssl_pairs "${name} wolfssl_engine_${name}\n")
  endforeach()
  file(WRITE ${_wolfssl_renames} "${_wolfssl_pairs}")
  execute_process(
    COMMAND ${CMAKE_OBJCOPY} --redefine-syms=${_wolfssl_renames} ${_wolfssl_archive} ${_wolfssl_copy}
    COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_wolfssl_archive})
  add_library(wolfssl::wolfssl STATIC IMPORTED GLOBAL)
  set_target_properties(wolfssl::wolfssl PROPERTIES
    IMPORTED_LOCATION ${_wolfssl_copy}
    INTERFACE_INCLUDE_DIRECTORIES ${_wolfssl_prefix}/include
    INTERFACE_LINK_LIBRARIES "Threads::Threads;m")
  set(WOLFSSL_STATIC ON)
else()
  add_library(wolfssl::wolfssl SHARED IMPORTED GLOBAL)
  set_target_properties(wolfssl::wolfssl PROPERTIES
    IMPORTED_LOCATION ${_wolfssl_library}
    INTERFACE_INCLUDE_DIRECTORIES ${_wolfssl_prefix}/include)
  set(WOLFSSL_STATIC OFF)
endif()
set(WOLFSSL_PREFIX ${_wolfssl_prefix})
