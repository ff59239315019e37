// Arming schedule text to plan, the armed check at chosen local times (TZ is
// set here and time() comes from the test's seam), and the region checks.
#include <stdlib.h>

#include <array>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "basalt.h"
#include "stdout_capture.h"
#include "time_seam.h"

namespace {

enum Day { kMonday, kTuesday, kWednesday, kThursday, kFriday, kSaturday, kSunday };

// Seven fixed slots, Monday first.
struct ScheduleText {
    std::array<char, ARMING_DAYS * ARMING_DAY_SLOT> buf{};
    ScheduleText &day(Day d, const std::string &s) {
        memcpy(buf.data() + d * ARMING_DAY_SLOT, s.data(), s.size());
        return *this;
    }
    const char *text() const { return buf.data(); }
};

struct Parsed {
    int result;
    rec_plan plan;
    std::string out;
};

Parsed parse(const ScheduleText &t) {
    Parsed p;
    memset(&p.plan, 0x55, sizeof p.plan);
    StdoutCapture cap;
    p.result = transform_arming_schedule(t.text(), &p.plan);
    p.out = cap.text();
    return p;
}

int used_sections(const rec_plan &plan, int wday) {
    int n = 0;
    for (auto &s : plan.days[wday])
        n += s.start != 0 || s.end != 0;
    return n;
}

class ArmingCheck : public ::testing::Test {
protected:
    void SetUp() override {
        const char *tz = getenv("TZ");
        saved_tz_ = tz ? tz : "";
        had_tz_ = tz != nullptr;
        use_tz("CST-8");
    }
    void TearDown() override {
        time_seam::set_now(-1);
        if (had_tz_)
            setenv("TZ", saved_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void use_tz(const char *tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    // Sets the clock to a local time in the week of Monday 2026-12-28.
    static void at(Day d, int hour, int minute) {
        struct tm tm = {};
        tm.tm_year = 2026 - 1900;
        tm.tm_mon = 11;
        tm.tm_mday = 28 + d;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = 30;
        tm.tm_isdst = -1;
        time_seam::set_now(mktime(&tm));
    }
    std::string saved_tz_;
    bool had_tz_ = false;
};

TEST(ArmingParse, ItemsPerDayAndWeekdayIndex) {
    ScheduleText t;
    t.day(kMonday, "[\"0800-1200\",\"1330-1800\"]")
        .day(kWednesday, "[\"0000-2400\"]")
        .day(kFriday, "[\"0001-0002\",\"0003-0004\",\"0005-0006\",\"0007-0008\",\"0009-0010\",\"0011-0012\",\"0013-0014\"]")
        .day(kSaturday, "no quotes at all")
        .day(kSunday, "[\"x\",\"2500-9999\"]");
    Parsed p = parse(t);
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.plan.reserved, 0);
    EXPECT_EQ(p.plan.days[1][0].start, 480);
    EXPECT_EQ(p.plan.days[1][0].end, 720);
    EXPECT_EQ(p.plan.days[1][1].start, 810);
    EXPECT_EQ(p.plan.days[1][1].end, 1080);
    EXPECT_EQ(used_sections(p.plan, 1), 2);
    EXPECT_EQ(used_sections(p.plan, 2), 0);  // Tuesday: empty string
    EXPECT_EQ(p.plan.days[3][0].start, 0);
    EXPECT_EQ(p.plan.days[3][0].end, 1440);
    EXPECT_EQ(used_sections(p.plan, 5), 6);  // the seventh item is ignored
    EXPECT_EQ(p.plan.days[5][5].start, 11);
    EXPECT_EQ(used_sections(p.plan, 6), 0);
    // Sunday is weekday 0; hours and minutes are not range-checked.
    EXPECT_EQ(p.plan.days[0][0].start, 1500);
    EXPECT_EQ(p.plan.days[0][0].end, 6039);
    EXPECT_EQ(used_sections(p.plan, 0), 1);
}

TEST(ArmingParse, ErrorStopsAtTheFailingDay) {
    ScheduleText t;
    t.day(kMonday, "[\"0100-0200\"]")
        .day(kTuesday, "[\"0300-0400\"]")
        .day(kWednesday, "[\"08:00-12:00\"]")
        .day(kThursday, "[\"0500-0600\"]");
    Parsed p = parse(t);
    EXPECT_EQ(p.result, -1);
    EXPECT_EQ(p.out, "arming_schedule parse error\nparse_rec_plan_section day wednesday failed\n");
    EXPECT_EQ(p.plan.days[1][0].start, 60);
    EXPECT_EQ(p.plan.days[2][0].start, 180);
    EXPECT_EQ(used_sections(p.plan, 3), 0);
    EXPECT_EQ(used_sections(p.plan, 4), 0);

    const char *names[] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
    for (int d = kMonday; d <= kSunday; ++d) {
        ScheduleText bad;
        bad.day(static_cast<Day>(d), "\"1-2\"");
        Parsed q = parse(bad);
        EXPECT_EQ(q.result, -1);
        EXPECT_EQ(q.out, std::string("arming_schedule parse error\nparse_rec_plan_section day ") +
                             names[d] + " failed\n");
    }
}

TEST(ArmingParse, DayStringStaysInItsSlot) {
    ScheduleText t;
    t.day(kMonday, std::string(ARMING_DAY_SLOT - 1, 'x') + "\"")  // fills the slot, no NUL
        .day(kTuesday, "0300-0400\",\"0500-0600\"");
    Parsed p = parse(t);
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(used_sections(p.plan, 1), 0);
    EXPECT_EQ(used_sections(p.plan, 2), 1);
    EXPECT_EQ(p.plan.days[2][0].start, 300);
}

TEST(ArmingParse, NullArguments) {
    rec_plan plan;
    StdoutCapture cap;
    EXPECT_EQ(transform_arming_schedule(nullptr, &plan), -1);
    EXPECT_EQ(check_arming_schedule(nullptr), 0);
    EXPECT_EQ(cap.text(), "Parameter p_ppd_arming_schedule should not be NULL.\n"
                          "Parameter p_ppd_arming_schedule should not be NULL.\n");
}

TEST_F(ArmingCheck, LocalTimesAgainstSections) {
    ScheduleText t;
    t.day(kMonday, "[\"0000-2400\"]")
        .day(kTuesday, "[\"2200-0200\"]")
        .day(kWednesday, "[\"0800-1200\",\"1330-1800\"]")
        .day(kSunday, "[\"1000-1100\"]");
    Parsed p = parse(t);
    ASSERT_EQ(p.result, 0);
    struct Case {
        Day day;
        int hour, minute;
        int armed;
    } cases[] = {
        {kMonday, 0, 0, 1},     {kMonday, 23, 59, 1},   // the whole day
        {kTuesday, 23, 0, 0},   {kTuesday, 1, 0, 0},    // end before start: never
        {kWednesday, 7, 59, 0}, {kWednesday, 8, 0, 1},  {kWednesday, 11, 59, 1},
        {kWednesday, 12, 0, 0},                         // the end minute is excluded
        {kWednesday, 13, 30, 1}, {kWednesday, 18, 0, 0},
        {kThursday, 12, 0, 0},  {kSunday, 10, 30, 1},   {kSaturday, 10, 30, 0},
    };
    for (auto &c : cases) {
        at(c.day, c.hour, c.minute);
        EXPECT_EQ(check_arming_schedule(&p.plan), c.armed) << c.day << " " << c.hour << ":" << c.minute;
    }
}

// The check follows TZ as it changes: 23:30 Monday in UTC is 07:30 Tuesday at +8.
TEST_F(ArmingCheck, FollowsTheTimeZone) {
    ScheduleText t;
    t.day(kMonday, "[\"2300-2400\"]");
    Parsed p = parse(t);
    use_tz("UTC0");
    at(kMonday, 23, 30);
    EXPECT_EQ(check_arming_schedule(&p.plan), 1);
    use_tz("CST-8");
    EXPECT_EQ(check_arming_schedule(&p.plan), 0);
}

TEST(Regions, IntegerInRange) {
    struct Case {
        int v, lo, hi, want;
    } cases[] = {
        {5, 10, 0, 0}, {0, 0, 0, 1}, {10, 0, 10, 1}, {11, 0, 10, 0}, {-1, 0, 10, 0},
        {-5, -10, -1, 1}, {INT32_MIN, INT32_MIN, INT32_MAX, 1}, {INT32_MAX, INT32_MIN, INT32_MAX, 1},
    };
    for (auto &c : cases)
        EXPECT_EQ(integer_in_range(c.v, c.lo, c.hi), c.want) << c.v << " " << c.lo << " " << c.hi;
}

TEST(Regions, Quadrangle) {
    EXPECT_EQ(is_valid_quadrangle(0, 0, 10000, 0, 10000, 10000, 0, 10000), 1);
    EXPECT_EQ(is_valid_quadrangle(5000, 5000, 5000, 5000, 5000, 5000, 5000, 5000), 1);  // no geometry
    for (int bad : {-1, 10001}) {
        for (int i = 0; i < 8; ++i) {
            int c[8] = {0, 10000, 0, 10000, 0, 10000, 0, 10000};
            c[i] = bad;
            EXPECT_EQ(is_valid_quadrangle(c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]), 0)
                << "corner " << i << " = " << bad;
        }
    }
}

}  // namespace
