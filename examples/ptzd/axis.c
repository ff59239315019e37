/*
 * The two axes: pan on "x-motor", tilt on "y-motor". Each is opened
 * read-only, its geometry read once (MOTOR_IOC_GET_INFO), and moved with
 * MOTOR_IOC_ACTION without MOTOR_ACT_F_WAIT, so a move never holds the
 * loop: a loop timer polls MOTOR_IOC_GET_STATUS and reports when every axis
 * sent moving has come to rest.
 *
 * With --sim the module's own sources run in this process over the
 * kernel stand-in (built only where the project's build provides it); the
 * ioctls are the same.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "ptzd.h"

#ifdef PTZD_SIM
#include <gimbal_host.h>
/* The stand-in's code for an unknown ioctl, which the kernel shows as ENOTTY. */
#define PTZ_ENOIOCTLCMD 515
#endif

/* Status poll period: a move's end is reported at most this late. */
#define POLL_MS 100

struct axis {
    const char *name;
    const char *dev;
    int fd;
    void *sim; /* struct file * of the stand-in */
    struct motor_info info;
    int sent; /* a move was sent and has not been seen at rest */
};

static struct axis g_axes[AXIS_COUNT] = {
    {"pan", MOTOR_DEV_X, -1, NULL, {0}, 0},
    {"tilt", MOTOR_DEV_Y, -1, NULL, {0}, 0},
};
static int g_sim;
static int g_poll_id = -1;
static void (*g_on_rest)(void);

static void axis_range(int axis, double *lo, double *hi);

static int axis_ioctl(struct axis *a, unsigned cmd, void *arg) {
#ifdef PTZD_SIM
    if (g_sim) {
        long r = host_ioctl((struct file *)a->sim, cmd, arg);
        return r == -PTZ_ENOIOCTLCMD ? -ENOTTY : (int)r;
    }
#endif
    return ioctl(a->fd, cmd, arg) < 0 ? -errno : 0;
}

static int open_one(struct axis *a) {
#ifdef PTZD_SIM
    if (g_sim) {
        struct file *f = NULL;
        int r = host_open(a->dev, O_RDONLY, &f);
        a->sim = f;
        return r;
    }
#endif
    char path[32];
    snprintf(path, sizeof path, "/dev/%s", a->dev);
    a->fd = open(path, O_RDONLY | O_CLOEXEC);
    return a->fd < 0 ? -errno : 0;
}

static void close_one(struct axis *a) {
#ifdef PTZD_SIM
    if (a->sim)
        host_close((struct file *)a->sim);
    a->sim = NULL;
#endif
    if (a->fd >= 0)
        close(a->fd);
    a->fd = -1;
}

int axes_open(int sim) {
    g_sim = sim;
#ifdef PTZD_SIM
    if (sim) {
        int r = host_module_load(host_pan_tilt_params());
        if (r) {
            ptz_log(BASALT_LOG_ERR, "the simulated module did not load: %s", strerror(-r));
            return -1;
        }
    }
#endif
    for (int i = 0; i < AXIS_COUNT; ++i) {
        struct axis *a = &g_axes[i];
        int r = open_one(a);
        if (r == 0)
            r = axis_ioctl(a, MOTOR_IOC_GET_INFO, &a->info);
        if (r) {
            ptz_log(BASALT_LOG_ERR, "%s: /dev/%s: %s%s", a->name, a->dev, strerror(-r),
                    r == -ENOENT || r == -ENODEV || r == -ENXIO ? " (is the gimbal module loaded?)" : "");
            axes_close();
            return -1;
        }
        double lo, hi;
        axis_range(i, &lo, &hi);
        ptz_log(BASALT_LOG_INFO, "%s: %s, %.1f..%.1f degrees in %d steps", a->name, a->dev, lo, hi,
                a->info.max_steps);
    }
    return 0;
}

void axes_close(void) {
    if (g_poll_id >= 0)
        inet_del_timer(g_poll_id);
    g_poll_id = -1;
    for (int i = 0; i < AXIS_COUNT; ++i)
        close_one(&g_axes[i]);
#ifdef PTZD_SIM
    if (g_sim)
        host_module_unload();
    g_sim = 0;
#endif
}

const char *axis_name(int axis) { return g_axes[axis].name; }

/* Degrees per step from the geometry; the sign follows the forward sense. */
static double deg_per_step(const struct motor_info *in) {
    double d = in->max_steps ? (double)in->angle_range / in->max_steps : 0;
    return in->forward_direction == 1 ? d : -d;
}

