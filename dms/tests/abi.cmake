# The public header is plain C99, and the shared library exports exactly the
# names that header declares and depends on no C++ runtime.
add_executable(dms_c99_check ${CMAKE_CURRENT_LIST_DIR}/c99_check.c)
set_target_properties(dms_c99_check PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
target_compile_options(dms_c99_check PRIVATE -Wall -Wextra -Werror -pedantic)
target_link_libraries(dms_c99_check PRIVATE dms)
add_test(NAME dms_c99_check COMMAND dms_c99_check)
set_tests_properties(dms_c99_check PROPERTIES LABELS unit)
# Sanitizer runtimes bring their own dependencies: check the plain build only.
if(BST_SANITIZE STREQUAL "")
  add_test(NAME dms_abi_check COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-abi.sh
    $<TARGET_FILE:dms> ${CMAKE_CURRENT_SOURCE_DIR}/include/dms.h DMS_API)
  set_tests_properties(dms_abi_check PROPERTIES LABELS unit)
endif()
