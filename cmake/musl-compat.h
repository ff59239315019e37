/* Forced into every C++ file of the musl build. GCC's C++ headers come from
 * a glibc build of GCC and test the C library's version with __GLIBC_PREREQ,
 * which musl does not define; no glibc feature is assumed present. */
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 0
#endif
