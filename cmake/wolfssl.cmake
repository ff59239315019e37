# wolfSSL for libtether: the imported target wolfssl::wolfssl.
#
# By default the project-local build of scripts/setup.d/60-wolfssl.sh, for
# the architecture being built (a cross build for 32-bit ARM takes the armhf
# prefix); a missing prefix is built on the spot. WOLFSSL_ROOT points the build
# at another installation prefix instead (include/wolfssl/ and lib/ below it),
# which must provide the feature set of cmake/wolfssl-options.txt.
set(WOLFSSL_ROOT "" CACHE PATH "wolfSSL installation prefix to use instead of the project-local build")

if(TARGET wolfssl::wolfssl)
  return()
endif()

if(WOLFSSL_ROOT)
  set(_wolfssl_prefix ${WOLFSSL_ROOT})
else()
  if(BST_LIBC STREQUAL "musl")
    set(_wolfssl_target musl)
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
unset(_wolfssl_library)
foreach(dir lib lib64)
  if(NOT _wolfssl_library AND EXISTS ${_wolfssl_prefix}/${dir}/libwolfssl.so)
    set(_wolfssl_library ${_wolfssl_prefix}/${dir}/libwolfssl.so)
  endif()
endforeach()
if(NOT _wolfssl_library OR NOT EXISTS ${_wolfssl_prefix}/include/wolfssl/options.h)
  message(FATAL_ERROR "no libwolfssl.so and wolfssl/options.h under ${_wolfssl_prefix}")
endif()
add_library(wolfssl::wolfssl SHARED IMPORTED GLOBAL)
set_target_properties(wolfssl::wolfssl PROPERTIES
  IMPORTED_LOCATION ${_wolfssl_library}
  INTERFACE_INCLUDE_DIRECTORIES ${_wolfssl_prefix}/include)
set(WOLFSSL_PREFIX ${_wolfssl_prefix})
