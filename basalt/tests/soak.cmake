# Long runs under load (SOAK_SECONDS; make soak runs them longer).
bst_test(basalt_dns_soak_test NETNS LABELS slow TIMEOUT 600
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_soak_test.cpp LINK basalt)
