/*
 * ptzd: the reference pan/tilt service. One process, one event loop:
 *
 *   bus commands --> command.c --> axis.c (ioctls, polled on a loop timer)
 *                                     |
 *   collector <-- report.c <----------+ (finished moves, heartbeat)
 *
 * Everything runs on the loop thread, so the modules share their state
 * without locks. Each module's stop function undoes its start, and main
 * stops them in the reverse order of starting them.
 */
#ifndef PTZD_H
#define PTZD_H

#include <stdint.h>

#include <basalt.h>
#include <dms.h>
#include <gimbal.h>
#include <tether.h>

/* Command mids. The answer goes back to the sender's endpoint with the
 * command's mid + PTZ_ANSWER_OFFSET; payloads are text (see ptzd.1). */
#define PTZ_MID_MOVE_TO 4601 /* "PAN TILT [patrol]": degrees, '-' keeps an axis */
#define PTZ_MID_MOVE_BY 4602 /* "DPAN DTILT [patrol]": degrees from here */
#define PTZ_MID_PRESET 4603  /* "N [patrol]": go to preset N */
#define PTZ_MID_STOP 4604    /* "": stop both axes */
#define PTZ_MID_STATUS 4605  /* "": positions and motion */
#define PTZ_ANSWER_OFFSET 100
/* Longest command or answer text, NUL included. */
#define PTZ_TEXT_MAX 160

#define PTZ_DEFAULT_ID 4600u
#define PTZ_DEFAULT_PORT 7100u
#define PTZ_DEFAULT_HEARTBEAT_S 30u
#define PTZ_PRESETS 16
#define PTZ_DNS_SERVERS 3

enum { AXIS_PAN, AXIS_TILT, AXIS_COUNT };

struct ptz_preset {
    int set;
    double pan, tilt;
};

/* The command line, checked whole before anything starts. */
struct ptz_config {
    uint32_t id;               /* bus endpoint */
    const char *collector;     /* host name or address; null: no reports */
    uint32_t port;
    const char *ca;            /* PEM CA of the collector's certificate */
    uint32_t dns[PTZ_DNS_SERVERS]; /* network order; 0 = none */
    const char *schedule_path; /* null: patrol moves are refused */
    struct ptz_preset presets[PTZ_PRESETS + 1]; /* 1..PTZ_PRESETS */
    unsigned heartbeat_s;
    int sim;
};

/* options.c: -1 to go on, else the exit status (help, version, usage). */
int ptz_parse_options(int argc, char **argv, struct ptz_config *cfg);
#define PTZ_EXIT_OK 0
#define PTZ_EXIT_FAILED 1
#define PTZ_EXIT_USAGE 2

/* log.c: lines to standard error and, once the bus is up, to the bus's log
 * collector; the libraries' lines take the same way through the log hook. */
void ptz_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void ptz_log_install(void);
void ptz_log_to_bus(int on);
void ptz_log_uninstall(void);

/* schedule.c: the weekly arming schedule file (seven day lines). 0, or -1
 * with the reason in err. */
int ptz_schedule_load(const char *path, rec_plan *plan, char *err, size_t err_len);

/* axis.c: both axes, by device or simulated module. */
int axes_open(int sim);
void axes_close(void);
/* A status poll on the loop; on_rest runs when every axis that was sent
 * moving has come to rest. */
int axes_watch(void (*on_rest)(void));
/* Steps for an absolute angle; -1 with the reason in err when the angle
 * lies outside the axis's user range. */
int axis_steps_at(int axis, double deg, int16_t *steps, char *err, size_t err_len);
/* The position a move by deg degrees from here ends at (the driver clamps
 * it to the user range the same way); 0 or -errno. */
int axis_steps_by(int axis, double deg, int16_t *steps);
double axis_deg(int axis, int steps);
const char *axis_name(int axis);
/* 0 or -errno. */
int axis_move(int axis, int16_t steps);
int axes_stop(void);
int axis_status(int axis, struct motor_status *st);
/* "pan 10.0 tilt 5.0": where both axes are now. */
void axes_describe(char *buf, size_t len, int with_steps);
int axes_moving(void);

/* command.c: the commands on the bus message box. */
int commands_start(const struct ptz_config *cfg, const rec_plan *plan);
void commands_stop(void);

/* report.c: the collector connection. */
int report_start(const struct ptz_config *cfg);
void report_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void report_move_done(void);
void report_stop(void);

#endif /* PTZD_H */
