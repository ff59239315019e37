/* Host stand-in: the C library's errno values plus ENOIOCTLCMD. */
#include_next <linux/errno.h>
#include "../host_kernel.h"
