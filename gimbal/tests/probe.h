// A read-only view into the module's records for tests and benchmarks,
// compiled as C beside the module so the C++ side needs no kernel headers.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct hrtimer;

struct probe_axis {
    int present;
    int steps, rotate_steps, speed, step_freq, curr_freq;
    int is_rotating, is_calibrating, rotate_index, direction;
    int curr_idx, acc_steps, base_freq, state, running, stop_request, exiting;
    int max_steps, phy_min_steps, phy_max_steps, step0_angle;
    int limit_min, limit_max, forward_direction, max_speed;
    unsigned int gpio[4];
};

// 0 when the axis has a device, -1 otherwise (out->present says the same).
int probe_read(int axis, struct probe_axis *out);
// Also the ramp state, which the timer owns: call it from the tick hook,
// while the clock is held, or when the axis is idle.
int probe_read_ramp(int axis, struct probe_axis *out);
// Axis whose step timer this is, or -1.
int probe_timer_axis(const struct hrtimer *timer);
int probe_angle_to_steps(int axis, int angle);
int probe_speed_to_freq(int axis, int speed);
// Name of the matched model row, or 0.
const char *probe_model_find(const char *name);
int probe_ramp(int idx);
// Direct call of the step function of an axis, for the tick benchmark.
int probe_tick(int axis);

#ifdef __cplusplus
}
#endif
