// The version this library was built as, for programs to compare with the
// DMS_VERSION_* macros they were compiled against.
#include "dms.h"

DMS_API const char *dms_version(void) { return DMS_VERSION_STRING; }
