# Many processes on one mid for a fixed time (SOAK_SECONDS, SOAK_PROCS).
bst_test(dms_soak_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/soak_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bus_support.cpp LINK dms_internal NETNS LABELS slow TIMEOUT 600)
