// SPDX-License-Identifier: GPL-2.0
/*
 * gimbal: the four-GPIO back end.
 *
 * A move runs in three contexts. The caller hands a request over under
 * req_lock (interrupts off) and queues rotate_work. The work item takes the
 * lines and starts the high-resolution timer, then sleeps until the timer
 * reports the run over. The timer callback makes exactly one half-step per
 * expiry, follows the ramp and re-arms itself one period after its previous
 * expiry, so step times do not drift.
 *
 * Lock order: rotate_lock before timer_lock. The timer callback never
 * sleeps and takes only req_lock.
 */
#include <linux/delay.h>
#include <linux/kernel.h>
#include <linux/ktime.h>
#include <linux/printk.h>
#include <linux/string.h>
#include <linux/version.h>

#include "motor.h"

#define MOTOR_WAIT_MAX_MS	500

/* Percent of the model's response frequency, one entry per ramp step. */
const s32 ramp_table[MOTOR_RAMP_LEN] = {
	10, 10, 10, 10, 10, 10, 10, 11, 11, 11,
	11, 11, 12, 12, 12, 12, 13, 13, 14, 14,
	14, 15, 15, 16, 16, 17, 18, 19, 19, 20,
	21, 22, 23, 24, 25, 26, 28, 29, 31, 32,
	34, 36, 38, 40, 42, 44, 46, 48, 50, 53,
	56, 59, 62, 65, 67, 69, 71, 73, 75, 77,
	79, 81, 83, 85, 86, 87, 88, 89, 90, 90,
	91, 92, 93, 93, 94, 94, 95, 95, 96, 96,
	96, 97, 97, 97, 98, 98, 98, 98, 99, 99,
	99, 99, 99, 99,
};

/* Half-step sequence of a four-phase unipolar motor, lines A, B, C, D. */
const u8 phase_table[MOTOR_DRIVE_BEATS][MOTOR_LINES] = {
	{ 1, 0, 0, 0 },
	{ 1, 1, 0, 0 },
	{ 0, 1, 0, 0 },
	{ 0, 1, 1, 0 },
	{ 0, 0, 1, 0 },
	{ 0, 0, 1, 1 },
	{ 0, 0, 0, 1 },
	{ 1, 0, 0, 1 },
};

static const u8 lines_low[MOTOR_LINES];

/*
 * Writes only the lines the module holds: one it does not hold may belong
 * to another driver. Called from the timer, or under req_lock.
 */
static void motor_lines_write(struct motor_hw *hw, const u8 *levels)
{
	unsigned int held = READ_ONCE(hw->held);
	int i;

	for (i = 0; i < MOTOR_LINES; i++)
		if (held & BIT(i))
			gpio_set_value(hw->lines[i].gpio, levels[i]);
}

/*
 * All four lines or none: a partial request is given back at once.
 * Return: 0, -EINVAL for a line number of 512 or more, or the request's
 * error; each failure is logged once here, naming the line.
 */
static int motor_lines_request(struct motor_hw *hw)
{
	int i, ret;

	for (i = 0; i < MOTOR_LINES; i++) {
		if (hw->lines[i].gpio >= MOTOR_GPIO_LIMIT) {
			pr_err("invalid motor gpio %d: line %s of %s\n",
			       (int)hw->lines[i].gpio, hw->lines[i].label,
			       hw->name);
			return -EINVAL;
		}
	}
	for (i = 0; i < MOTOR_LINES; i++) {
		ret = gpio_request_one(hw->lines[i].gpio, hw->lines[i].flags,
				       hw->lines[i].label);
		if (ret) {
			pr_err("%s failed to request motor gpios errno %d: line %s (gpio %u)\n",
			       hw->name, ret, hw->lines[i].label,
			       hw->lines[i].gpio);
			while (i--)
				gpio_free(hw->lines[i].gpio);
			return ret;
		}
	}
	WRITE_ONCE(hw->held, MOTOR_LINES_ALL);
	return 0;
}

