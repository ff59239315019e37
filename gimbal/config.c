// SPDX-License-Identifier: GPL-2.0
/*
 * gimbal: module parameters, the motor model table and the conversions
 * between degrees, steps and step frequencies.
 *
 * Everything the driver knows about the mechanics comes from the parameters
 * given at load. They are copied into the configuration records once, so a
 * later write through sysfs changes only what sysfs shows.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/string.h>

#include "motor.h"

struct motor_param {
	int support;
	int gpio[MOTOR_LINES];
	ushort max_speed;
	int direction;
	int forward_direction;
	char *model;
	short start_angle;
	short end_angle;
	short phy_start_angle;
	short phy_end_angle;
	ushort master_teeth;
	ushort slave_teeth;
	int acc_dec_disable;
	int interface;
	int pwm_set;
};

static struct motor_param motor_params[MOTOR_NUM] = {
	{ .support = 1, .forward_direction = 1 },
	{ .support = 1, .forward_direction = 1 },
};

#define MOTOR_PARAM(AX, idx, suffix, field, type, desc) \
	module_param_named(CONFIG_##AX##_MOTOR_##suffix, \
			   motor_params[idx].field, type, 0644); \
	MODULE_PARM_DESC(CONFIG_##AX##_MOTOR_##suffix, #AX " axis: " desc)

/* Read once at load: later writes through sysfs change only what it shows. */
#define MOTOR_AXIS_PARAMS(AX, idx) \
	MOTOR_PARAM(AX, idx, SUPPORT, support, int, \
		    "nonzero: the axis exists and gets a device; 0: ignored (default 1)"); \
	MOTOR_PARAM(AX, idx, GPIO_A, gpio[0], int, "GPIO number of coil line A, below 512 (default 0)"); \
	MOTOR_PARAM(AX, idx, GPIO_B, gpio[1], int, "GPIO number of coil line B, below 512 (default 0)"); \
	MOTOR_PARAM(AX, idx, GPIO_C, gpio[2], int, "GPIO number of coil line C, below 512 (default 0)"); \
	MOTOR_PARAM(AX, idx, GPIO_D, gpio[3], int, "GPIO number of coil line D, below 512 (default 0)"); \
	MOTOR_PARAM(AX, idx, MAX_SPEED, max_speed, ushort, \
		    "speed cap in tenths of a degree per second (default 0)"); \
	MOTOR_PARAM(AX, idx, DIRECTION, direction, int, \
		    "winding sense, 1 or -1; 0 never changes the coil phase (default 0)"); \
	MOTOR_PARAM(AX, idx, FORWARD_DIRECTION, forward_direction, int, \
		    "1: step 0 at START_ANGLE, steps grow with the angle; other: step 0 at END_ANGLE (default 1)"); \
	MOTOR_PARAM(AX, idx, MODEL, model, charp, \
		    "motor model: 24BYJ48_64, 35BYJ46_30, 24BYJ48_25, 24BYJ48_32 or 35BYJ46_22P3 (default none)"); \
	MOTOR_PARAM(AX, idx, START_ANGLE, start_angle, short, \
		    "lower end of the usable range, degrees (default 0)"); \
	MOTOR_PARAM(AX, idx, END_ANGLE, end_angle, short, \
		    "upper end of the usable range, degrees (default 0)"); \
	MOTOR_PARAM(AX, idx, PHY_START_ANGLE, phy_start_angle, short, \
		    "lower hard stop, degrees; must enclose the usable range (default 0)"); \
	MOTOR_PARAM(AX, idx, PHY_END_ANGLE, phy_end_angle, short, \
		    "upper hard stop, degrees; must enclose the usable range (default 0)"); \
	MOTOR_PARAM(AX, idx, CONSTRUCT_MASTER_TEETH, master_teeth, ushort, \
		    "teeth of the gear on the motor shaft; 0 refuses the axis (default 0)"); \
	MOTOR_PARAM(AX, idx, CONSTRUCT_SLAVE_TEETH, slave_teeth, ushort, \
		    "teeth of the driven gear on the axis; 0 refuses the axis (default 0)"); \
	MOTOR_PARAM(AX, idx, ACC_AND_DEC_DISABLE, acc_dec_disable, int, \
		    "nonzero: no acceleration or deceleration ramp (default 0)"); \
	MOTOR_PARAM(AX, idx, INTERFACE, interface, int, \
		    "drive back end; 0 (four GPIO lines) is the only one (default 0)"); \
	MOTOR_PARAM(AX, idx, PWM_SET, pwm_set, int, "accepted and shown, not used (default 0)")

