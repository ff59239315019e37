/*
 * ptzd: the reference pan/tilt service (see ptzd.h for the modules).
 *
 * Start-up, after the whole command line has been checked: the event loop,
 * the resolver and the connection manager; the axes; the bus message box,
 * watched by the loop, with the commands; the collector. SIGTERM and SIGINT
 * are written into a pipe the loop watches, so the end, too, runs on the
 * loop: every module stopped in reverse order, every watcher, timer,
 * connection and handler freed, then exit 0. The descriptors open after
 * the loop's set-up are listed at start and checked at the end: one still
 * open is named and makes the exit status 1.
 */
#define _XOPEN_SOURCE 700 /* SA_RESTART */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#include "ptzd.h"

static struct ptz_config g_cfg;
static rec_plan g_plan;
static int g_pipe[2] = {-1, -1};
static int g_pipe_watch = -1;
static int g_bus_watch = -1;
static fd_set g_fds_at_start;

/* The descriptors open now, into set; -1 when they cannot be listed. */
static int open_fds(fd_set *set) {
    FD_ZERO(set);
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        int fd = atoi(e->d_name);
        if (e->d_name[0] != '.' && fd != dirfd(d) && fd >= 0 && fd < FD_SETSIZE)
            FD_SET(fd, set);
    }
    closedir(d);
    return 0;
}

/* Names every descriptor opened since start-up; the count. */
static int fds_left_open(void) {
    fd_set now;
    if (open_fds(&now) != 0)
        return 0;
    int left = 0;
    for (int fd = 0; fd < FD_SETSIZE; ++fd) {
        if (!FD_ISSET(fd, &now) || FD_ISSET(fd, &g_fds_at_start))
            continue;
        char link[64], target[256];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        target[n > 0 ? n : 0] = 0;
        ptz_log(BASALT_LOG_ERR, "descriptor %d left open: %s", fd, target);
        left++;
    }
    return left;
}

static void on_signal(int sig) {
    int saved = errno;
    unsigned char b = (unsigned char)sig;
    if (write(g_pipe[1], &b, 1) < 0) {
        /* The pipe is full: a stop is already on its way. */
    }
    errno = saved;
}

static void on_bus(int fd) { msg_recv_handler(fd); }

/* Everything started, stopped in reverse order. */
static void stop_all(void) {
    report_stop();
    if (g_bus_watch >= 0)
        inet_del_socket(g_bus_watch);
    g_bus_watch = -1;
    commands_stop();
    ptz_log_to_bus(0);
    if (g_msg_box_handler) {
        dms_destroy_handler(g_msg_box_handler);
        g_msg_box_handler = NULL;
    }
    if (axes_moving())
        axes_stop();
    axes_close();
    if (g_pipe_watch >= 0)
        inet_del_socket(g_pipe_watch);
    g_pipe_watch = -1;
    for (int i = 0; i < 2; ++i) {
        if (g_pipe[i] >= 0)
            close(g_pipe[i]);
        g_pipe[i] = -1;
    }
}

static void on_stop_signal(int fd) {
    unsigned char sig = 0;
    if (read(fd, &sig, 1) != 1)
        return;
    ptz_log(BASALT_LOG_INFO, "signal %d: stopping", sig);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    stop_all();
    int left = fds_left_open();
    ptz_log(BASALT_LOG_INFO, "stopped%s", left ? ", descriptors left open" : "");
    ptz_log_uninstall();
    /* The loop never returns: the process ends here, on the loop. */
    exit(left ? PTZ_EXIT_FAILED : PTZ_EXIT_OK);
}

static int cloexec_nonblock(int fd) {
    int fl = fcntl(fd, F_GETFL);
    int fdfl = fcntl(fd, F_GETFD);
    return fl < 0 || fdfl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0 ||
                   fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) < 0
               ? -1
               : 0;
}

static int start_signals(void) {
    if (pipe(g_pipe) != 0 || cloexec_nonblock(g_pipe[0]) != 0 || cloexec_nonblock(g_pipe[1]) != 0) {
        ptz_log(BASALT_LOG_ERR, "signal pipe: %s", strerror(errno));
        return -1;
    }
    g_pipe_watch = inet_add_socket(g_pipe[0], on_stop_signal, NULL, NULL);
    if (g_pipe_watch < 0) {
        ptz_log(BASALT_LOG_ERR, "signal pipe: the loop does not watch it");
        return -1;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    /* A collector gone away must not end the process on a write. */
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

static int start_bus(void) {
    if (msg_box_init(g_cfg.id) != 0) {
        ptz_log(BASALT_LOG_ERR, "bus: endpoint %u cannot be opened (in use?)", g_cfg.id);
        return -1;
    }
    ptz_log_to_bus(1);
    if (commands_start(&g_cfg, g_cfg.schedule_path ? &g_plan : NULL) != 0)
        return -1;
    g_bus_watch = inet_add_socket(msg_get_fd(), on_bus, NULL, NULL);
    if (g_bus_watch < 0) {
        ptz_log(BASALT_LOG_ERR, "bus: the loop does not watch its socket");
        return -1;
    }
    ptz_log(BASALT_LOG_INFO, "bus: endpoint %u, commands %d..%d", g_cfg.id, PTZ_MID_MOVE_TO, PTZ_MID_STATUS);
    return 0;
}

static int start_all(void) {
    if (inet_init() != 0)
        return -1;
    if (open_fds(&g_fds_at_start) != 0)
        ptz_log(BASALT_LOG_WARNING, "/proc/self/fd cannot be read: descriptors are not checked at the end");
    dns_list_init();
    tcp_connection_list_init();
    if (start_signals() != 0 || axes_open(g_cfg.sim) != 0 || axes_watch(report_move_done) != 0 ||
        start_bus() != 0 || report_start(&g_cfg) != 0)
        return -1;
    return 0;
}

int main(int argc, char **argv) {
    int rc = ptz_parse_options(argc, argv, &g_cfg);
    if (rc >= 0)
        return rc;
    if (g_cfg.schedule_path) {
        /* A usage error is one line: the parser's own complaints stay out. */
        basalt_set_log_handler(basalt_log_discard, NULL);
        char err[256];
        rc = ptz_schedule_load(g_cfg.schedule_path, &g_plan, err, sizeof err);
        basalt_set_log_handler(NULL, NULL);
        if (rc != 0) {
            fprintf(stderr, "ptzd: --schedule: %s (see ptzd --help)\n", err);
            return PTZ_EXIT_USAGE;
        }
    }
    ptz_log_install();
    if (start_all() != 0) {
        stop_all();
        ptz_log_uninstall();
        return PTZ_EXIT_FAILED;
    }
    ptz_log(BASALT_LOG_INFO, "ptzd %s running", BASALT_VERSION_STRING);
    inet_start_loop();
    return PTZ_EXIT_FAILED;
}
