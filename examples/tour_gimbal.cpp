// Motor driver: the gimbal module's own sources on the kernel stand-in. A
// simulated x axis makes a ramped 1000-step move on the virtual clock.
#include <fcntl.h>
#include <string.h>

#include <string>
#include <vector>

#include "gimbal.h"
#include "gimbal_host.h"
#include "tour.h"

namespace {

// Loads the module, records the coil writes of one move and checks the step count and final
// position. Tracing starts after the open and is read once the axis is idle, so each group of four
// events is one coil pattern. degrees() turns a step count into an angle: the angle of step 0 plus
// the matching share of the range.
double degrees(const motor_info &in, int steps) {
    return in.step0_angle + static_cast<double>(steps) * in.angle_range / in.max_steps;
}

// Needs four consecutive events in line order A to D; a low line becomes a dot, so A and B high
// give "AB..".
std::string coils(const host_gpio_event *e) {
    std::string s;
    for (int i = 0; i < 4; ++i)
        s += e[i].value ? "ABCD"[i] : '.';
    return s;
}

int run() {
    host_msleep_scale(50);
    host_log_echo(1);
    if (host_module_load(host_example_params()) != 0)
        return 1;
    file *f = nullptr;
    if (host_open("x-motor", O_RDONLY, &f) != 0)
        return 1;
    motor_info in{};
    host_ioctl(f, MOTOR_IOC_GET_INFO, &in);
    printf("  x-motor: 0..%d steps for %d degrees, mechanical %d..%d\n", in.max_steps, in.angle_range,
           in.phy_min_steps, in.phy_max_steps);

    // Drops earlier writes, so the groups of four start with the move's first step.
    host_gpio_trace_clear();
    host_gpio_trace(1);
    motor_action a{};
    a.type = MOTOR_ACT_ABS_MOVE;
    a.flags = MOTOR_ACT_F_WAIT;
    // Tenths of a degree per second: 600 is 60 degrees per second.
    a.speed = 600;
    a.steps_pos = 1000;
    int64_t t0 = host_time_now_ns();
    long r = host_ioctl(f, MOTOR_IOC_ACTION, &a);
    host_wait_idle(30000);
    // The first call only asks for the event count; the second fills the vector and trims it to
    // what was returned.
    std::vector<host_gpio_event> ev(host_gpio_trace_get(nullptr, 0));
    ev.resize(host_gpio_trace_get(ev.data(), ev.size()));
    host_gpio_trace(0);
    // A full move gives 4004 events: 4004 / 4 - 1 = 1000 steps.
    size_t steps = ev.size() / 4 - 1;  // the last write releases the coils
    printf("  abs move to 1000 at 60 deg/s: %ld, %zu steps in %.1f ms of virtual time\n", r, steps,
           (ev.back().t_ns - t0) / 1e6);
    // Indexes count from 0. The period needs the following group's first event: 998 prints as step
    // 999, starts at event 3992 and reads event 3996 through e[4].
    for (size_t k : {size_t(0), size_t(1), size_t(2), size_t(46), size_t(92), size_t(500), size_t(998)}) {
        const host_gpio_event *e = &ev[4 * k];
        printf("    step %4zu  t=%8.3f ms  coils %s  next period %.3f ms (%.0f Hz)\n", k + 1, (e->t_ns - t0) / 1e6,
               coils(e).c_str(), (e[4].t_ns - e->t_ns) / 1e6, 1e9 / (e[4].t_ns - e->t_ns));
    }
    printf("    release     t=%8.3f ms  coils %s\n", (ev.back().t_ns - t0) / 1e6, coils(&ev[ev.size() - 4]).c_str());

    motor_status st{};
    host_ioctl(f, MOTOR_IOC_GET_STATUS, &st);
    printf("  status: steps %d = %.1f degrees, rotating %d, direction %+d\n", st.steps, degrees(in, st.steps),
           st.is_rotating, st.direction);
    printf("  MOTOR_IOC_DUMP:\n");
    host_ioctl(f, MOTOR_IOC_DUMP, nullptr);
    host_close(f);
    host_module_unload();
    host_log_echo(0);
    return r == 0 && st.steps == 1000 && steps == 1000 ? 0 : 1;
}

}  // namespace

TOUR(80, "motor driver: a ramped move of the simulated x axis", run)