/* A writer on another context (a file's release) sees the lines go first. */
static void motor_lines_free(struct motor_hw *hw)
{
	struct motor_dev *dev = hw->dev;
	unsigned long flags;
	unsigned int held;
	int i;

	spin_lock_irqsave(&dev->req_lock, flags);
	held = hw->held;
	WRITE_ONCE(hw->held, 0);
	spin_unlock_irqrestore(&dev->req_lock, flags);
	for (i = 0; i < MOTOR_LINES; i++)
		if (held & BIT(i))
			gpio_free(hw->lines[i].gpio);
}

static int motor_ramp_freq(const struct motor_dev *dev, int idx)
{
	return dev->cfg->hw->speed_ctrl.ramp[idx] *
	       dev->cfg->model->response_freq / 100;
}

/* Takes over a handed-over request; called from the timer only. */
static void motor_take_request(struct motor_dev *dev, struct speed_ctrl *sc)
{
	struct rotate_req req;
	unsigned long flags;
	s16 rs;

	spin_lock_irqsave(&dev->req_lock, flags);
	if (!dev->rotate_pending) {
		spin_unlock_irqrestore(&dev->req_lock, flags);
		return;
	}
	dev->rotate_pending = 0;
	req = dev->rotate_req;
	spin_unlock_irqrestore(&dev->req_lock, flags);

	rs = req.mode == ROTATE_ABS ? (s16)(req.value - dev->steps) : req.value;
	WRITE_ONCE(dev->rotate_steps, rs);
	WRITE_ONCE(dev->direction, rs > 0 ? 1 : -1);
	if (rs)
		WRITE_ONCE(dev->is_rotating, 1);
	WRITE_ONCE(dev->speed, req.speed);
	WRITE_ONCE(dev->step_freq, req.step_freq);
	if (sc->curr_idx)
		pr_err("speed ctrl curr_idx:%d error\n", sc->curr_idx);
	if (!dev->cfg->acc_dec_disable && req.step_freq > sc->base_freq) {
		sc->acc_steps = min_t(int, abs(rs) / 2, sc->ramp_len - 1);
		sc->state = SPEED_ACC;
	} else {
		sc->acc_steps = 0;
		sc->state = SPEED_CONST;
		WRITE_ONCE(dev->curr_freq, req.step_freq);
	}
}

/* A stop descends the ramp as far as it has climbed, or ends at once. */
static void motor_take_stop(struct motor_dev *dev, struct motor_hw *hw)
{
	struct speed_ctrl *sc = &hw->speed_ctrl;
	s16 rs = 0;

	if (!READ_ONCE(hw->stop_request))
		return;
	if (!dev->cfg->acc_dec_disable && dev->curr_freq > sc->base_freq) {
		rs = dev->direction < 0 ? -sc->curr_idx : sc->curr_idx;
		sc->state = SPEED_DEC;
	}
	WRITE_ONCE(dev->rotate_steps, rs);
	WRITE_ONCE(hw->stop_request, 0);
}

static void motor_ramp_update(struct motor_dev *dev, struct speed_ctrl *sc)
{
	int f;

	switch (sc->state) {
	case SPEED_ACC:
		f = motor_ramp_freq(dev, sc->curr_idx);
		if (f >= dev->step_freq) {
			f = dev->step_freq;
			sc->acc_steps = sc->curr_idx;
		} else if (sc->curr_idx + 1 < sc->ramp_len) {
			sc->curr_idx++;
		}
		WRITE_ONCE(dev->curr_freq, f);
		if (sc->curr_idx >= sc->acc_steps)
			sc->state = abs(dev->rotate_steps) > sc->acc_steps ?
				    SPEED_KEEP : SPEED_DEC;
		break;
	case SPEED_KEEP:
		if (abs(dev->rotate_steps) <= sc->acc_steps)
			sc->state = SPEED_DEC;
		break;
	case SPEED_DEC:
		if (sc->curr_idx > 0)
			sc->curr_idx--;
		WRITE_ONCE(dev->curr_freq, motor_ramp_freq(dev, sc->curr_idx));
		break;
	default:
		break;
	}
}

