// The same application compiled as C++17: the installed headers must be as
// clean under -pedantic there as in C.
#include "consumer.c"
