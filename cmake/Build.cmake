# Shared build rules: warnings, sanitizers and the helpers every directory uses
# to declare libraries, tests, fuzz targets and benchmarks.

set(BST_WARNINGS -Wall -Wextra)
if(BST_WERROR)
  list(APPEND BST_WARNINGS -Werror)
endif()
add_compile_options(${BST_WARNINGS})

if(BST_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # clang's function-type check has its handler in UBSan's C++ runtime part,
  # which a C link (the libraries, the C99 header checks) leaves out.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fno-sanitize=function>)
  endif()
elseif(BST_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT BST_SANITIZE STREQUAL "")
  message(FATAL_ERROR "BST_SANITIZE must be '', 'address' or 'thread'")
endif()

# BST_REPRODUCIBLE (the SDK build): what the compiler writes names no
# directory of the build machine, so two builds of the same sources in
# different places give the same bytes. Source files appear relative to the
# tree, generated ones under build/; the build directory's mapping comes
# last, as GCC tries the last matching one first and the build directory
# may lie inside the tree.
option(BST_REPRODUCIBLE "Map the source and build directories out of compiled files" OFF)
if(BST_REPRODUCIBLE)
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}/=build/)
endif()

set(BST_FUZZ_SECONDS 10 CACHE STRING "Seconds each fuzz target runs in the test suite")
if(BST_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "BST_FUZZ needs clang (libFuzzer)")
endif()

if(BST_TESTS)
  find_package(GTest REQUIRED)
endif()
if(BST_BENCH)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    set(BST_BENCH OFF)
  endif()
endif()

# bst_pedantic(<target>): -pedantic-errors under BST_PEDANTIC, for the
# libraries' and tools' own sources (the simulated kernel that gimbalctl
# links keeps the kernel's GNU C).
function(bst_pedantic target)
  if(BST_PEDANTIC)
    target_compile_options(${target} PRIVATE -pedantic-errors)
  endif()
endfunction()

# bst_library(<name> SOURCES ... [LINK ...] [INCLUDE dir])
# A shared library with a versioned SONAME, hidden symbols and no C++ runtime:
# it is linked by the C driver, so a stray libstdc++ dependency fails the link.
# Its header <name>_version.h (generated, installed beside the public header)
# carries the project version as <NAME>_VERSION_MAJOR/MINOR/PATCH/STRING.
# lib<name>.map beside the calling CMakeLists.txt gives every export its
# symbol version (<NAME>_<major>.<minor>) and keeps all other names inside;
# a name it lists that the library does not define fails the link.
function(bst_library name)
  cmake_parse_arguments(A "" "INCLUDE" "SOURCES;LINK" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  set(BST_VERSION_LIB ${name})
  string(TOUPPER ${name} BST_VERSION_PREFIX)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/include)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/version.h.in ${generated}/${name}_version.h @ONLY)
  set_target_properties(${name} PROPERTIES BST_VERSION_HEADER ${generated}/${name}_version.h)
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${A_INCLUDE}> $<BUILD_INTERFACE:${generated}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_options(${name} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>
    -fno-asynchronous-unwind-tables)
  target_link_libraries(${name} PRIVATE ${A_LINK} Threads::Threads)
  bst_pedantic(${name})
  if(BST_FUZZ)
    # Coverage of the library itself, so the fuzzers steer through its code
    # and not just through their own harness.
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  set_target_properties(${name} PROPERTIES
    LINKER_LANGUAGE C
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    # Installed, each library finds its siblings wherever the tree is put.
    INSTALL_RPATH "$ORIGIN")
  if(BST_SANITIZE STREQUAL "")
    target_link_options(${name} PRIVATE -Wl,--no-undefined -Wl,--as-needed)
  endif()
  set(map ${CMAKE_CURRENT_SOURCE_DIR}/lib${name}.map)
  target_link_options(${name} PRIVATE -Wl,--version-script=${map} -Wl,--no-undefined-version)
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${map})
endfunction()

