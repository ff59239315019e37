bst_test(basalt_sock_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sock_test.cpp LINK basalt NETNS)
