bst_test(dms_msg_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/msg_test.cpp LINK dms_internal)
