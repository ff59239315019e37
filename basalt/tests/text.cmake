# Character sets, byte helpers and the arming schedule.
bst_test(basalt_charset_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/charset_test.cpp LINK basalt)
bst_test(basalt_bytes_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bytes_test.cpp LINK basalt)