# bst_test(<name> SOURCES ... [LINK ...] [LABELS ...] [NETNS] [TIMEOUT s])
# NETNS: main() moves the process into a private network namespace before any
# test (and before any socket exists); the program fails if that is impossible.
function(bst_test name)
  # The fuzz build exists for the fuzz targets only.
  if(NOT BST_TESTS OR BST_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "NETNS" "TIMEOUT" "SOURCES;LINK;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  if(A_NETNS)
    target_link_libraries(${name} PRIVATE bst_netns_main)
    list(APPEND A_LABELS net)
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  target_link_libraries(${name} PRIVATE ${A_LINK} testsupport GTest::gtest GTest::gmock Threads::Threads)
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  # scripts/soak.sh configures with SOAK_SECONDS set and runs the slow tests
  # that long; a test's own TIMEOUT overrides ctest --timeout, so it follows.
  if("slow" IN_LIST A_LABELS AND "$ENV{SOAK_SECONDS}" MATCHES "^[0-9]+$")
    math(EXPR soak_timeout "$ENV{SOAK_SECONDS} * 2 + 120")
    if(soak_timeout GREATER A_TIMEOUT)
      set(A_TIMEOUT ${soak_timeout})
    endif()
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
endfunction()

# bst_fuzzer(<name> SOURCES ... [LINK ...] CORPUS <dir> [NETNS])
# With BST_FUZZ (clang) a libFuzzer binary that runs for BST_FUZZ_SECONDS over
# a copy of the seed corpus; otherwise the same entry point replays the seeds
# as a regression test, so every build exercises the parser on its corpus.
# NETNS: the target moves itself into a private network namespace (labelled
# net in the replay build).
function(bst_fuzzer name)
  if(NOT BST_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "NETNS" "CORPUS" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LINK})
  add_dependencies(fuzzers ${name})
  if(BST_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
    add_test(NAME ${name}
      COMMAND ${CMAKE_COMMAND} -E env ${CMAKE_SOURCE_DIR}/scripts/run-fuzzer.sh
              $<TARGET_FILE:${name}> ${A_CORPUS} ${work} ${BST_FUZZ_SECONDS})
    set_tests_properties(${name} PROPERTIES LABELS "fuzz" TIMEOUT 300)
  else()
    target_link_libraries(${name} PRIVATE fuzz_replay_main)
    add_test(NAME ${name} COMMAND ${name} ${A_CORPUS})
    if(A_NETNS)
      set(labels "net;fuzz-replay")
    else()
      set(labels "unit;fuzz-replay")
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 120)
  endif()
endfunction()

# bst_bench(<name> SOURCES ... [LINK ...])
function(bst_bench name)
  if(NOT BST_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LINK} benchmark::benchmark Threads::Threads)
endfunction()

# The fuzz lane builds only this target and its dependencies.
add_custom_target(fuzzers)

find_package(Python3 COMPONENTS Interpreter)
if(BST_TESTS AND Python3_Interpreter_FOUND AND NOT BST_FUZZ)
  # The documentation checker finds what it must find in a small fixture.
  add_test(NAME header_docs_selftest
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check-header-docs.py --self-test)
  set_tests_properties(header_docs_selftest PROPERTIES LABELS unit)
endif()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# bst_abi_checks(<library> <public header> <export macro>)
# The public header compiles as strict C99 (tests/c99_check.c of the calling
# directory links it), and the plain build's shared library exports exactly
# the names the header declares, with no C++ runtime dependency. Sanitizer
# runtimes bring dependencies of their own, so that check is plain-only.
function(bst_abi_checks lib header macro)
  if(NOT BST_TESTS)
    return()
  endif()
  add_executable(${lib}_c99_check ${CMAKE_CURRENT_SOURCE_DIR}/tests/c99_check.c)
  set_target_properties(${lib}_c99_check PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
  target_compile_options(${lib}_c99_check PRIVATE -Wall -Wextra -Werror -pedantic)
  target_link_libraries(${lib}_c99_check PRIVATE ${lib})
  add_test(NAME ${lib}_c99_check COMMAND ${lib}_c99_check)
  set_tests_properties(${lib}_c99_check PROPERTIES LABELS unit)
  # Every exported name of the header carries its comment.
  if(Python3_Interpreter_FOUND)
    add_test(NAME ${lib}_header_docs
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check-header-docs.py ${header})
    set_tests_properties(${lib}_header_docs PROPERTIES LABELS unit)
  endif()
  if(BST_SANITIZE STREQUAL "")
    add_test(NAME ${lib}_abi_check COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-abi.sh
      $<TARGET_FILE:${lib}> ${header} ${macro})
    set_tests_properties(${lib}_abi_check PROPERTIES LABELS unit)
  endif()
endfunction()
