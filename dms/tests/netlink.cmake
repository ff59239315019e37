bst_test(dms_netlink_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/netlink_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bus_support.cpp LINK dms_internal NETNS)
