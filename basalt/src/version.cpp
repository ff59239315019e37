// The version this library was built as, for programs to compare with the
// BASALT_VERSION_* macros they were compiled against.
#include "basalt.h"

BASALT_API const char *basalt_version(void) { return BASALT_VERSION_STRING; }
