bst_test(basalt_list_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/list_test.cpp LINK basalt)