MOTOR_AXIS_PARAMS(X, 0);
MOTOR_AXIS_PARAMS(Y, 1);

const struct motor_model motor_models[MOTOR_MODEL_COUNT] = {
	{ "24BYJ48_64", 4, 8, 8, 64, 1, 500, 1000 },
	{ "35BYJ46_30", 4, 8, 6, 30, 1, 350, 700 },
	{ "24BYJ48_25", 4, 8, 8, 25, 1, 500, 1000 },
	{ "24BYJ48_32", 4, 8, 8, 32, 1, 500, 1000 },
	{ "35BYJ46_22P3", 4, 8, 12, 223, 10, 1000, 1200 },
};

struct motor_cfg motor_cfgs[MOTOR_NUM];
struct motor_hw motor_hws[MOTOR_NUM];

static const char * const motor_names[MOTOR_NUM] = { "x-motor", "y-motor" };
static const char * const motor_line_labels[MOTOR_NUM][MOTOR_LINES] = {
	{ "x_A", "x_B", "x_C", "x_D" },
	{ "y_A", "y_B", "y_C", "y_D" },
};

bool motor_axis_enabled(int axis)
{
	return motor_params[axis].support != 0;
}

static void motor_cfg_fill(struct motor_cfg *cfg, int axis)
{
	const struct motor_param *p = &motor_params[axis];

	strscpy(cfg->name, motor_names[axis], sizeof(cfg->name));
	cfg->axis = axis;
	cfg->interface = p->interface;
	cfg->max_speed = p->max_speed;
	cfg->direction = (s8)p->direction;
	cfg->forward_direction = (s8)p->forward_direction;
	cfg->model_name = p->model;
	cfg->drive_beats = MOTOR_DRIVE_BEATS;
	cfg->start_angle = p->start_angle;
	cfg->end_angle = p->end_angle;
	cfg->phy_start_angle = p->phy_start_angle;
	cfg->phy_end_angle = p->phy_end_angle;
	cfg->master_teeth = p->master_teeth;
	cfg->slave_teeth = p->slave_teeth;
	cfg->acc_dec_disable = p->acc_dec_disable;
}

static void motor_hw_fill(struct motor_hw *hw, int axis)
{
	int i;

	strscpy(hw->name, motor_names[axis], sizeof(hw->name));
	for (i = 0; i < MOTOR_LINES; i++) {
		hw->lines[i].gpio = motor_params[axis].gpio[i];
		hw->lines[i].flags = GPIOF_OUT_INIT_LOW;
		hw->lines[i].label = motor_line_labels[axis][i];
	}
}

/**
 * motor_config_load() - copy the parameters into the axis records
 *
 * Records of an axis that is not enabled stay zero; a drive record is
 * filled only for the four-GPIO back end.
 */
void motor_config_load(void)
{
	int axis;

	memset(motor_cfgs, 0, sizeof(motor_cfgs));
	memset(motor_hws, 0, sizeof(motor_hws));
	for (axis = 0; axis < MOTOR_NUM; axis++) {
		if (!motor_axis_enabled(axis))
			continue;
		motor_cfg_fill(&motor_cfgs[axis], axis);
		if (motor_params[axis].interface == MOTOR_INTERFACE_GPIO)
			motor_hw_fill(&motor_hws[axis], axis);
	}
}

/**
 * motor_model_find() - look a model up by its exact, case-sensitive name
 * @name: model name, may be NULL
 *
 * Return: the first matching row of the model table, or NULL.
 */
