# TLS: handshakes and bulk throughput through the facade and through wolfSSL
# called directly (same suite, same engine build), plus per-connection memory.
if(TARGET tether AND TARGET tether_testsupport)
  bst_bench(bench_tls SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_bench.cpp
    LINK tether tether_testsupport wolfssl::wolfssl)
endif()
