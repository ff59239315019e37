// The version this library was built as, for programs to compare with the
// TETHER_VERSION_* macros they were compiled against.
#include "tether.h"

TETHER_API const char *tether_version(void) { return TETHER_VERSION_STRING; }
