// Fuzzes the ioctl interface of a loaded simulated module. An input is a
// sequence of 20-byte entries: a 4-byte command selector and a 16-byte
// record. Selector byte 0 below 0xf0 picks one of the five commands (low
// bits) and byte 1 bit 0 makes the user copy fail; otherwise the four bytes
// are the raw command value. Every result must be one the interface
// documents, records from the driver must be zero-padded, and the axis must
// come to rest afterwards.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "gimbal.h"
#include "gimbal_host.h"

namespace {

const unsigned kCommands[] = {MOTOR_IOC_GET_INFO, MOTOR_IOC_GET_STATUS, MOTOR_IOC_SET_LIMIT, MOTOR_IOC_ACTION,
                              MOTOR_IOC_DUMP};

file *g_file;

void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "gimbal_ioctl_fuzz: %s\n", what);
        abort();
    }
}

void setup() {
    host_msleep_scale(2);
    const char *params =
        "CONFIG_X_MOTOR_MODEL=24BYJ48_64 CONFIG_X_MOTOR_GPIO_A=10 CONFIG_X_MOTOR_GPIO_B=11 "
        "CONFIG_X_MOTOR_GPIO_C=12 CONFIG_X_MOTOR_GPIO_D=13 CONFIG_X_MOTOR_DIRECTION=1 "
        "CONFIG_X_MOTOR_START_ANGLE=0 CONFIG_X_MOTOR_END_ANGLE=90 CONFIG_X_MOTOR_PHY_START_ANGLE=-5 "
        "CONFIG_X_MOTOR_PHY_END_ANGLE=95 CONFIG_X_MOTOR_CONSTRUCT_MASTER_TEETH=36 "
        "CONFIG_X_MOTOR_CONSTRUCT_SLAVE_TEETH=12 CONFIG_X_MOTOR_MAX_SPEED=900 CONFIG_Y_MOTOR_SUPPORT=0";
    check(host_module_load(params) == 0, "load");
    check(host_open("x-motor", O_RDONLY, &g_file) == 0, "open");
}

void settle() {
    motor_status st;
    for (int i = 0; i < 200000; ++i) {
        check(host_ioctl(g_file, MOTOR_IOC_GET_STATUS, &st) == 0, "status");
        if (!st.is_calibrating && !st.is_rotating)
            break;
        usleep(50);
    }
    check(!st.is_calibrating && !st.is_rotating, "axis never came to rest");
    check(host_wait_idle(20000) == 0, "never idle");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!g_file)
        setup();
    host_log_clear();
    for (size_t off = 0; off + 20 <= size && off < 20 * 64; off += 20) {
        const uint8_t *sel = data + off;
        unsigned cmd;
        bool fault = false;
        if (sel[0] < 0xf0) {
            cmd = kCommands[sel[0] % 5];
            fault = sel[1] & 1;
        } else {
            memcpy(&cmd, sel, 4);
        }
        unsigned char rec[16];
        memcpy(rec, data + off + 4, 16);
        if (fault)
            host_fault_inject("uaccess", 1);
        long r = host_ioctl(g_file, cmd, rec);
        host_fault_clear();
        check(r == 0 || r == -EFAULT || r == -EBUSY || r == -EINVAL || r == -ENOTTY || r == -515,
              "undocumented result");
        if (r == 0 && cmd == MOTOR_IOC_GET_INFO)
            check(!rec[13] && !rec[14] && !rec[15], "info padding");
        if (r == 0 && cmd == MOTOR_IOC_GET_STATUS) {
            for (int i = 7; i < 16; ++i)
                check(!rec[i], "status padding");
        }
    }
    settle();
    return 0;
}
