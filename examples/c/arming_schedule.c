/*
 * The weekly arming schedule: day strings as the configuration stores them,
 * parsed into a plan of minutes, printed, and checked against the local
 * time now; then a text with a malformed item, which is refused.
 *
 * Exits 0 when the good text parses and the bad one is refused.
 *
 * Build: cc -std=c99 arming_schedule.c $(pkg-config --cflags --libs libbasalt)
 */
#define _POSIX_C_SOURCE 200809L
#include <basalt.h>

#include <stdio.h>
#include <string.h>

/* Monday first, as the text stores them. */
static const char *const kDayNames[ARMING_DAYS] = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                   "Friday", "Saturday", "Sunday"};

/* The text: seven NUL-terminated day strings in fixed slots. */
static void set_day(char text[ARMING_DAYS * ARMING_DAY_SLOT], int monday_first, const char *items) {
    snprintf(text + monday_first * ARMING_DAY_SLOT, ARMING_DAY_SLOT, "%s", items);
}

static void print_plan(const rec_plan *plan) {
    int d, s;
    for (d = 0; d < ARMING_DAYS; d++) {
        /* The plan is indexed by tm_wday: Sunday is 0, Monday 1. */
        const rec_plan_section *day = plan->days[(d + 1) % ARMING_DAYS];
        printf("  %-9s", kDayNames[d]);
        for (s = 0; s < ARMING_SECTIONS && (day[s].start || day[s].end); s++)
            printf(" %02d:%02d-%02d:%02d", (int)day[s].start / 60, (int)day[s].start % 60,
                   (int)day[s].end / 60, (int)day[s].end % 60);
        printf(s ? "\n" : " disarmed\n");
    }
}

int main(void) {
    static char text[ARMING_DAYS * ARMING_DAY_SLOT];
    rec_plan plan;
    int d, good, bad;

    /* Office hours on weekdays, all of Saturday, nothing on Sunday. */
    for (d = 0; d < 5; d++)
        set_day(text, d, "[\"0800-1200\",\"1330-1800\"]");
    set_day(text, 5, "[\"0000-2400\"]");
    set_day(text, 6, "[]");
    good = transform_arming_schedule(text, &plan);
    printf("schedule: %s\n", good == 0 ? "parsed" : "refused");
    if (good == 0) {
        print_plan(&plan);
        printf("armed now (local time): %s\n", check_arming_schedule(&plan) ? "yes" : "no");
    }

    /* "08:00" is not the HHMM-HHMM form: the library logs why and refuses. */
    set_day(text, 2, "[\"08:00-12:00\"]");
    bad = transform_arming_schedule(text, &plan);
    printf("schedule with \"08:00-12:00\" on Wednesday: %s\n", bad == 0 ? "parsed" : "refused");

    /* Detection regions use the same 0..REGION_COORD_MAX space. */
    printf("region (0,0 10000,0 10000,10000 0,10000): %s\n",
           is_valid_quadrangle(0, 0, REGION_COORD_MAX, 0, REGION_COORD_MAX, REGION_COORD_MAX, 0,
                               REGION_COORD_MAX)
               ? "valid"
               : "invalid");
    return good == 0 && bad == -1 ? 0 : 1;
}
