/*
 * The weekly arming schedule file: seven lines, Monday to Sunday, each the
 * day's text as the schedule parser takes it (["0800-1200","1330-1800"], or
 * an empty line for a day without sections). Lines starting with '#' are
 * comments.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ptzd.h"

/* Room for one line of a day slot, its newline and a byte that shows a
 * line too long. */
#define LINE_BUF (ARMING_DAY_SLOT + 2)

static const char *const kDays[ARMING_DAYS] = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                               "Friday", "Saturday", "Sunday"};

/* The next day line into slot; 1, 0 at the end, -1 for a line too long. */
static int read_day(FILE *f, char *slot, int *lineno) {
    char line[LINE_BUF];
    while (fgets(line, sizeof line, f)) {
        ++*lineno;
        size_t len = strcspn(line, "\n");
        if (line[len] != '\n' && !feof(f))
            return -1;
        line[len] = 0;
        if (line[0] == '#')
            continue;
        if (len >= ARMING_DAY_SLOT)
            return -1;
        memcpy(slot, line, len + 1);
        return 1;
    }
    return 0;
}

int ptz_schedule_load(const char *path, rec_plan *plan, char *err, size_t err_len) {
    FILE *f = fopen(path, "r");
    if (!f) {
        snprintf(err, err_len, "cannot read %s: %s", path, strerror(errno));
        return -1;
    }
    char *text = calloc(ARMING_DAYS, ARMING_DAY_SLOT);
    int rc = text ? 0 : -1;
    int lineno = 0;
    if (!text)
        snprintf(err, err_len, "no memory");
    for (int d = 0; rc == 0 && d < ARMING_DAYS; ++d) {
        int r = read_day(f, text + d * ARMING_DAY_SLOT, &lineno);
        if (r < 0)
            snprintf(err, err_len, "%s:%d: a day is at most %d characters", path, lineno,
                     ARMING_DAY_SLOT - 1);
        else if (r == 0)
            snprintf(err, err_len, "%s: %s is missing (one line a day, Monday first)", path, kDays[d]);
        rc = r > 0 ? 0 : -1;
    }
    char extra[LINE_BUF];
    if (rc == 0 && read_day(f, extra, &lineno) != 0) {
        snprintf(err, err_len, "%s:%d: more than seven days", path, lineno);
        rc = -1;
    }
    if (rc == 0 && transform_arming_schedule(text, plan) != 0) {
        snprintf(err, err_len, "%s: not a schedule (items are \"HHMM-HHMM\")", path);
        rc = -1;
    }
    free(text);
    fclose(f);
    return rc;
}
