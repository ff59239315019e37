/*
 * The message bus: two endpoints of one process on the event loop.
 *
 *  - the message box (endpoint 2001), the process-wide endpoint with the
 *    msg_ functions, as a camera service uses it;
 *  - a monitor (endpoint 5000, the log collector's id) made with
 *    dms_create_handler, subscribing to a status message and to the remote
 *    log records.
 *
 * The box discovers the monitor's subscriptions from its advertisement,
 * then sends a status message by id (to every subscriber), a command to
 * endpoint 5000 directly, and a remote log record. The monitor prints what
 * it receives and who sent it; the program exits 0 once all three came.
 * The same works across processes: only the endpoint ids must be unique on
 * the device.
 *
 * Build: cc -std=c99 bus_endpoints.c $(pkg-config --cflags --libs libdms)
 */
#define _POSIX_C_SOURCE 200809L
#include <basalt.h>
#include <dms.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum {
    kBoxId = 2001,
    kMidStatus = 4001,  /* by id: to whoever subscribes */
    kMidCommand = 4002, /* by endpoint: to endpoint 5000 */
    kLogLevel = 2,      /* log record levels run 0..2 */
    kLogCode = 42,      /* the application's own code, carried unchanged */
    kPollMs = 10,
    kGiveUpMs = 5000
};

static struct {
    dms_handler *monitor;
    int box_watch, monitor_watch, poll_timer;
    int polls;
    int sent;
    int done;
    int received; /* bit per message: 1 status, 2 command, 4 log */
} app;

/* The bus's receive functions return int; watcher callbacks return void. */
static void on_box_readable(int fd) { msg_recv_handler(fd); }
static void on_monitor_readable(int fd) {
    (void)fd;
    while (dms_receive(app.monitor) == 0) {
    }
}

static void shut_down(void *arg) {
    (void)arg;
    /* Outside the handler's own callbacks: stop watching, then destroy
     * (which announces the leave to the other endpoints). */
    inet_del_timer(app.poll_timer);
    inet_del_socket(app.monitor_watch);
    inet_del_socket(app.box_watch);
    dms_destroy_handler(app.monitor);
    printf("bus_endpoints: done\n");
    fflush(stdout);
    exit(0);
}

static void got(int what) {
    app.received |= what;
    if (app.received == 7 && !app.done) {
        app.done = 1;
        inet_add_high_precision_timer(shut_down, NULL, 1, INET_TIMER_ONESHOT);
    }
}

/* The header's source endpoint id; the callback's sender argument is the
 * socket's port, which for log records is another one. */
static uint32_t source_of(dms_handler *h, void *payload) {
    uint32_t src = 0;
    dms_message_source(h, payload, &src);
    return src;
}

static int on_status(dms_handler *h, void *payload, uint32_t len, uint32_t sender) {
    (void)sender;
    printf("monitor: status from endpoint %u: %.*s\n", (unsigned)source_of(h, payload), (int)len,
           (const char *)payload);
    got(1);
    return 0;
}

static int on_command(dms_handler *h, void *payload, uint32_t len, uint32_t sender) {
    (void)sender;
    printf("monitor: command to me from endpoint %u: %.*s\n", (unsigned)source_of(h, payload),
           (int)len, (const char *)payload);
    got(2);
    return 0;
}

static int on_log(dms_handler *h, void *payload, uint32_t len, uint32_t sender) {
    dms_log_record rec;
    (void)sender;
    if (len != sizeof rec)
        return 0;
    memcpy(&rec, payload, sizeof rec); /* the payload may be unaligned */
    printf("monitor: log record from endpoint %u: level %u module %s code %u: %s\n",
           (unsigned)source_of(h, payload), (unsigned)rec.level, rec.module, (unsigned)rec.code,
           rec.text);
    got(4);
    return 0;
}

/* Waits for discovery, then sends once. */
static void on_poll(void *arg) {
    static const char status[] = "pan 30.0 tilt -5.0";
    static const char command[] = "goto preset 2";
    (void)arg;
    if (++app.polls * kPollMs > kGiveUpMs) {
        printf("bus_endpoints: nothing discovered or received in time\n");
        exit(1);
    }
    if (app.sent)
        return;
    /* The box knows the monitor once its advertisement has been received. */
    if (dms_subscriber_count(g_msg_box_handler, kMidStatus) < 1 ||
        dms_subscriber_count(g_msg_box_handler, DMS_MID_PUSH_LOG) < 1)
        return;
    printf("box: discovered a subscriber of %d and of the log records\n", kMidStatus);
    app.sent = 1;
    if (msg_send(kMidStatus, status, sizeof status - 1) != 0 ||
        msg_sendto(kMidCommand, command, sizeof command - 1, DMS_LOG_COLLECTOR_ID) != 0 ||
        msg_push_log(kLogLevel, "ptz", kLogCode, "moved to preset %d", 2) != 0)
        printf("box: a send failed\n");
}

int main(void) {
    inet_init();
    /* The box first, then the monitor: the monitor's advertisement (sent at
     * creation and again at each attach) reaches the box. Either order
     * works: each endpoint also probes for the others when it opens. */
    if (msg_box_init(kBoxId) != 0) {
        fprintf(stderr, "bus_endpoints: no bus (endpoint %d taken?)\n", kBoxId);
        return 1;
    }
    app.monitor = dms_create_handler(DMS_LOG_COLLECTOR_ID);
    if (!app.monitor || dms_attach_event(app.monitor, kMidStatus, on_status) != 0 ||
        dms_attach_event(app.monitor, kMidCommand, on_command) != 0 ||
        dms_attach_event(app.monitor, DMS_MID_PUSH_LOG, on_log) != 0) {
        fprintf(stderr, "bus_endpoints: the monitor endpoint did not open\n");
        return 1;
    }
    printf("box: endpoint %d, monitor: endpoint %d\n", dms_get_uid(g_msg_box_handler),
           dms_get_uid(app.monitor));
    app.box_watch = inet_add_socket(msg_get_fd(), on_box_readable, NULL, NULL);
    app.monitor_watch = inet_add_socket(dms_get_sockfd(app.monitor), on_monitor_readable, NULL, NULL);
    app.poll_timer = inet_add_high_precision_timer(on_poll, NULL, kPollMs, INET_TIMER_PERIODIC);
    if (app.box_watch < 0 || app.monitor_watch < 0 || app.poll_timer < 0)
        return 1;
    inet_start_loop(); /* never returns */
    return 1;
}
