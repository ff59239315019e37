# Texts for the library's result codes.
bst_test(tether_strerror_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/strerror_test.cpp LINK tether basalt)
