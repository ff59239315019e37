bst_fuzzer(dms_fuzz_datagram SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_datagram.cpp
  LINK dms_internal CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/dms_datagram)
