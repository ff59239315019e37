# Connection manager against real sockets, servers and name servers in a
# private network namespace.
bst_test(tether_conn_tcp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/conn_tcp_test.cpp
  LINK tether basalt NETNS TIMEOUT 120)
