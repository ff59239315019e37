// Time readings that never jump when the wall clock is set.
#include <sys/sysinfo.h>
#include <time.h>

#include "basalt.h"
#include "clock_internal.h"

// Older C library headers may lack the name; the clock exists since 2.6.39.
#ifndef CLOCK_BOOTTIME
#define CLOCK_BOOTTIME 7
#endif

namespace basalt {

int boot_seconds() {
    struct timespec ts = {};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
        return get_sys_uptime();
    // sysinfo counts a started second as a whole one.
    return static_cast<int>(ts.tv_sec + (ts.tv_nsec ? 1 : 0));
}

}  // namespace basalt

extern "C" {

int get_sys_uptime(void) {
    struct sysinfo info = {};
    sysinfo(&info);
    return static_cast<int>(info.uptime);
}

int64_t ozmo_get_us(void) {
    struct timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // extern "C"
