# The public header is plain C99, and the shared library exports exactly the
# names that header declares and depends on no C++ runtime.
add_executable(tether_c99_check ${CMAKE_CURRENT_LIST_DIR}/c99_check.c)
set_target_properties(tether_c99_check PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
target_compile_options(tether_c99_check PRIVATE -Wall -Wextra -Werror -pedantic)
target_link_libraries(tether_c99_check PRIVATE tether)
add_test(NAME tether_c99_check COMMAND tether_c99_check)
set_tests_properties(tether_c99_check PROPERTIES LABELS unit)
# Sanitizer runtimes bring their own dependencies: check the plain build only.
if(BST_SANITIZE STREQUAL "")
  add_test(NAME tether_abi_check COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-abi.sh
    $<TARGET_FILE:tether> ${CMAKE_CURRENT_SOURCE_DIR}/include/tether.h TETHER_API)
  set_tests_properties(tether_abi_check PROPERTIES LABELS unit)
endif()
