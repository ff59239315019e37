/*
 * An application of the installed SDK using all three libraries: a TLS
 * client context, a bus message built and checked, and a timer on the event
 * loop that ends the program. It prints the versions it was compiled against
 * and runs with, and the ioctl record size of gimbal.h, so the install check
 * can compare them with the packaging. Valid C99 and C++17 (consumer.cpp).
 */
#include <basalt.h>
#include <dms.h>
#include <gimbal.h>
#include <tether.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kTimerMs = 10, kWatchdogS = 10, kPayloadLen = 4 };

static int fail(const char *what) {
    fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

static int check_tls(void) {
    SSLCtx *ctx = SSLCtxNew(SSLClientMethod());
    if (!ctx)
        return fail("no TLS client context");
    SSLCtxFree(ctx);
    return 0;
}

static int check_dms(void) {
    uint32_t buf[(DMS_MSG_LEN(kPayloadLen) + 3) / 4];
    char *msg = (char *)buf;
    memset(buf, 0, sizeof buf);
    if (dms_msg_build_header(msg, 1000, 2000, 0x1234, kPayloadLen) != 0)
        return fail("dms header not built");
    memcpy(msg + DMS_HDR_LEN, "ping", kPayloadLen);
    if (dms_msg_set_crc(msg) != 0 || dms_msg_sanity_check(msg, DMS_MSG_LEN(kPayloadLen)) != 0)
        return fail("dms message does not check");
    msg[DMS_HDR_LEN] ^= 1;
    if (dms_msg_sanity_check(msg, DMS_MSG_LEN(kPayloadLen)) != DMS_ERR_CRC)
        return fail("corrupted dms message passes");
    return 0;
}

static int check_versions(void) {
    printf("basalt %s %s\n", BASALT_VERSION_STRING, basalt_version());
    printf("tether %s %s\n", TETHER_VERSION_STRING, tether_version());
    printf("dms %s %s\n", DMS_VERSION_STRING, dms_version());
    printf("gimbal record %d\n", (int)sizeof(struct motor_status));
    if (strcmp(BASALT_VERSION_STRING, basalt_version()) != 0 ||
        strcmp(TETHER_VERSION_STRING, tether_version()) != 0 ||
        strcmp(DMS_VERSION_STRING, dms_version()) != 0)
        return fail("compiled and run-time versions differ");
    return 0;
}

static void on_timer(void *arg) {
    (void)arg;
    printf("timer fired\n");
    fflush(stdout);
    exit(0);
}

int main(void) {
    if (check_versions() || check_tls() || check_dms())
        return 1;
    if (inet_init() != 0 || inet_add_high_precision_timer(on_timer, NULL, kTimerMs, INET_TIMER_ONESHOT) < 0)
        return fail("no timer on the loop");
    /* The loop never returns: the timer ends the program, or the alarm does. */
    alarm(kWatchdogS);
    inet_start_loop();
    return 1;
}
