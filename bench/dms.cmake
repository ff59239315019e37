# Bus round trip and one-way rate between two processes, beside raw netlink
# datagrams and AF_UNIX datagram sockets of the same payload sizes.
if(TARGET dms)
  bst_bench(bench_dms SOURCES ${CMAKE_CURRENT_LIST_DIR}/dms_bus.cpp LINK dms testsupport)
endif()
