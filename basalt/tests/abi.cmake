# The public header is plain C99, and the shared library exports exactly the
# names that header declares and depends on no C++ runtime.
add_executable(basalt_c99_check ${CMAKE_CURRENT_LIST_DIR}/c99_check.c)
set_target_properties(basalt_c99_check PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
target_compile_options(basalt_c99_check PRIVATE -Wall -Wextra -Werror -pedantic)
target_link_libraries(basalt_c99_check PRIVATE basalt)
add_test(NAME basalt_c99_check COMMAND basalt_c99_check)
# Sanitizer runtimes bring their own dependencies: check the plain build only.
if(BST_SANITIZE STREQUAL "")
add_test(NAME basalt_abi_check COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-abi.sh
  $<TARGET_FILE:basalt> ${CMAKE_CURRENT_SOURCE_DIR}/include/basalt.h BASALT_API)
set_tests_properties(basalt_abi_check PROPERTIES LABELS unit)
endif()
set_tests_properties(basalt_c99_check PROPERTIES LABELS unit)
