bst_test(dms_alloc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/alloc_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bus_support.cpp LINK dms_internal bst_alloc_fail NETNS)
