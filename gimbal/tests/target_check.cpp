// Prints what the module computes for a fixed set of inputs: conversions
// (including configurations whose products wrap in 32 bits), the info
// record, a ramped move's step times on the virtual clock, a calibration
// and the dump. Built for the host and for ARMv7 (scripts/test.d), whose
// outputs must be identical: the module's arithmetic may not depend on the
// width of long or pointers.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "gimbal.h"
#include "gimbal_host.h"
#include "probe.h"

// Loads the host's example axis plus the extreme second axis below, then runs one fixed sequence
// whose printed text is the result to compare. Conversions and info records come before any
// motion; a traced move on x follows, then a sweep on both axes, and the status records and dump
// show what these left behind. A failed load or open ends the run early with 1.
static const char *kWrapAxis =
    " CONFIG_Y_MOTOR_SUPPORT=1 CONFIG_Y_MOTOR_MODEL=35BYJ46_22P3 CONFIG_Y_MOTOR_GPIO_A=20 "
    "CONFIG_Y_MOTOR_GPIO_B=21 CONFIG_Y_MOTOR_GPIO_C=22 CONFIG_Y_MOTOR_GPIO_D=23 CONFIG_Y_MOTOR_DIRECTION=-1 "
    "CONFIG_Y_MOTOR_FORWARD_DIRECTION=0 CONFIG_Y_MOTOR_START_ANGLE=0 CONFIG_Y_MOTOR_END_ANGLE=30 "
    "CONFIG_Y_MOTOR_PHY_START_ANGLE=-1 CONFIG_Y_MOTOR_PHY_END_ANGLE=31 CONFIG_Y_MOTOR_CONSTRUCT_MASTER_TEETH=1 "
    "CONFIG_Y_MOTOR_CONSTRUCT_SLAVE_TEETH=60000 CONFIG_Y_MOTOR_MAX_SPEED=65535";

static void record(file *f, unsigned cmd) {
    unsigned char rec[16];
    // Bytes the driver leaves unwritten print as a5, so differences in record size or padding show
    // up too.
    memset(rec, 0xa5, sizeof rec);
    printf("ioctl %08x -> %ld:", cmd, host_ioctl(f, cmd, rec));
    for (unsigned char b : rec)
        printf(" %02x", b);
    printf("\n");
}

int main() {
    host_msleep_scale(20);
    // kWrapAxis starts with a space, which keeps its first parameter apart from the last example
    // one.
    std::string params = std::string(host_example_params()) + kWrapAxis;
    if (host_module_load(params.c_str()) != 0)
        return 1;
    printf("size info %zu status %zu limit %zu action %zu\n", sizeof(motor_info), sizeof(motor_status),
           sizeof(motor_limit), sizeof(motor_action));
    for (int axis = 0; axis < 2; ++axis) {
        // The outer values are the limits of a signed 16-bit angle; -1 and 30 are y's physical
        // start and its travel end.
        for (int a : {-32768, -400, -1, 0, 1, 10, 30, 350, 1000, 32767})
            printf("axis %d steps(%d) = %d\n", axis, a, probe_angle_to_steps(axis, a));
        for (int s : {-32768, -1, 0, 1, 29, 100, 300, 32767})
            printf("axis %d freq(%d) = %d\n", axis, s, probe_speed_to_freq(axis, s));
    }
    file *x = nullptr, *y = nullptr;
    if (host_open("x-motor", O_RDONLY, &x) || host_open("y-motor", O_RDONLY, &y))
        return 1;
    record(x, MOTOR_IOC_GET_INFO);
    record(y, MOTOR_IOC_GET_INFO);

    host_gpio_trace(1);
    // Event times are printed relative to this, so the clock's value after loading does not
    // matter.
    int64_t t0 = host_time_now_ns();
    motor_action a{};
    a.type = MOTOR_ACT_ABS_MOVE;
    a.flags = MOTOR_ACT_F_WAIT;
    a.speed = 600;
    a.steps_pos = 1000;
    printf("move %ld\n", host_ioctl(x, MOTOR_IOC_ACTION, &a));
    // The trace is read only once idle, so its length should not change between the two calls
    // below.
    host_wait_idle(60000);
    std::vector<host_gpio_event> ev(host_gpio_trace_get(nullptr, 0));
    ev.resize(host_gpio_trace_get(ev.data(), ev.size()));
    int64_t sum = 0;
    for (auto &e : ev)
        sum += (e.t_ns - t0) * (e.gpio + 1) * (e.value + 1);
    printf("trace %zu writes, last at %lld ns, weighted sum %lld\n", ev.size(),
           static_cast<long long>(ev.back().t_ns - t0), static_cast<long long>(sum));
    record(x, MOTOR_IOC_GET_STATUS);

    // Flags and speed are not set again after the move.
    a.type = MOTOR_ACT_CALIB_SWEEP;
    a.steps_pos = 1;
    printf("sweep x %ld y %ld\n", host_ioctl(x, MOTOR_IOC_ACTION, &a), host_ioctl(y, MOTOR_IOC_ACTION, &a));
    host_wait_idle(60000);
    record(x, MOTOR_IOC_GET_STATUS);
    record(y, MOTOR_IOC_GET_STATUS);

    // Drops earlier messages so that only the dumps' lines are printed.
    host_log_clear();
    host_ioctl(x, MOTOR_IOC_DUMP, nullptr);
    host_ioctl(y, MOTOR_IOC_DUMP, nullptr);
    for (int i = 0; i < host_log_count(); ++i) {
        char line[512];
        host_log_line(i, line, sizeof line);
        printf("log %s\n", line);
    }
    host_close(x);
    host_close(y);
    // The unload result becomes the exit status, so a failed unload fails the run.
    return host_module_unload();
}
