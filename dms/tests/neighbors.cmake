bst_test(dms_neighbors_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/neighbors_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bus_support.cpp LINK dms_internal NETNS)
