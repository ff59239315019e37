# Character sets, byte helpers and the arming schedule.
bst_test(basalt_charset_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/charset_test.cpp LINK basalt)
bst_test(basalt_bytes_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bytes_test.cpp LINK basalt)
# time_seam.cpp defines time() for the test program: libbasalt binds to it.
bst_test(basalt_arming_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/arming_test.cpp ${CMAKE_CURRENT_LIST_DIR}/time_seam.cpp
  LINK basalt)
