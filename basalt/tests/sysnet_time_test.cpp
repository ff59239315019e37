// ozmo_set_time and ozmo_hwclock_s with the clock and RTC calls replaced:
// this program is built from the library's objects (not the shared
// library), points g_time_hooks at recorders, and never touches the
// machine's clock or an RTC.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "basalt.h"
#include "sysutil_hooks.h"

namespace {

using basalt::g_time_hooks;

// The fake descriptor that the open recorder hands out. The ioctl and close recorders log whatever
// number they receive, so "ioctl 42" and "close 42" in an expected list show that the library
// passed on the descriptor it got from open.
constexpr int kRtcFd = 42;

// What the hooks saw, and how they answer.
struct Fake {
    // One log for all five hooks, in call order. Tests compare the whole vector, so an extra,
    // missing or reordered call fails them.
    std::vector<std::string> calls;
    // Gets one entry per attempt, including attempts that are refused.
    std::vector<int> open_flags;
    int opens_at = 1;  // index of the device that opens; 3: none
    bool set_fails = false;
    bool ioctl_fails = false;
    bool settimeofday_fails = false;
    struct rtc_time rtc_in = {};   // what RTC_RD_TIME returns
    struct rtc_time rtc_out = {};  // what RTC_SET_TIME got
    unsigned long request = 0;
    time_t set_to = 0;
    struct timeval tv = {};
    // Meaningful only when tz_given is true; otherwise it keeps its zeros.
    struct timezone tz = {};
    bool tz_given = false;
    // Sampled inside the clock-setting hooks, because after the library returns the mutex is free
    // again and the answer would be lost.
    bool locked_while_setting = false;
};

// The recorders capture nothing, so they reach the running test's state through this pointer. It
// is null outside SetUp and TearDown, and a recorder called then would dereference null.
Fake *g_fake;

// Probes by trying to take the mutex. The recorders call this on the thread that already holds it,
// so it relies on trylock reporting EBUSY to the owner as well, which a recursive mutex would not
// do.
bool date_mutex_held() {
    if (pthread_mutex_trylock(&date_mutex) == EBUSY)
        return true;
    // The probe itself took the mutex here, so it must give it back or the next clock call would
    // block forever.
    pthread_mutex_unlock(&date_mutex);
    return false;
}

// Positions here are the values opens_at is compared with.
const char *const kDevices[] = {"/dev/rtc", "/dev/rtc0", "/dev/misc/rtc"};

// Filled by position, so the order must follow the members of TimeHooks: set the clock,
// settimeofday, open, ioctl, close. Each recorder logs its call before deciding whether to fail,
// so failed calls appear in the log too.
const basalt::TimeHooks kRecorders = {
    [](time_t t) {
        g_fake->calls.push_back("stime");
        g_fake->set_to = t;
        g_fake->locked_while_setting = date_mutex_held();
        return g_fake->set_fails ? -1 : 0;
    },
    [](const struct timeval *tv, const struct timezone *tz) {
        g_fake->calls.push_back("settimeofday");
        g_fake->tv = *tv;
        g_fake->tz_given = tz != nullptr;
        if (tz)
            g_fake->tz = *tz;
        g_fake->locked_while_setting = date_mutex_held();
        return g_fake->settimeofday_fails ? -1 : 0;
    },
    [](const char *path, int flags) {
        g_fake->calls.push_back(std::string("open ") + path);
        g_fake->open_flags.push_back(flags);
        int index = static_cast<int>(g_fake->calls.size()) - 1;
        for (int i = 0; i < 3; ++i)
            if (strcmp(path, kDevices[i]) == 0)
                index = i;
        // With opens_at 1, "/dev/rtc" has index 0 and gets ENOENT, then "/dev/rtc0" has index 1
        // and gets 42. With 3, none of the listed devices matches.
        if (index != g_fake->opens_at) {
            errno = ENOENT;
            return -1;
        }
        return kRtcFd;
    },
    [](int fd, unsigned long request, struct rtc_time *tm) {
        g_fake->calls.push_back("ioctl " + std::to_string(fd));
        g_fake->request = request;
        if (request == RTC_SET_TIME)
            g_fake->rtc_out = *tm;
        else
            *tm = g_fake->rtc_in;
        return g_fake->ioctl_fails ? -1 : 0;
    },
    [](int fd) {
        g_fake->calls.push_back("close " + std::to_string(fd));
        return 0;
    },
};

class SystemTime : public testing::Test {
protected:
    void SetUp() override {
        // The hooks are global to the process, so the previous set is kept and put back in
        // TearDown.
        saved_ = g_time_hooks;
        g_time_hooks = kRecorders;
        g_fake = &fake_;
        const char *tz = getenv("TZ");
        // Tells an unset TZ from an empty one, which need different restoring. The value is copied
        // into a string because later setenv calls may invalidate the pointer from getenv.
        had_tz_ = tz != nullptr;
        if (tz)
            old_tz_ = tz;
    }
    void TearDown() override {
        g_time_hooks = saved_;
        g_fake = nullptr;
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        // Changing the environment alone does not reload the C library's zone rules.
        tzset();
    }
    // Takes POSIX zone strings, where the offset counts west of UTC: "CST-8" is eight hours east,
    // "EST5" five hours west.
    static void zone(const char *tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    Fake fake_;
    basalt::TimeHooks saved_;
    bool had_tz_ = false;
    std::string old_tz_;
};

// 2024-01-01 00:00:00 UTC, a Monday.
constexpr time_t kNewYear = 1704067200;
// 2024-07-01 00:00:00 UTC.
constexpr time_t kJuly = 1719792000;

TEST_F(SystemTime, SetTimeWritesLocalTimeWithoutDstToTheFirstRtcThatOpens) {
    struct Case {
        const char *tz;
        time_t t;
        // Follows struct tm: month, weekday and day of year count from 0, with Sunday as weekday
        // 0. For kJuly, 31+29+31+30+31+30 days have passed, hence yday 182.
        int hour, mday, mon, wday, yday;
    };
    const Case cases[] = {
        {"CST-8", kNewYear, 8, 1, 0, 1, 0},
        {"UTC0", kNewYear, 0, 1, 0, 1, 0},
        {"EST5", kNewYear, 19, 31, 11, 0, 364},  // still 2023 there
        // Summer time in force: the RTC still gets the local reading, DST 0.
        {"CET-1CEST,M3.5.0,M10.5.0/3", kJuly, 2, 1, 6, 1, 182},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tz);
        // Assigns in place, so g_fake stays valid while the log and the answers return to their
        // defaults; opens_at is 1 again.
        fake_ = Fake{};
        zone(c.tz);
        ASSERT_EQ(ozmo_set_time(c.t), 0);
        EXPECT_EQ(fake_.set_to, c.t);
        EXPECT_TRUE(fake_.locked_while_setting);
        const std::vector<std::string> want = {"stime", "open /dev/rtc", "open /dev/rtc0",
                                               "ioctl 42", "close 42"};
        EXPECT_EQ(fake_.calls, want);
        EXPECT_EQ(fake_.open_flags, (std::vector<int>{O_WRONLY, O_WRONLY}));
        EXPECT_EQ(fake_.request, static_cast<unsigned long>(RTC_SET_TIME));
        const struct rtc_time &r = fake_.rtc_out;
        EXPECT_EQ(r.tm_sec, 0);
        EXPECT_EQ(r.tm_min, 0);
        EXPECT_EQ(r.tm_hour, c.hour);
        EXPECT_EQ(r.tm_mday, c.mday);
        EXPECT_EQ(r.tm_mon, c.mon);
        // Only the EST5 case falls in December: five hours before the new year is 19:00 on 31
        // December 2023, so the year is 123.
        EXPECT_EQ(r.tm_year, c.mon == 11 ? 123 : 124);
        EXPECT_EQ(r.tm_wday, c.wday);
        EXPECT_EQ(r.tm_yday, c.yday);
        EXPECT_EQ(r.tm_isdst, 0);
    }
    EXPECT_FALSE(date_mutex_held());
}

// Checks how far the sequence gets for each outcome. A missing RTC still counts as success, while
// a refused clock stops everything before the first open.
TEST_F(SystemTime, SetTimeDevicesAndFailures) {
    zone("UTC0");
    struct Case {
        const char *what;
        int opens_at;
        bool set_fails, ioctl_fails;
        int expected;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"first device", 0, false, false, 0, {"stime", "open /dev/rtc", "ioctl 42", "close 42"}},
        {"last device", 2, false, false, 0,
         {"stime", "open /dev/rtc", "open /dev/rtc0", "open /dev/misc/rtc", "ioctl 42", "close 42"}},
        {"no RTC: clock set, RTC left alone", 3, false, false, 0,
         {"stime", "open /dev/rtc", "open /dev/rtc0", "open /dev/misc/rtc"}},
        {"clock refused: nothing else", 0, true, false, -1, {"stime"}},
        {"RTC write fails: still closed", 1, false, true, -1,
         {"stime", "open /dev/rtc", "open /dev/rtc0", "ioctl 42", "close 42"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_ = Fake{};
        fake_.opens_at = c.opens_at;
        fake_.set_fails = c.set_fails;
        fake_.ioctl_fails = c.ioctl_fails;
        EXPECT_EQ(ozmo_set_time(kNewYear), c.expected);
        EXPECT_EQ(fake_.calls, c.calls);
        // Checked after each case, so an early return that kept the lock would show up here.
        EXPECT_FALSE(date_mutex_held());
    }
}

// Takes ordinary calendar numbers and converts them to the RTC's: 2024 becomes 124 and January
// becomes 0. Weekday and day of year stay 0, as mktime ignores them on input.
struct rtc_time rtc_reading(int year, int mon, int mday, int hour, int min, int sec) {
    struct rtc_time r = {};
    r.tm_year = year - 1900;
    r.tm_mon = mon - 1;
    r.tm_mday = mday;
    r.tm_hour = hour;
    r.tm_min = min;
    r.tm_sec = sec;
    r.tm_isdst = 1;  // whatever the RTC says, mktime decides
    return r;
}

TEST_F(SystemTime, HwclockTakesTheRtcAsLocalTime) {
    struct Case {
        const char *tz;
        struct rtc_time rtc;
        time_t expected;
        // The standard offset, without summer time. In the CET case 02:00 local is midnight UTC,
        // two hours apart, yet the expected value is -60, not -120.
        int minutes_west;
    };
    const Case cases[] = {
        // 08:00 on the RTC, eight hours east of UTC: midnight UTC.
        {"CST-8", rtc_reading(2024, 1, 1, 8, 0, 0), kNewYear, -480},
        {"UTC0", rtc_reading(2024, 1, 1, 0, 0, 0), kNewYear, 0},
        {"EST5", rtc_reading(2023, 12, 31, 19, 0, 0), kNewYear, 300},
        {"CET-1CEST,M3.5.0,M10.5.0/3", rtc_reading(2024, 7, 1, 2, 0, 0), kJuly, -60},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tz);
        fake_ = Fake{};
        // The last device opens, so the expected log covers the full search order. It also
        // requires the device to be closed before the clock is set.
        fake_.opens_at = 2;
        fake_.rtc_in = c.rtc;
        zone(c.tz);
        ASSERT_EQ(ozmo_hwclock_s(), 0);
        const std::vector<std::string> want = {"open /dev/rtc", "open /dev/rtc0",
                                               "open /dev/misc/rtc", "ioctl 42", "close 42",
                                               "settimeofday"};
        EXPECT_EQ(fake_.calls, want);
        EXPECT_EQ(fake_.open_flags, (std::vector<int>{O_RDONLY, O_RDONLY, O_RDONLY}));
        EXPECT_EQ(fake_.request, static_cast<unsigned long>(RTC_RD_TIME));
        EXPECT_EQ(fake_.tv.tv_sec, c.expected);
        EXPECT_EQ(fake_.tv.tv_usec, 0);
        ASSERT_TRUE(fake_.tz_given);
        EXPECT_EQ(fake_.tz.tz_minuteswest, c.minutes_west);
        EXPECT_EQ(fake_.tz.tz_dsttime, 0);
        EXPECT_TRUE(fake_.locked_while_setting);
    }
}

// At start-up nothing may have loaded the zone rules yet: the zone handed
// to the kernel is the one TZ names now.
TEST_F(SystemTime, HwclockLoadsTheCurrentZone) {
    zone("UTC0");
    // The loaded rules still say UTC. Using them would give 0 minutes west and an instant 28800
    // seconds after kNewYear.
    setenv("TZ", "CST-8", 1);  // no tzset() here
    fake_.opens_at = 0;
    fake_.rtc_in = rtc_reading(2024, 1, 1, 8, 0, 0);
    ASSERT_EQ(ozmo_hwclock_s(), 0);
    EXPECT_EQ(fake_.tz.tz_minuteswest, -480);
    EXPECT_EQ(fake_.tv.tv_sec, kNewYear);
}

// Without an RTC the call succeeds and leaves the clock alone; a failed read returns -1, closes
// the device and never reaches settimeofday.
TEST_F(SystemTime, HwclockFailures) {
    zone("CST-8");
    struct Case {
        const char *what;
        int opens_at;
        bool ioctl_fails, settimeofday_fails;
        int expected;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"no RTC: nothing changes", 3, false, false, 0,
         {"open /dev/rtc", "open /dev/rtc0", "open /dev/misc/rtc"}},
        {"read fails", 0, true, false, -1, {"open /dev/rtc", "ioctl 42", "close 42"}},
        {"clock refused", 0, false, true, -1,
         {"open /dev/rtc", "ioctl 42", "close 42", "settimeofday"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_ = Fake{};
        fake_.opens_at = c.opens_at;
        fake_.ioctl_fails = c.ioctl_fails;
        fake_.settimeofday_fails = c.settimeofday_fails;
        fake_.rtc_in = rtc_reading(2024, 1, 1, 8, 0, 0);
        EXPECT_EQ(ozmo_hwclock_s(), c.expected);
        EXPECT_EQ(fake_.calls, c.calls);
        EXPECT_FALSE(date_mutex_held());
    }
}

// The clock functions wait for a holder of date_mutex.
TEST_F(SystemTime, DateMutexSerialisesTheClockFunctions) {
    zone("UTC0");
    fake_.opens_at = 3;
    pthread_mutex_lock(&date_mutex);
    // Starts at a value that differs from both the 0 and the -1 these tests expect.
    std::atomic<int> rc{1};
    std::thread setter([&] { rc = ozmo_set_time(kNewYear); });
    // The setter cannot get past the lock; give it time to try.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A setter that is slow to start also leaves the log empty, so a loaded machine cannot make
    // this check fail by itself.
    EXPECT_TRUE(fake_.calls.empty());
    pthread_mutex_unlock(&date_mutex);
    // Joining first makes the setter's writes to the log visible here before they are read.
    setter.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(fake_.calls.front(), "stime");
}

// Setting the wall clock, even backwards, does not move the microsecond
// clock: each reading around the calls is at least the one before.
TEST_F(SystemTime, MonotonicClockIgnoresSetTime) {
    zone("UTC0");
    fake_.opens_at = 3;
    int64_t last = ozmo_get_us();
    // Ten settings, from kNewYear down to kNewYear - 900, each 100 seconds earlier than the last.
    for (time_t t = kNewYear; t > kNewYear - 1000; t -= 100) {
        ASSERT_EQ(ozmo_set_time(t), 0);
        int64_t now = ozmo_get_us();
        // Equality is allowed because two readings can fall within the same microsecond.
        EXPECT_GE(now, last);
        last = now;
    }
}

}  // namespace
