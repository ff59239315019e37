# Texts for the bus's result codes and its messages through the log handler.
bst_test(dms_strerror_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/strerror_test.cpp LINK dms basalt)
