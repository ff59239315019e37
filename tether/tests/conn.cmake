# Connection manager against real sockets, servers and name servers in a
# private network namespace.
bst_test(tether_conn_tcp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/conn_tcp_test.cpp
  LINK tether basalt NETNS TIMEOUT 120)
bst_test(tether_conn_tls_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/conn_tls_test.cpp
  LINK tether basalt tether_testsupport NETNS TIMEOUT 120)
bst_test(tether_conn_timeout_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/conn_timeout_test.cpp
  LINK tether basalt NETNS LABELS slow TIMEOUT 120)
bst_test(tether_conn_alloc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/conn_alloc_test.cpp
  LINK tether basalt bst_alloc_fail NETNS TIMEOUT 300)
bst_test(tether_conn_churn_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/conn_churn_test.cpp
  LINK tether basalt tether_testsupport NETNS LABELS slow TIMEOUT 600)
