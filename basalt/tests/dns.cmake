# DNS packets and the resolver. Every program here can reach the resolver's
# servers, so all run in a private network namespace.
#
# A static copy of the sources the resolver needs lets the tests and the fuzz
# target reach its internal seams (the clock, the bounded parser, the answer
# handler) while the shared library keeps exporting the public API only.
set(BASALT_DNS_SEAM_SOURCES list clock inet sock dns_packet dns_query dns_index log)
list(TRANSFORM BASALT_DNS_SEAM_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/../src/)
list(TRANSFORM BASALT_DNS_SEAM_SOURCES APPEND .cpp)
add_library(basalt_dns_seams STATIC ${BASALT_DNS_SEAM_SOURCES})
target_compile_definitions(basalt_dns_seams PRIVATE BASALT_BUILD)
target_compile_options(basalt_dns_seams PRIVATE -fno-exceptions -fno-rtti)
target_include_directories(basalt_dns_seams PUBLIC
  $<TARGET_PROPERTY:basalt,INTERFACE_INCLUDE_DIRECTORIES> ${CMAKE_CURRENT_LIST_DIR}/../src)
target_link_libraries(basalt_dns_seams PUBLIC Threads::Threads)
if(BST_FUZZ)
  target_compile_options(basalt_dns_seams PRIVATE -fsanitize=fuzzer-no-link)
endif()

bst_test(basalt_dns_packet_test NETNS
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_packet_test.cpp LINK basalt_dns_seams)
bst_test(basalt_dns_query_test NETNS TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_query_test.cpp LINK basalt)
bst_test(basalt_dns_fallback_test NETNS
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_fallback_test.cpp LINK basalt_dns_seams)
bst_test(basalt_dns_cache_test NETNS
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_cache_test.cpp LINK basalt_dns_seams)
bst_fuzzer(basalt_dns_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_fuzz.cpp
  LINK basalt_dns_seams CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/dns_response)
# A datagram to a live lookup's socket, on a real loop in a private namespace.
bst_fuzzer(basalt_dns_live_fuzz NETNS
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_live_fuzz.cpp LINK basalt testsupport Threads::Threads
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/dns_live)
