bst_test(dms_reach_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/reach_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bus_support.cpp LINK dms_internal NETNS)
