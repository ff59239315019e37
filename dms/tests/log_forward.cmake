# A log handler that forwards lines to the bus, reached under each library lock.
bst_test(dms_log_forward_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_forward_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bus_support.cpp LINK dms_internal tether NETNS)