static void motor_step(struct motor_dev *dev, struct motor_hw *hw)
{
	s8 dir = dev->direction;
	/* Proper modulo: a winding sense other than +-1 must not index out. */
	int idx = (dev->rotate_index + dir * dev->cfg->direction) % 8;

	if (idx < 0)
		idx += 8;
	WRITE_ONCE(dev->rotate_index, idx);
	WRITE_ONCE(dev->rotate_steps, dev->rotate_steps - dir);
	WRITE_ONCE(dev->steps, dev->steps + dir);
	motor_lines_write(hw, phase_table[idx]);
	if (!dev->cfg->acc_dec_disable)
		motor_ramp_update(dev, &hw->speed_ctrl);
}

static enum hrtimer_restart motor_tick(struct hrtimer *timer)
{
	struct motor_hw *hw = container_of(timer, struct motor_hw, timer);
	struct motor_dev *dev = hw->dev;
	struct speed_ctrl *sc = &hw->speed_ctrl;
	u32 freq;

	motor_take_request(dev, sc);
	motor_take_stop(dev, hw);

	if (READ_ONCE(dev->is_rotating) == 1 && dev->rotate_steps &&
	    !READ_ONCE(dev->exiting)) {
		motor_step(dev, hw);
		freq = max_t(s32, dev->curr_freq, 1);
		hrtimer_forward_now(timer, ns_to_ktime(NSEC_PER_SEC / freq));
		return HRTIMER_RESTART;
	}

	motor_lines_write(hw, lines_low);
	/* Standing still: the next move climbs the ramp from its foot. */
	sc->curr_idx = 0;
	sc->state = SPEED_CONST;
	WRITE_ONCE(dev->rotate_steps, 0);
	WRITE_ONCE(dev->is_rotating, 0);
	WRITE_ONCE(hw->running, 0);
	return HRTIMER_NORESTART;
}

static bool motor_request_pending(struct motor_dev *dev)
{
	unsigned long flags;
	bool pending;

	spin_lock_irqsave(&dev->req_lock, flags);
	pending = dev->rotate_pending;
	spin_unlock_irqrestore(&dev->req_lock, flags);
	return pending;
}

/* One timer run per pending request; later requests join a running one. */
static void motor_run(struct motor_dev *dev, struct motor_hw *hw)
{
	while (motor_request_pending(dev) && !READ_ONCE(dev->exiting)) {
		mutex_lock(&hw->timer_lock);
		WRITE_ONCE(hw->running, 1);
		hrtimer_start_range_ns(&hw->timer, ktime_set(0, 0), 0,
				       HRTIMER_MODE_REL);
		while (READ_ONCE(hw->running))
			msleep(1);
		mutex_unlock(&hw->timer_lock);
	}
}

/*
 * Lines someone else holds drive nothing: the requests end where they
 * stand, the position untouched (the failure is logged by the request).
 */
static void motor_drop_requests(struct motor_dev *dev, struct motor_hw *hw)
{
	unsigned long flags;

	spin_lock_irqsave(&dev->req_lock, flags);
	dev->rotate_pending = 0;
	spin_unlock_irqrestore(&dev->req_lock, flags);
	WRITE_ONCE(dev->rotate_steps, 0);
	WRITE_ONCE(hw->lines_failed, 1);
	WRITE_ONCE(dev->is_rotating, 0);
}

static void motor_rotate_work(struct work_struct *work)
{
	struct motor_dev *dev = container_of(work, struct motor_dev,
					     rotate_work);
	struct motor_hw *hw = dev->cfg->hw;

	if (motor_lines_request(hw)) {
		motor_drop_requests(dev, hw);
		return;
	}
	WRITE_ONCE(hw->lines_failed, 0);
	motor_run(dev, hw);
	motor_lines_free(hw);
}

static void motor_gpio_set_rotate(struct motor_dev *dev,
				  const struct rotate_req *req)
{
	unsigned long flags;

	spin_lock_irqsave(&dev->req_lock, flags);
	dev->rotate_req = *req;
	dev->rotate_pending = 1;
	spin_unlock_irqrestore(&dev->req_lock, flags);
}

