# Cost of one synchronous shell command, beside the C library's system().
bst_bench(bench_sysnet_system SOURCES ${CMAKE_CURRENT_LIST_DIR}/sysnet_system.cpp LINK basalt)
