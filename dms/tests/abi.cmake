# The public header is plain C99; the library exports exactly what it declares.
bst_abi_checks(dms ${CMAKE_CURRENT_SOURCE_DIR}/include/dms.h DMS_API)
