# Result texts and the log path.
bst_test(basalt_log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp LINK basalt)
