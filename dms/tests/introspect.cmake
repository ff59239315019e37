bst_test(dms_introspect_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/introspect_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bus_support.cpp LINK dms_internal NETNS)
