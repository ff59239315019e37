# Address validation and the ARP probe; commands, system time and file cache.
bst_test(basalt_sysnet_netcheck_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sysnet_netcheck_test.cpp LINK basalt)
bst_test(basalt_sysnet_arpping_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sysnet_arpping_test.cpp LINK basalt NETNS)
bst_test(basalt_sysnet_sysutil_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sysnet_sysutil_test.cpp LINK basalt)

# The clock functions with their clock and RTC calls replaced: built from the
# library's own sources, so the test reaches the internal hooks without the
# shared library exporting them.
if(BST_TESTS AND NOT BST_FUZZ)
  add_library(basalt_sysutil_objects STATIC
    ${CMAKE_CURRENT_LIST_DIR}/../src/sysutil.cpp ${CMAKE_CURRENT_LIST_DIR}/../src/clock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/log.cpp)
  target_compile_definitions(basalt_sysutil_objects PUBLIC BASALT_BUILD)
  target_include_directories(basalt_sysutil_objects PUBLIC
    $<TARGET_PROPERTY:basalt,INTERFACE_INCLUDE_DIRECTORIES> ${CMAKE_CURRENT_LIST_DIR}/../src)
  target_compile_options(basalt_sysutil_objects PRIVATE -fno-exceptions -fno-rtti)
  target_link_libraries(basalt_sysutil_objects PUBLIC Threads::Threads)
endif()
bst_test(basalt_sysnet_time_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sysnet_time_test.cpp LINK basalt_sysutil_objects)

bst_fuzzer(basalt_sysnet_domain_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sysnet_domain_fuzz.cpp LINK basalt
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/valid_domain)
bst_test(basalt_sysnet_command_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sysnet_command_test.cpp LINK basalt_sysutil_objects)
# The ARP probe's wait for a reply, built from its sources with the internal
# header in reach.
add_library(basalt_netcheck_seams STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../src/netcheck.cpp ${CMAKE_CURRENT_LIST_DIR}/../src/clock.cpp)
target_compile_definitions(basalt_netcheck_seams PRIVATE BASALT_BUILD)
target_compile_options(basalt_netcheck_seams PRIVATE -fno-exceptions -fno-rtti)
target_include_directories(basalt_netcheck_seams PUBLIC
  $<TARGET_PROPERTY:basalt,INTERFACE_INCLUDE_DIRECTORIES> ${CMAKE_CURRENT_LIST_DIR}/../src)
if(BST_FUZZ)
  target_compile_options(basalt_netcheck_seams PRIVATE -fsanitize=fuzzer-no-link)
endif()
bst_fuzzer(basalt_arpping_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/arpping_fuzz.cpp LINK basalt_netcheck_seams
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/arpping)
