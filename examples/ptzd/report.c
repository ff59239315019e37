/*
 * The collector: one TLS connection through the connection manager (the
 * collector's name resolved by the resolver, its certificate checked
 * against the CA file and the name), carrying one text line per finished
 * move and a heartbeat. After on_error the connection is stopped and
 * started again after a back-off that doubles from BACKOFF_FIRST_S to
 * BACKOFF_MAX_S and starts over once connected. Move lines made while
 * there is no connection are counted, not queued (the next heartbeat tells
 * the position anyway), and heartbeats are sent only while connected.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "ptzd.h"

#define BACKOFF_FIRST_S 1u
#define BACKOFF_MAX_S 30u

static const struct ptz_config *g_cfg;
static tcp_connection *g_conn;
static int g_connected;
static unsigned g_backoff_s = BACKOFF_FIRST_S;
static int g_retry_id = -1;
static int g_heartbeat_id = -1;
static unsigned g_dropped;

static int dns_servers(uint32_t *first, uint32_t *second, uint32_t *third) {
    *first = g_cfg->dns[0];
    *second = g_cfg->dns[1];
    *third = g_cfg->dns[2];
    return 0;
}

static void send_line(const char *line) {
    if (!g_connected) {
        g_dropped++;
        return;
    }
    int len = (int)strlen(line);
    if (tcp_send_data(g_conn, line, len) != len) {
        g_dropped++;
        ptz_log(BASALT_LOG_WARNING, "collector: a line did not go out (the collector reads slowly)");
    }
}

void report_line(const char *fmt, ...) {
    if (!g_conn)
        return;
    char line[PTZ_TEXT_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    strcat(line, "\n");
    send_line(line);
}

void report_move_done(void) {
    char where[96];
    axes_describe(where, sizeof where, 0);
    ptz_log(BASALT_LOG_INFO, "move done at %s", where);
    report_line("move %s", where);
}

static void heartbeat(void *arg) {
    (void)arg;
    if (!g_connected)
        return;
    char where[96];
    axes_describe(where, sizeof where, 0);
    report_line("heartbeat %s %s", where, axes_moving() ? "moving" : "idle");
}

static void retry(void *arg) {
    (void)arg;
    g_retry_id = -1;
    tcp_connection_start(g_conn);
}

static void on_connected(tcp_connection *c) {
    (void)c;
    g_connected = 1;
    g_backoff_s = BACKOFF_FIRST_S;
    ptz_log(BASALT_LOG_INFO, "collector %s:%u: connected", g_cfg->collector, g_cfg->port);
    if (g_dropped)
        report_line("hello ptzd %u (%u move lines lost while away)", g_cfg->id, g_dropped);
    else
        report_line("hello ptzd %u", g_cfg->id);
    g_dropped = 0;
}

static void on_readable(tcp_connection *c) {
    char buf[512];
    /* The collector has nothing to say: what it sends is dropped. One read
     * a call: the loop calls again while more waits. */
    tcp_recv_data(c, buf, sizeof buf);
}

static void on_error(tcp_connection *c) {
    g_connected = 0;
    ptz_log(BASALT_LOG_WARNING, "collector %s:%u: %s (%d); again in %u s", g_cfg->collector, g_cfg->port,
            tether_strerror(c->err_code), c->err_code, g_backoff_s);
    tcp_connection_stop(c);
    g_retry_id = inet_add_timer(retry, NULL, g_backoff_s, INET_TIMER_ONESHOT);
    if (g_retry_id < 0)
        ptz_log(BASALT_LOG_ERR, "collector: no timer for the next attempt");
    g_backoff_s = g_backoff_s * 2 > BACKOFF_MAX_S ? BACKOFF_MAX_S : g_backoff_s * 2;
}

int report_start(const struct ptz_config *cfg) {
    g_cfg = cfg;
    if (!cfg->collector)
        return 0;
    register_get_dns_server_handle(dns_servers);
    g_conn = tcp_connection_new(cfg->collector, cfg->port, 1, cfg->ca, on_connected, on_readable, on_error, NULL);
    if (!g_conn) {
        ptz_log(BASALT_LOG_ERR, "collector %s: no connection record", cfg->collector);
        return -1;
    }
    g_heartbeat_id = inet_add_timer(heartbeat, NULL, cfg->heartbeat_s, INET_TIMER_PERIODIC);
    if (g_heartbeat_id < 0) {
        ptz_log(BASALT_LOG_ERR, "collector: no heartbeat timer");
        return -1;
    }
    tcp_connection_start(g_conn);
    return 0;
}

void report_stop(void) {
    if (g_heartbeat_id >= 0)
        inet_del_timer(g_heartbeat_id);
    if (g_retry_id >= 0)
        inet_del_timer(g_retry_id);
    g_heartbeat_id = g_retry_id = -1;
    tcp_connection_free(g_conn);
    g_conn = NULL;
    g_connected = 0;
    register_get_dns_server_handle(NULL);
}
