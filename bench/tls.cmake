# TLS: handshakes and bulk throughput through the facade and through wolfSSL
# called directly (same suite, same engine build), plus per-connection memory;
# the handshake cost of each policy and key exchange beside OpenSSL's; and
# whole handshakes over TCP loopback, our server and clients beside OpenSSL's.
if(TARGET tether AND TARGET tether_testsupport)
  bst_bench(bench_tls SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_bench.cpp
    LINK tether tether_testsupport wolfssl::wolfssl)
  find_package(OpenSSL COMPONENTS SSL)
  if(OpenSSL_FOUND)
    bst_bench(bench_tls_policy SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_policy_bench.cpp
      LINK tether tether_testsupport OpenSSL::SSL)
    bst_bench(bench_tls_tcp SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_tcp_bench.cpp
      LINK tether basalt tether_testsupport testsupport OpenSSL::SSL)
  endif()
endif()
