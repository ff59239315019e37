# Resolver latency and throughput against dnsmasq inside a private network
# namespace, beside c-ares doing the same lookups.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(CARES QUIET IMPORTED_TARGET libcares)
endif()
if(TARGET PkgConfig::CARES)
  bst_bench(bench_dns SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_resolve.cpp
    LINK basalt testsupport PkgConfig::CARES)
endif()
# The record index alone, from the resolver's sources (the test build's
# static copy of them).
if(TARGET basalt_dns_seams)
  bst_bench(bench_dns_index SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_index.cpp LINK basalt_dns_seams)
endif()
