// The weekly arming schedule: day strings of quoted "HHMM-HHMM" items parsed
// into minutes of the day, and the test whether the local time is armed.
// Also the two small validators used with detection regions.
#include <stdio.h>
#include <time.h>

#include <cctype>
#include <cstring>

#include "basalt.h"

namespace {

static_assert(sizeof(rec_plan_section) == 8, "section is two 32-bit words");
static_assert(sizeof(rec_plan) == 340, "plan layout is fixed");

constexpr int kMinutesPerHour = 60;
constexpr char kNullMessage[] = "Parameter p_ppd_arming_schedule should not be NULL.";

// Slot order of the text, with the tm_wday index each day is stored at.
struct DayName {
    const char *name;
    int wday;
};
constexpr DayName kDays[ARMING_DAYS] = {
    {"monday", 1}, {"tuesday", 2}, {"wednesday", 3}, {"thursday", 4},
    {"friday", 5}, {"saturday", 6}, {"sunday", 0},
};

// Parses one day string into its sections; items after the sixth are ignored.
int parse_day(const char *day, rec_plan_section *sections) {
    int count = 0;
    const char *p = day;
    while (count < ARMING_SECTIONS && (p = strchr(p, '"')) != nullptr) {
        ++p;
        if (!isdigit(static_cast<unsigned char>(*p)))
            continue;
        int h1, m1, h2, m2;
        if (sscanf(p, "%02d%02d-%02d%02d", &h1, &m1, &h2, &m2) != 4) {
            basalt_log(BASALT_LOG_ERR, "arming_schedule parse error\n");
            return -1;
        }
        sections[count].start = h1 * kMinutesPerHour + m1;
        sections[count].end = h2 * kMinutesPerHour + m2;
        ++count;
    }
    return 0;
}

}  // namespace

extern "C" {

int transform_arming_schedule(const char *text, rec_plan *out) {
    if (!text || !out) {
        basalt_log(BASALT_LOG_ERR, "%s\n", kNullMessage);
        return -1;
    }
    std::memset(out, 0, sizeof *out);
    for (int d = 0; d < ARMING_DAYS; ++d) {
        // A day string that fills its slot without a NUL must not run on
        // into the next day: parse a terminated copy.
        const char *slot = text + d * ARMING_DAY_SLOT;
        char day[ARMING_DAY_SLOT + 1];
        size_t len = strnlen(slot, ARMING_DAY_SLOT);
        std::memcpy(day, slot, len);
        day[len] = 0;
        if (parse_day(day, out->days[kDays[d].wday]) != 0) {
            basalt_log(BASALT_LOG_ERR, "parse_rec_plan_section day %s failed\n", kDays[d].name);
            return -1;
        }
    }
    return 0;
}

int check_arming_schedule(const rec_plan *plan) {
    if (!plan) {
        basalt_log(BASALT_LOG_ERR, "%s\n", kNullMessage);
        return 0;
    }
    time_t now = time(nullptr);
    struct tm local;
    tzset();  // localtime_r need not follow a changed TZ by itself
    if (!localtime_r(&now, &local))
        return 0;
    int minutes = local.tm_hour * kMinutesPerHour + local.tm_min;
    const rec_plan_section *today = plan->days[local.tm_wday];
    for (int i = 0; i < ARMING_SECTIONS; ++i)
        if (today[i].start <= minutes && minutes < today[i].end)
            return 1;
    return 0;
}

int integer_in_range(int value, int low, int high) {
    return low <= high && low <= value && value <= high;
}

int is_valid_quadrangle(int c1, int c2, int c3, int c4, int c5, int c6, int c7, int c8) {
    const int corners[] = {c1, c2, c3, c4, c5, c6, c7, c8};
    for (int c : corners)
        if (!integer_in_range(c, 0, REGION_COORD_MAX))
            return 0;
    return 1;
}

}  // extern "C"
