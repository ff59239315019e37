// The calls through which ozmo_set_time and ozmo_hwclock_s change the system
// clock and reach the real-time clock, and through which the child of
// ozmo_system closes its descriptors. The library points them at the system
// calls; a test build of sysutil.cpp replaces them to see exactly what would
// be set without touching the machine's clock, or to take close_range and
// /proc away as on the board's older kernel. Not exported.
#pragma once

#include <linux/rtc.h>
#include <sys/time.h>
#include <time.h>

namespace basalt {

struct __attribute__((visibility("hidden"))) TimeHooks {
    int (*set_system_time)(time_t t);
    int (*set_time_of_day)(const struct timeval *tv, const struct timezone *tz);
    int (*open_rtc)(const char *path, int flags);
    int (*rtc_ioctl)(int fd, unsigned long request, struct rtc_time *tm);
    int (*close_rtc)(int fd);
};

extern TimeHooks g_time_hooks __attribute__((visibility("hidden")));

// Called in the child between fork and exec: async-signal-safe only.
struct __attribute__((visibility("hidden"))) CommandHooks {
    // close_range(first, ~0U, 0): 0, or -1 with errno (ENOSYS before 5.9).
    int (*close_from)(unsigned first);
    // open("/proc/self/fd") as a directory: a descriptor, or -1 with errno.
    int (*open_fd_dir)(void);
};

extern CommandHooks g_command_hooks __attribute__((visibility("hidden")));

}  // namespace basalt
