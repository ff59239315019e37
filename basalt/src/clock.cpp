// Time readings that never jump when the wall clock is set.
#include <sys/sysinfo.h>
#include <time.h>

#include "basalt.h"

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
