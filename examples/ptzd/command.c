/*
 * The pan/tilt commands on the bus. Each command is a message of its mid
 * with a text payload; the answer, also text, goes back to the sender's
 * endpoint with the mid PTZ_ANSWER_OFFSET higher: "ok ..." when done or
 * under way, "refused ..." when the arming schedule forbids it, "error ..."
 * when the command is wrong or a device failed. A command is checked whole
 * before any axis moves.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ptzd.h"

#define MAX_WORDS 4
/* Far beyond any axis's range; keeps the arithmetic to steps finite. */
#define DEGREES_MAX 1e6
#define TEXT_OF(x) #x
#define NUMBER_TEXT(x) TEXT_OF(x)

static const struct ptz_config *g_cfg;
static const rec_plan *g_plan;

struct words {
    char buf[PTZ_TEXT_MAX];
    char *w[MAX_WORDS];
    int n;
};

/* Splits the payload into at most MAX_WORDS words; 0, or -1 for more. */
static int split(const void *payload, uint32_t len, struct words *out) {
    if (len >= sizeof out->buf)
        return -1;
    memcpy(out->buf, payload, len);
    out->buf[len] = 0;
    out->n = 0;
    char *save = NULL;
    for (char *t = strtok_r(out->buf, " \t\n", &save); t; t = strtok_r(NULL, " \t\n", &save)) {
        if (out->n == MAX_WORDS)
            return -1;
        out->w[out->n++] = t;
    }
    return 0;
}

