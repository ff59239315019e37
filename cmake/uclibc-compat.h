/* Forced into every C++ file of the uClibc build. GCC's C++ headers of a
 * glibc build of GCC declare quick_exit, at_quick_exit and timespec_get in
 * <cstdlib> and <ctime>; uClibc-ng has none of them. With the headers of the
 * libstdc++ built against uClibc (the tests' runtime) these macros are
 * already undefined, and this changes nothing. */
#include <bits/c++config.h>
#undef _GLIBCXX_HAVE_QUICK_EXIT
#undef _GLIBCXX_HAVE_AT_QUICK_EXIT
#undef _GLIBCXX_HAVE_TIMESPEC_GET
