bst_test(basalt_inet_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/inet_test.cpp LINK basalt)
bst_test(basalt_inet_init_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/inet_init_test.cpp LINK basalt)
bst_test(basalt_clock_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/clock_test.cpp LINK basalt)
