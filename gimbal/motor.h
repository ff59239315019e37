/* SPDX-License-Identifier: GPL-2.0 */
/*
 * gimbal: records shared by the configuration, the stepping engine and the
 * device interface.
 *
 * Per axis there is one configuration record (filled once at load), one
 * drive record of the four-GPIO back end and one device record that lives
 * from registration to unload. Fields marked "shared" are written by the
 * step timer in hard-interrupt context and polled by sleeping callers; they
 * are single words accessed with READ_ONCE/WRITE_ONCE and need no lock.
 */
#ifndef _GIMBAL_MOTOR_H
#define _GIMBAL_MOTOR_H

#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/gpio.h>
#include <linux/hrtimer.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/types.h>
#include <linux/workqueue.h>

#include "include/uapi/gimbal.h"

#define MOTOR_NUM		2
#define MOTOR_MAJOR		151
#define MOTOR_NAME_LEN		16
#define MOTOR_DRIVE_BEATS	8
#define MOTOR_LINES		4
#define MOTOR_GPIO_LIMIT	512
#define MOTOR_LINES_ALL		((1U << MOTOR_LINES) - 1)	/* held: A..D */
/* init's result when no drive record carries the axis name (hw unset) */
#define MOTOR_INIT_NO_HW	(-ENODEV)
#define MOTOR_MODEL_COUNT	5
#define MOTOR_INTERFACE_GPIO	0
#define MOTOR_INTERFACE_SLOTS	2
#define MOTOR_RAMP_LEN		94
#define MOTOR_CALIB_MARGIN_DEG	10

struct motor_model {
	char name[MOTOR_NAME_LEN];
	u8 phase;
	u8 beats;		/* beats per cycle the rated frequencies hold for */
	u16 teeth;
	u16 r_ration;		/* gearbox reduction r_ration / r_ration_div */
	u16 r_ration_div;
	u16 start_freq;		/* Hz, only shown by the dump */
	u16 response_freq;	/* Hz, highest stepping frequency */
};

struct motor_hw;

struct motor_cfg {
	char name[MOTOR_NAME_LEN];
	int axis;
	const char *model_name;
	const struct motor_model *model;
	s16 phy_start_angle;
	s16 phy_end_angle;
	s16 phy_min_steps;
	s16 phy_max_steps;
	u16 master_teeth;
	u16 slave_teeth;
	int acc_dec_disable;
	int interface;
	struct motor_hw *hw;
	u16 drive_beats;
	s16 max_steps;
	u16 max_speed;
	s16 start_angle;
	s16 end_angle;
	s16 step0_angle;
	s16 limit_min;		/* soft limits, changed under rotate_lock */
	s16 limit_max;
	s8 direction;		/* winding sense, +1 or -1 */
	s8 forward_direction;
};

enum rotate_mode {
	ROTATE_ABS = 0,
	ROTATE_REL = 1,
};

struct rotate_req {
	s32 mode;
	s16 speed;
	s16 step_freq;
	s16 value;
};

struct motor_dev;

struct motor_ops {
	/*
	 * 0; MOTOR_INIT_NO_HW with cfg->hw unset (axis left out); or, bound,
	 * the -errno of its lines (load fails with it)
	 */
	int (*init)(struct motor_dev *dev);
	void (*exit)(struct motor_dev *dev);
	void (*stop)(struct motor_dev *dev);
	void (*release)(struct motor_dev *dev);
	void (*get_status)(struct motor_dev *dev, struct motor_status *st);
	void (*set_rotate)(struct motor_dev *dev, const struct rotate_req *req);
};

struct motor_dev {
	struct motor_cfg *cfg;
	struct cdev cdev;
	struct class *class;
	struct device *device;
	dev_t devno;
	struct rotate_req rotate_req;	/* under req_lock */
	u8 rotate_pending;		/* under req_lock */
	s16 steps;			/* shared */
	s16 rotate_steps;		/* shared */
	s16 speed;			/* shared */
	s8 is_rotating;			/* shared */
	s8 is_calibrating;		/* shared */
	s8 rotate_index;		/* shared */
	s8 direction;			/* shared */
	s8 calib_dir;
	s16 step_freq;			/* shared */
	s32 curr_freq;			/* shared */
	s16 calib_ret_steps;
	struct mutex rotate_lock;
	struct motor_ops ops;
	struct work_struct rotate_work;
	struct work_struct calibrate_work;
	/* Hands requests to the timer; taken with interrupts off. */
	spinlock_t req_lock;
	/* Set at unload: the timer ends the run, the work items start none. */
	int exiting;			/* shared */
};

enum speed_state {
	SPEED_CONST = 0,
	SPEED_ACC = 1,
	SPEED_KEEP = 2,
	SPEED_DEC = 3,
};

struct speed_ctrl {
	const s32 *ramp;	/* percentages of the model's response_freq */
	int ramp_len;
	int curr_idx;
	int acc_steps;		/* ramp entries the climb may use */
	int base_freq;		/* ramp[0] percent of response_freq */
	int state;		/* enum speed_state */
};

/*
 * One coil line in the shape of the kernel's legacy GPIO array entry, kept
 * here because later kernels dropped that type with the array calls.
 */
struct motor_line {
	unsigned int gpio;
	unsigned long flags;
	const char *label;
};

struct motor_hw {
	char name[MOTOR_NAME_LEN];
	struct motor_line lines[MOTOR_LINES];
	struct motor_dev *dev;
	int stop_request;	/* shared */
	struct mutex timer_lock;
	int running;		/* shared */
	struct hrtimer timer;
	struct speed_ctrl speed_ctrl;	/* owned by the timer during a run */
	unsigned int held;	/* bit per line currently requested */
	int lines_failed;	/* the last run could not hold its lines */
};

/* config.c */
extern struct motor_cfg motor_cfgs[MOTOR_NUM];
extern struct motor_hw motor_hws[MOTOR_NUM];
extern const struct motor_model motor_models[MOTOR_MODEL_COUNT];

void motor_config_load(void);
bool motor_axis_enabled(int axis);
int motor_config_check(struct motor_cfg *cfg);
const struct motor_model *motor_model_find(const char *name);
s16 motor_angle_to_steps(const struct motor_cfg *cfg, s16 angle);
int motor_speed_to_freq(const struct motor_dev *dev, s16 speed);

/* engine.c */
extern const s32 ramp_table[MOTOR_RAMP_LEN];
extern const u8 phase_table[MOTOR_DRIVE_BEATS][MOTOR_LINES];

void motor_gpio_install(struct motor_dev *dev);
int motor_start_calibrate(struct motor_dev *dev, int dir, s16 ret_steps);
void motor_wait_rotate_end(struct motor_dev *dev);
void motor_wait_calibrate_end(struct motor_dev *dev);
void motor_engine_shutdown(struct motor_dev *dev);

/* main.c */
extern struct motor_dev *motor_devs[MOTOR_NUM];

#endif /* _GIMBAL_MOTOR_H */
