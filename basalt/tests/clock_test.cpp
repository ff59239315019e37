#include <gtest/gtest.h>
#include <time.h>

#include "basalt.h"

TEST(Clock, MonotonicMicrosecondsAndUptime) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t before = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    int64_t a = ozmo_get_us();
    int64_t b = ozmo_get_us();
    EXPECT_GE(a, before);
    EXPECT_GE(b, a);
    // 64-bit throughout: uptimes past 2^32 us (71.6 min) must not wrap.
    static_assert(sizeof(ozmo_get_us()) == 8, "64-bit reading");
    int up = get_sys_uptime();
    EXPECT_GE(up, 0);
    EXPECT_GE(up + 2, ts.tv_sec);  // boot time includes suspend, monotonic does not
}
