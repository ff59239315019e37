// The real-time clock, as the system-time helpers use it: the first device
// of their list that opens, read with RTC_RD_TIME (never written), and its
// difference from the system time. The RTC keeps local time.
#include <errno.h>
#include <fcntl.h>
#include <linux/rtc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "checks.h"

namespace doctor {
namespace {

// The order the system-time helpers try them in.
const char *const kDevices[] = {"rtc", "rtc0", "misc/rtc"};
// A difference the RTC's one-second resolution and the read itself explain.
constexpr long kAgreeSeconds = 2;

// A positive difference means the RTC is ahead. An RTC at 12:00:05 against a system time of
// 12:00:00 gives 5, above kAgreeSeconds, and so a warning; a difference of 2 either way is still
// ok.
void report_offset(const struct rtc_time &rt, Report *report) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    // rtc_time counts as struct tm does, months from 0 and years from 1900, so the fields are
    // copied unchanged.
    tm.tm_sec = rt.tm_sec;
    tm.tm_min = rt.tm_min;
    tm.tm_hour = rt.tm_hour;
    tm.tm_mday = rt.tm_mday;
    tm.tm_mon = rt.tm_mon;
    tm.tm_year = rt.tm_year;
    // Lets mktime() work out from the time zone whether daylight saving applies; the 0 left by
    // memset() would state that it does not.
    tm.tm_isdst = -1;
    time_t rtc = mktime(&tm);
    time_t now = time(nullptr);
    if (rtc == time_t(-1)) {
        report->fail("rtc-offset", "the RTC's time does not convert", "set the RTC");
        return;
    }
    long diff = long(rtc - now);
    if (labs(diff) <= kAgreeSeconds)
        report->ok("rtc-offset", strf("RTC and system time agree (%+ld s)", diff));
    else
        report->warn("rtc-offset",
                     strf("RTC is %ld s %s the system time", labs(diff),
                          diff > 0 ? "ahead of" : "behind"),
                     "set the time once from a trusted source: the time-setting path writes "
                     "the system time and the RTC together");
}

}  // namespace

// Reports rtc-device, rtc-read and rtc-offset on every path: a step that cannot run is a failure
// that points to the earlier finding.
void check_rtc(const Options &opt, Report *report) {
    std::string path, tried;
    int fd = -1;
    // Stops at the first device that opens, so path then names the open one. tried is printed only
    // when none did.
    for (size_t i = 0; i < sizeof kDevices / sizeof kDevices[0] && fd < 0; ++i) {
        path = opt.roots.dev + "/" + kDevices[i];
        tried += (i ? ", " : "") + path;
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) {
        report->fail("rtc-device", "none of " + tried + " opens",
                     "load the board's RTC driver: without it the clock starts at the epoch "
                     "on every boot");
        report->fail("rtc-read", "no device", "see rtc-device");
        report->fail("rtc-offset", "no device", "see rtc-device");
        return;
    }
    struct stat st;
    // A failure here does not end the check: the clock is still asked for its time, and rtc-read
    // reports on that separately.
    if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode))
        report->ok("rtc-device", path);
    else
        report->fail("rtc-device", path + " is not a character device",
                     "remove it, so that the RTC's own node is used");
    struct rtc_time rt;
    memset(&rt, 0, sizeof rt);
    if (ioctl(fd, RTC_RD_TIME, &rt) != 0) {
        report->fail("rtc-read", sys_error("RTC_RD_TIME on " + path),
                     "the RTC does not answer: check its driver and battery");
        report->fail("rtc-offset", "not read", "see rtc-read");
    } else {
        // tm_year 100 with tm_mon 0 prints as 2000-01.
        report->ok("rtc-read", strf("%04d-%02d-%02d %02d:%02d:%02d", rt.tm_year + 1900,
                                    rt.tm_mon + 1, rt.tm_mday, rt.tm_hour, rt.tm_min, rt.tm_sec));
        report_offset(rt, report);
    }
    close(fd);
}

}  // namespace doctor
