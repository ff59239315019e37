/* Host stand-in: the C library's types, then the kernel's names. */
#include_next <linux/types.h>
#include "../host_kernel.h"