static void motor_rotate_sync(struct motor_dev *dev,
			      const struct rotate_req *req)
{
	motor_gpio_set_rotate(dev, req);
	schedule_work(&dev->rotate_work);
	flush_work(&dev->rotate_work);
}

static void motor_calibrate_work(struct work_struct *work)
{
	struct motor_dev *dev = container_of(work, struct motor_dev,
					     calibrate_work);
	const struct motor_cfg *cfg = dev->cfg;
	s16 margin = motor_angle_to_steps(cfg, MOTOR_CALIB_MARGIN_DEG);
	bool at_max = dev->calib_dir == cfg->forward_direction;
	struct rotate_req req = {
		.mode = ROTATE_REL,
		.speed = (s16)cfg->max_speed,
	};
	s16 diff;

	if (!READ_ONCE(dev->is_calibrating))
		printk(KERN_DEFAULT "%s is not in calibrating!\n", cfg->name);

	/* The whole travel and a margin ends against the stop from anywhere. */
	req.step_freq = (s16)motor_speed_to_freq(dev, req.speed);
	req.value = (s16)(cfg->phy_max_steps - cfg->phy_min_steps + margin);
	if (!at_max)
		req.value = -req.value;
	motor_rotate_sync(dev, &req);

	/* An axis that did not move has found no end: its position stays. */
	if (READ_ONCE(dev->cfg->hw->lines_failed))
		goto out;
	WRITE_ONCE(dev->steps, at_max ? cfg->phy_max_steps : cfg->phy_min_steps);
	diff = (s16)(dev->calib_ret_steps - dev->steps);
	if (diff && !READ_ONCE(dev->exiting)) {
		req.value = diff;
		motor_rotate_sync(dev, &req);
	}
out:
	mutex_lock(&dev->rotate_lock);
	WRITE_ONCE(dev->is_calibrating, 0);
	mutex_unlock(&dev->rotate_lock);
}

static void motor_gpio_stop(struct motor_dev *dev)
{
	struct motor_hw *hw = dev->cfg->hw;

	mutex_lock(&dev->rotate_lock);
	if (!READ_ONCE(dev->is_calibrating) && READ_ONCE(dev->is_rotating)) {
		WRITE_ONCE(hw->stop_request, 1);
		/* Held by the run loop until the timer has finished. */
		mutex_lock(&hw->timer_lock);
		if (READ_ONCE(hw->running)) {
			while (READ_ONCE(dev->is_rotating) == 1)
				msleep(1);
		} else {
			WRITE_ONCE(dev->is_rotating, 0);
		}
		mutex_unlock(&hw->timer_lock);
		WRITE_ONCE(hw->stop_request, 0);
	}
	mutex_unlock(&dev->rotate_lock);
}

static void motor_gpio_release(struct motor_dev *dev)
{
	unsigned long flags;

	/* Lines not held now are idle and low already, or not ours. */
	spin_lock_irqsave(&dev->req_lock, flags);
	motor_lines_write(dev->cfg->hw, lines_low);
	spin_unlock_irqrestore(&dev->req_lock, flags);
}

static void motor_gpio_get_status(struct motor_dev *dev,
				  struct motor_status *st)
{
	memset(st, 0, sizeof(*st));
	mutex_lock(&dev->rotate_lock);
	st->steps = READ_ONCE(dev->steps);
	st->speed = READ_ONCE(dev->speed);
	st->is_rotating = READ_ONCE(dev->is_rotating);
	st->is_calibrating = READ_ONCE(dev->is_calibrating);
	st->direction = READ_ONCE(dev->direction);
	mutex_unlock(&dev->rotate_lock);
}

static struct motor_hw *motor_hw_bind(const char *name)
{
	int i;

	for (i = 0; i < MOTOR_NUM; i++)
		if (!strcmp(motor_hws[i].name, name))
			return &motor_hws[i];
	return NULL;
}

