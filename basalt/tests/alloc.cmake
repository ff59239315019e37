# Allocation failures injected into the library's operations.
bst_test(basalt_alloc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/alloc_test.cpp LINK basalt bst_alloc_fail)
bst_test(basalt_dns_alloc_test NETNS LABELS slow TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_alloc_test.cpp LINK basalt bst_alloc_fail)