const struct motor_model *motor_model_find(const char *name)
{
	int i;

	if (!name)
		return NULL;
	for (i = 0; i < MOTOR_MODEL_COUNT; i++)
		if (!strcmp(motor_models[i].name, name))
			return &motor_models[i];
	return NULL;
}

/**
 * motor_angle_to_steps() - convert degrees of the axis into motor steps
 * @cfg: axis configuration with its model
 * @angle: degrees
 *
 * Both products wrap in 32 bits as the target's arithmetic does; the
 * quotient truncates toward zero and is cut to 16 bits.
 */
s16 motor_angle_to_steps(const struct motor_cfg *cfg, s16 angle)
{
	const struct motor_model *m = cfg->model;
	u32 num = (u32)(s32)angle * cfg->drive_beats * m->teeth * m->r_ration *
		  cfg->slave_teeth;
	u32 den = (u32)cfg->master_teeth * 360 * m->r_ration_div;

	return (s16)((s32)num / (s32)den);
}

/**
 * motor_speed_to_freq() - step frequency for a speed
 * @dev: axis
 * @speed: tenths of a degree per second
 *
 * Return: the frequency in Hz, capped at the model's highest; a speed too
 * small for one step per second runs at the highest frequency.
 */
int motor_speed_to_freq(const struct motor_dev *dev, s16 speed)
{
	const struct motor_cfg *cfg = dev->cfg;
	int maxf = cfg->drive_beats * cfg->model->response_freq /
		   cfg->model->beats;
	int mag = speed < 0 ? -speed : speed;
	s16 f = (s16)(motor_angle_to_steps(cfg, (s16)mag) / 10);

	if (f <= 0)
		return maxf;
	return min_t(int, maxf, f);
}

/**
 * motor_config_check() - look up the model, check the angles, derive steps
 * @cfg: configuration record of an enabled axis
 *
 * Return: 0 when the axis can be registered; -EINVAL when the load must
 * fail; -ENODEV when only this axis is refused.
 */
int motor_config_check(struct motor_cfg *cfg)
{
	cfg->model = motor_model_find(cfg->model_name);
	if (!cfg->model) {
		pr_err("motor model %s match failed\n", cfg->model_name);
		goto fail_load;
	}
	if (cfg->phy_start_angle > cfg->start_angle ||
	    cfg->phy_end_angle < cfg->end_angle) {
		pr_err("motor angle error: phy start:%d phy end:%d usr start:%d usr end:%d\n",
		       cfg->phy_start_angle, cfg->phy_end_angle,
		       cfg->start_angle, cfg->end_angle);
		goto fail_load;
	}
	/* A zero count would divide by zero or make every angle 0 steps. */
	if (!cfg->master_teeth || !cfg->slave_teeth) {
		pr_err("motor %d gear teeth invalid: master:%u slave:%u\n",
		       cfg->axis, cfg->master_teeth, cfg->slave_teeth);
		return -ENODEV;
	}

	if (cfg->forward_direction == 1) {
		cfg->phy_min_steps = motor_angle_to_steps(cfg,
			(s16)(cfg->phy_start_angle - cfg->start_angle));
		cfg->phy_max_steps = motor_angle_to_steps(cfg,
			(s16)(cfg->phy_end_angle - cfg->start_angle));
		cfg->step0_angle = cfg->start_angle;
	} else {
		cfg->phy_min_steps = -motor_angle_to_steps(cfg,
			(s16)(cfg->phy_end_angle - cfg->end_angle));
		cfg->phy_max_steps = -motor_angle_to_steps(cfg,
			(s16)(cfg->phy_start_angle - cfg->end_angle));
		cfg->step0_angle = cfg->end_angle;
	}
	cfg->max_steps = motor_angle_to_steps(cfg,
		(s16)(cfg->end_angle - cfg->start_angle));
	cfg->limit_min = 0;
	cfg->limit_max = cfg->max_steps;
	return 0;

fail_load:
	pr_err("motor %d init failed\n", cfg->axis);
	return -EINVAL;
}
