// Read-only view into the module's records; see probe.h.
#include "probe.h"

#include "motor.h"

// Copies an axis's device, configuration and hardware fields into a plain record, and forwards a
// few calls to the module's own conversion, lookup and step functions. The ramp reader builds on
// the basic one and adds the timer-owned fields. The axis number indexes the module's arrays
// directly, so callers must pass a valid one.
int probe_read(int axis, struct probe_axis *out)
{
	const struct motor_dev *dev = motor_devs[axis];
	const struct motor_cfg *cfg = &motor_cfgs[axis];
	const struct motor_hw *hw;
	int i;

	// Cleared before the device check, so an absent axis yields zeros, not stale values.
	memset(out, 0, sizeof(*out));
	if (!dev)
		return -1;
	hw = cfg->hw;
	out->present = 1;
	// No lock is taken: each field is loaded once, but together they may straddle a tick.
	out->steps = READ_ONCE(dev->steps);
	out->rotate_steps = READ_ONCE(dev->rotate_steps);
	out->speed = READ_ONCE(dev->speed);
	out->step_freq = READ_ONCE(dev->step_freq);
	out->curr_freq = READ_ONCE(dev->curr_freq);
	out->is_rotating = READ_ONCE(dev->is_rotating);
	out->is_calibrating = READ_ONCE(dev->is_calibrating);
	out->rotate_index = READ_ONCE(dev->rotate_index);
	out->direction = READ_ONCE(dev->direction);
	out->base_freq = hw->speed_ctrl.base_freq;
	out->running = READ_ONCE(hw->running);
	out->stop_request = READ_ONCE(hw->stop_request);
	out->exiting = READ_ONCE(dev->exiting);
	out->max_steps = cfg->max_steps;
	out->phy_min_steps = cfg->phy_min_steps;
	out->phy_max_steps = cfg->phy_max_steps;
	out->step0_angle = cfg->step0_angle;
	out->limit_min = READ_ONCE(cfg->limit_min);
	out->limit_max = READ_ONCE(cfg->limit_max);
	out->forward_direction = cfg->forward_direction;
	out->max_speed = cfg->max_speed;
	for (i = 0; i < MOTOR_LINES; i++)
		out->gpio[i] = hw->lines[i].gpio;
	return 0;
}

int probe_read_ramp(int axis, struct probe_axis *out)
{
	// Only the pointer is loaded here; it is followed after probe_read has found a device.
	const struct motor_hw *hw = motor_cfgs[axis].hw;

	if (probe_read(axis, out))
		return -1;
	out->curr_idx = hw->speed_ctrl.curr_idx;
	out->acc_steps = hw->speed_ctrl.acc_steps;
	out->state = hw->speed_ctrl.state;
	return 0;
}

int probe_timer_axis(const struct hrtimer *timer)
{
	int i;

	for (i = 0; i < MOTOR_NUM; i++)
		if (timer == &motor_hws[i].timer)
			return i;
	return -1;
}

int probe_angle_to_steps(int axis, int angle)
{
	// The cast keeps the low 16 bits: 40000 arrives as -25536.
	return motor_angle_to_steps(&motor_cfgs[axis], (s16)angle);
}

int probe_speed_to_freq(int axis, int speed)
{
	return motor_speed_to_freq(motor_devs[axis], (s16)speed);
}

const char *probe_model_find(const char *name)
{
	const struct motor_model *m = motor_model_find(name);

	return m ? m->name : NULL;
}

int probe_ramp(int idx)
{
	return ramp_table[idx];
}

int probe_tick(int axis)
{
	struct hrtimer *t = &motor_hws[axis].timer;

	// Calls the callback installed in the timer, without waiting for the clock.
	return t->function(t);
}