static int motor_gpio_init(struct motor_dev *dev)
{
	struct motor_hw *hw = motor_hw_bind(dev->cfg->name);
	struct speed_ctrl *sc;
	int ret;

	if (!hw)
		return MOTOR_INIT_NO_HW;
	dev->cfg->hw = hw;
	hw->dev = dev;

	sc = &hw->speed_ctrl;
	sc->ramp = ramp_table;
	sc->ramp_len = MOTOR_RAMP_LEN;
	sc->curr_idx = 0;
	sc->acc_steps = 0;
	sc->base_freq = motor_ramp_freq(dev, 0);

	mutex_init(&hw->timer_lock);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 13, 0)
	hrtimer_setup(&hw->timer, motor_tick, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
#else
	hrtimer_init(&hw->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	hw->timer.function = motor_tick;
#endif
	hw->running = 0;

	/* An axis that cannot hold every line of its own must not run. */
	ret = motor_lines_request(hw);
	if (ret) {
		pr_err("%s not loaded: all four of its lines must be free\n",
		       hw->name);
		return ret;
	}
	motor_lines_write(hw, lines_low);
	motor_lines_free(hw);
	return 0;
}

static void motor_gpio_exit(struct motor_dev *dev)
{
}

static const struct motor_ops motor_gpio_ops = {
	.init = motor_gpio_init,
	.exit = motor_gpio_exit,
	.stop = motor_gpio_stop,
	.release = motor_gpio_release,
	.get_status = motor_gpio_get_status,
	.set_rotate = motor_gpio_set_rotate,
};

/**
 * motor_gpio_install() - install the four-GPIO back end into a device
 * @dev: device record, before its init operation runs
 */
void motor_gpio_install(struct motor_dev *dev)
{
	dev->ops = motor_gpio_ops;
	spin_lock_init(&dev->req_lock);
	INIT_WORK(&dev->rotate_work, motor_rotate_work);
	INIT_WORK(&dev->calibrate_work, motor_calibrate_work);
}

/**
 * motor_start_calibrate() - start a calibration against a mechanical stop
 * @dev: axis
 * @dir: side to calibrate at, by sign
 * @ret_steps: position to travel to afterwards
 *
 * Return: 0, or -EBUSY while a calibration runs.
 */
int motor_start_calibrate(struct motor_dev *dev, int dir, s16 ret_steps)
{
	int ret = 0;

	mutex_lock(&dev->rotate_lock);
	if (READ_ONCE(dev->is_calibrating)) {
		ret = -EBUSY;
	} else {
		dev->calib_dir = dir > 0 ? 1 : -1;
		WRITE_ONCE(dev->is_rotating, 1);
		WRITE_ONCE(dev->is_calibrating, 1);
		dev->calib_ret_steps = ret_steps;
		schedule_work(&dev->calibrate_work);
	}
	mutex_unlock(&dev->rotate_lock);
	return ret;
}

/* Sleeps in slices sized by the steps still to go. */
static void motor_wait_flag(struct motor_dev *dev, const s8 *flag)
{
	while (READ_ONCE(*flag) == 1) {
		int rs = abs(READ_ONCE(dev->rotate_steps));
		int freq = READ_ONCE(dev->step_freq);
		int t = freq ? rs * 1000 / freq : rs;

		msleep(clamp(t, 1, MOTOR_WAIT_MAX_MS));
	}
}

void motor_wait_rotate_end(struct motor_dev *dev)
{
	motor_wait_flag(dev, &dev->is_rotating);
}

void motor_wait_calibrate_end(struct motor_dev *dev)
{
	motor_wait_flag(dev, &dev->is_calibrating);
}

/**
 * motor_engine_shutdown() - stop everything that can still touch an axis
 * @dev: axis about to be freed
 *
 * The timer ends its run at the next expiry, a calibration skips its return
 * move, and the work items and the timer are waited for.
 */
void motor_engine_shutdown(struct motor_dev *dev)
{
	struct motor_hw *hw = dev->cfg->hw;

	WRITE_ONCE(dev->exiting, 1);
	cancel_work_sync(&dev->calibrate_work);
	cancel_work_sync(&dev->rotate_work);
	hrtimer_cancel(&hw->timer);
	motor_lines_write(hw, lines_low);
}
