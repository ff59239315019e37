bst_test(dms_handler_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/handler_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bus_support.cpp LINK dms_internal NETNS)