double axis_deg(int axis, int steps) {
    const struct motor_info *in = &g_axes[axis].info;
    return in->step0_angle + steps * deg_per_step(in);
}

/* The user range in degrees, lower end first whichever way steps grow. */
static void axis_range(int axis, double *lo, double *hi) {
    double a = axis_deg(axis, 0), b = axis_deg(axis, g_axes[axis].info.max_steps);
    *lo = a < b ? a : b;
    *hi = a < b ? b : a;
}

static double steps_of(const struct motor_info *in, double deg) {
    double per = deg_per_step(in);
    return per ? round(deg / per) : 0;
}

int axis_steps_at(int axis, double deg, int16_t *steps, char *err, size_t err_len) {
    const struct motor_info *in = &g_axes[axis].info;
    double s = steps_of(in, deg - in->step0_angle);
    if (!(s >= 0 && s <= in->max_steps)) {
        double lo, hi;
        axis_range(axis, &lo, &hi);
        snprintf(err, err_len, "%s %.1f is out of %.1f..%.1f", g_axes[axis].name, deg, lo, hi);
        return -1;
    }
    *steps = (int16_t)s;
    return 0;
}

int axis_steps_by(int axis, double deg, int16_t *steps) {
    const struct motor_info *in = &g_axes[axis].info;
    struct motor_status st;
    int r = axis_status(axis, &st);
    if (r)
        return r;
    double s = st.steps + steps_of(in, deg);
    if (s > in->max_steps)
        s = in->max_steps;
    if (s < 0)
        s = 0;
    *steps = (int16_t)s;
    return 0;
}

int axis_move(int axis, int16_t steps) {
    struct axis *a = &g_axes[axis];
    struct motor_action act;
    memset(&act, 0, sizeof act);
    act.type = MOTOR_ACT_ABS_MOVE;
    act.speed = a->info.max_speed;
    act.steps_pos = steps;
    int r = axis_ioctl(a, MOTOR_IOC_ACTION, &act);
    if (r == 0)
        a->sent = 1;
    return r;
}

/*
 * MOTOR_ACT_STOP returns once the axis stands still: it waits in the
 * kernel for the deceleration ramp, a few tens of milliseconds at most,
 * which is the one wait ptzd makes on the loop.
 */
int axes_stop(void) {
    int rc = 0;
    for (int i = 0; i < AXIS_COUNT; ++i) {
        struct motor_action act;
        memset(&act, 0, sizeof act);
        act.type = MOTOR_ACT_STOP;
        int r = axis_ioctl(&g_axes[i], MOTOR_IOC_ACTION, &act);
        if (r && !rc)
            rc = r;
    }
    return rc;
}

int axis_status(int axis, struct motor_status *st) {
    memset(st, 0, sizeof *st);
    return axis_ioctl(&g_axes[axis], MOTOR_IOC_GET_STATUS, st);
}

int axes_moving(void) {
    for (int i = 0; i < AXIS_COUNT; ++i) {
        struct motor_status st;
        if (axis_status(i, &st) == 0 && (st.is_rotating || st.is_calibrating))
            return 1;
    }
    return 0;
}

void axes_describe(char *buf, size_t len, int with_steps) {
    struct motor_status st[AXIS_COUNT];
    for (int i = 0; i < AXIS_COUNT; ++i)
        axis_status(i, &st[i]);
    if (with_steps)
        snprintf(buf, len, "pan %.1f tilt %.1f steps %d %d", axis_deg(AXIS_PAN, st[0].steps),
                 axis_deg(AXIS_TILT, st[1].steps), st[0].steps, st[1].steps);
    else
        snprintf(buf, len, "pan %.1f tilt %.1f", axis_deg(AXIS_PAN, st[0].steps),
                 axis_deg(AXIS_TILT, st[1].steps));
}

static void poll_axes(void *arg) {
    (void)arg;
    int was_sent = 0, still = 0;
    for (int i = 0; i < AXIS_COUNT; ++i) {
        struct axis *a = &g_axes[i];
        if (!a->sent)
            continue;
        was_sent = 1;
        struct motor_status st;
        if (axis_status(i, &st) != 0 || st.is_rotating || st.is_calibrating)
            still = 1;
        else
            a->sent = 0;
    }
    if (was_sent && !still && g_on_rest)
        g_on_rest();
}

int axes_watch(void (*on_rest)(void)) {
    g_on_rest = on_rest;
    g_poll_id = inet_add_high_precision_timer(poll_axes, NULL, POLL_MS, INET_TIMER_PERIODIC);
    return g_poll_id < 0 ? -1 : 0;
}
