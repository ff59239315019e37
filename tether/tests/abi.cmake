# The public header is plain C99; the library exports exactly what it declares.
bst_abi_checks(tether ${CMAKE_CURRENT_SOURCE_DIR}/include/tether.h TETHER_API)
