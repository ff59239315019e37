# The public header is plain C99; the library exports exactly what it declares.
bst_abi_checks(basalt ${CMAKE_CURRENT_SOURCE_DIR}/include/basalt.h BASALT_API)
