/*
 * Logging: every line, ptzd's own and the libraries' (through the log
 * hook), goes to standard error and, while the bus is up, to the bus's log
 * collector (msg_push_log, endpoint DMS_LOG_COLLECTOR_ID).
 *
 * ptzd's own lines are delivered at once. The libraries hold theirs back
 * while they hold a lock and hand them to the hook afterwards, so the hook
 * may call into the bus.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "ptzd.h"

#define PTZ_LOG_MODULE "ptzd"

static int g_to_bus;

static void deliver(int level, const char *line) {
    size_t len = strlen(line);
    while (len && line[len - 1] == '\n')
        len--;
    fprintf(stderr, "ptzd: %.*s\n", (int)len, line);
    if (g_to_bus)
        msg_push_log((uint32_t)level, PTZ_LOG_MODULE, 0, "%.*s", (int)len, line);
}

static void hook(int level, const char *line, void *ctx) {
    (void)ctx;
    deliver(level, line);
}

void ptz_log(int level, const char *fmt, ...) {
    char line[BASALT_LOG_LINE_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    deliver(level, line);
}

void ptz_log_install(void) { basalt_set_log_handler(hook, NULL); }

void ptz_log_to_bus(int on) { g_to_bus = on; }

void ptz_log_uninstall(void) {
    g_to_bus = 0;
    basalt_set_log_handler(NULL, NULL);
}
