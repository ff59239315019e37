bst_test(dms_msgbox_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/msgbox_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bus_support.cpp LINK dms_internal NETNS)