static void answer(uint32_t mid, uint32_t to, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
static void answer(uint32_t mid, uint32_t to, const char *fmt, ...) {
    char text[PTZ_TEXT_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    int r = msg_sendto(mid + PTZ_ANSWER_OFFSET, text, (uint32_t)strlen(text), to);
    if (r != 0)
        ptz_log(BASALT_LOG_WARNING, "answer to %u not sent: %s", to, dms_strerror(r));
}

/* The endpoint that sent the message being dispatched (the header's
 * source: the datagram's port is the same for commands, not for all). */
static uint32_t sender_of(dms_handler *h, void *payload, uint32_t port) {
    uint32_t src = port;
    dms_message_source(h, payload, &src);
    return src;
}

static int parse_degrees(const char *t, double *out) {
    char *end = NULL;
    errno = 0;
    double v = strtod(t, &end);
    if (errno || end == t || *end || v != v || v > DEGREES_MAX || v < -DEGREES_MAX)
        return -1;
    *out = v;
    return 0;
}

/* A trailing "patrol" word, and whether the schedule lets it move now:
 * 0 to go on, -1 when answered (refused). */
static int patrol_gate(uint32_t mid, uint32_t to, struct words *w, int args) {
    if (w->n <= args)
        return 0;
    if (w->n > args + 1 || strcmp(w->w[args], "patrol") != 0) {
        answer(mid, to, "error '%s': unexpected", w->w[args]);
        return -1;
    }
    if (!g_plan) {
        answer(mid, to, "refused patrol move: no arming schedule (--schedule)");
        return -1;
    }
    if (!check_arming_schedule(g_plan)) {
        ptz_log(BASALT_LOG_INFO, "patrol move from %u refused outside the arming schedule", to);
        answer(mid, to, "refused patrol move: outside the arming schedule");
        return -1;
    }
    return 0;
}

/* Sends both axes to their targets (keep[i]: leave axis i); answers. */
static void move_both(uint32_t mid, uint32_t to, const int16_t steps[AXIS_COUNT],
                      const int keep[AXIS_COUNT]) {
    for (int i = 0; i < AXIS_COUNT; ++i) {
        if (keep[i])
            continue;
        int r = axis_move(i, steps[i]);
        if (r) {
            ptz_log(BASALT_LOG_ERR, "%s: move to %d steps failed: %s", axis_name(i), steps[i], strerror(-r));
            answer(mid, to, "error %s: %s", axis_name(i), strerror(-r));
            return;
        }
    }
    struct motor_status st;
    double at[AXIS_COUNT];
    for (int i = 0; i < AXIS_COUNT; ++i)
        at[i] = keep[i] ? (axis_status(i, &st) == 0 ? axis_deg(i, st.steps) : 0) : axis_deg(i, steps[i]);
    ptz_log(BASALT_LOG_INFO, "moving to pan %.1f tilt %.1f for %u", at[0], at[1], to);
    answer(mid, to, "ok moving to pan %.1f tilt %.1f", at[0], at[1]);
}

/* A move command: how many words come before "patrol", the usage line,
 * and how its words become targets (0, or -1 when it has answered). */
struct move_command {
    uint32_t mid;
    int args;
    const char *usage;
    int (*plan)(uint32_t mid, uint32_t to, char *const *w, int16_t steps[AXIS_COUNT], int keep[AXIS_COUNT]);
};

static int plan_to(uint32_t mid, uint32_t to, char *const *w, int16_t steps[AXIS_COUNT], int keep[AXIS_COUNT]) {
    for (int i = 0; i < AXIS_COUNT; ++i) {
        double deg;
        char err[96];
        keep[i] = strcmp(w[i], "-") == 0;
        if (keep[i])
            continue;
        if (parse_degrees(w[i], &deg) != 0) {
            answer(mid, to, "error %s '%s': not a number of degrees", axis_name(i), w[i]);
            return -1;
        }
        if (axis_steps_at(i, deg, &steps[i], err, sizeof err) != 0) {
            answer(mid, to, "error %s", err);
            return -1;
        }
    }
    return 0;
}

static int plan_by(uint32_t mid, uint32_t to, char *const *w, int16_t steps[AXIS_COUNT], int keep[AXIS_COUNT]) {
    for (int i = 0; i < AXIS_COUNT; ++i) {
        double deg;
        keep[i] = 0;
        if (parse_degrees(w[i], &deg) != 0) {
            answer(mid, to, "error %s '%s': not a number of degrees", axis_name(i), w[i]);
            return -1;
        }
        int r = axis_steps_by(i, deg, &steps[i]);
        if (r) {
            answer(mid, to, "error %s: %s", axis_name(i), strerror(-r));
            return -1;
        }
    }
    return 0;
}

static int plan_preset(uint32_t mid, uint32_t to, char *const *w, int16_t steps[AXIS_COUNT], int keep[AXIS_COUNT]) {
    char *end = NULL;
    long n = strtol(w[0], &end, 10);
    if (*end || end == w[0] || n < 1 || n > PTZ_PRESETS || !g_cfg->presets[n].set) {
        answer(mid, to, "error preset '%s' is not set (--preset N=PAN,TILT)", w[0]);
        return -1;
    }
    const struct ptz_preset *p = &g_cfg->presets[n];
    char err[96];
    keep[AXIS_PAN] = keep[AXIS_TILT] = 0;
    if (axis_steps_at(AXIS_PAN, p->pan, &steps[AXIS_PAN], err, sizeof err) != 0 ||
        axis_steps_at(AXIS_TILT, p->tilt, &steps[AXIS_TILT], err, sizeof err) != 0) {
        answer(mid, to, "error preset %ld: %s", n, err);
        return -1;
    }
    return 0;
}

static const struct move_command kMoveTo = {PTZ_MID_MOVE_TO, 2, "PAN TILT [patrol] (degrees, '-' keeps an axis)",
                                            plan_to};
static const struct move_command kMoveBy = {PTZ_MID_MOVE_BY, 2, "DPAN DTILT [patrol] (degrees from here)", plan_by};
static const struct move_command kPreset = {PTZ_MID_PRESET, 1, "N [patrol] (a preset 1.." NUMBER_TEXT(PTZ_PRESETS) ")", plan_preset};

/* Words, targets, the schedule, then the move: checked whole first. */
static int run_move(const struct move_command *c, dms_handler *h, void *payload, uint32_t len, uint32_t port) {
    uint32_t to = sender_of(h, payload, port);
    struct words w;
    int16_t steps[AXIS_COUNT];
    int keep[AXIS_COUNT];
    if (split(payload, len, &w) != 0 || w.n < c->args)
        answer(c->mid, to, "error usage: %s", c->usage);
    else if (c->plan(c->mid, to, w.w, steps, keep) == 0 && patrol_gate(c->mid, to, &w, c->args) == 0)
        move_both(c->mid, to, steps, keep);
    return 0;
}

static int on_move_to(dms_handler *h, void *payload, uint32_t len, uint32_t port) {
    return run_move(&kMoveTo, h, payload, len, port);
}

static int on_move_by(dms_handler *h, void *payload, uint32_t len, uint32_t port) {
    return run_move(&kMoveBy, h, payload, len, port);
}

static int on_preset(dms_handler *h, void *payload, uint32_t len, uint32_t port) {
    return run_move(&kPreset, h, payload, len, port);
}

static int on_stop(dms_handler *h, void *payload, uint32_t len, uint32_t port) {
    (void)len;
    uint32_t to = sender_of(h, payload, port);
    int r = axes_stop();
    char where[96];
    axes_describe(where, sizeof where, 1);
    if (r)
        answer(PTZ_MID_STOP, to, "error stop: %s", strerror(-r));
    else
        answer(PTZ_MID_STOP, to, "ok stopped at %s", where);
    return 0;
}

static int on_status(dms_handler *h, void *payload, uint32_t len, uint32_t port) {
    (void)len;
    uint32_t to = sender_of(h, payload, port);
    char where[96];
    axes_describe(where, sizeof where, 1);
    answer(PTZ_MID_STATUS, to, "ok %s %s", where, axes_moving() ? "moving" : "idle");
    return 0;
}

struct command {
    uint32_t mid;
    dms_event_cb cb;
};

static const struct command kCommands[] = {
    {PTZ_MID_MOVE_TO, on_move_to}, {PTZ_MID_MOVE_BY, on_move_by}, {PTZ_MID_PRESET, on_preset},
    {PTZ_MID_STOP, on_stop},       {PTZ_MID_STATUS, on_status},
};
#define COMMAND_COUNT (sizeof kCommands / sizeof kCommands[0])

int commands_start(const struct ptz_config *cfg, const rec_plan *plan) {
    g_cfg = cfg;
    g_plan = plan;
    for (size_t i = 0; i < COMMAND_COUNT; ++i) {
        int r = msg_attach_handler(kCommands[i].mid, kCommands[i].cb);
        if (r != 0) {
            ptz_log(BASALT_LOG_ERR, "bus: mid %u not attached: %s", kCommands[i].mid, dms_strerror(r));
            return -1;
        }
    }
    return 0;
}

void commands_stop(void) {
    for (size_t i = 0; i < COMMAND_COUNT; ++i)
        msg_detach_handler(kCommands[i].mid, kCommands[i].cb);
}
