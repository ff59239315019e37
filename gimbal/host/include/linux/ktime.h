/* Host stand-in: see host_kernel.h. */
#include "../host_kernel.h"
