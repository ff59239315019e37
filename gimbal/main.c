// SPDX-License-Identifier: GPL-2.0
/*
 * gimbal: two stepper motors of a pan/tilt head as the character devices
 * "x-motor" and "y-motor" (major 151, minor = axis), driven by ioctl only.
 *
 * Load registers one device per enabled axis; a model or angle fault fails
 * the whole load, any other per-axis fault only drops that axis. Every
 * record crossing the ioctl boundary is 16 bytes and is copied whole before
 * anything is done with it.
 */
#include <linux/delay.h>
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/version.h>

/* Kbuild states the version itself where no generated header is given. */
#ifndef GIMBAL_VERSION
#include "gimbal_version.h"
#endif
#include "motor.h"

// Takes ioctl requests for a motor axis and turns them into back-end calls, and builds and tears
// down the axis devices at load and unload. motor_init registers the enabled axes, and open leaves
// the axis record in the file, where each ioctl finds it. Information and status are copied out.
// An action first has its target worked out against the bounds, then is handed to the back end and
// started through a work item. A slot in this table stays NULL unless its axis registered
// completely, which is how motor_unregister knows what to skip.
struct motor_dev *motor_devs[MOTOR_NUM];

// Fills in dev->ops, so it has to run before any call through them.
typedef void (*motor_install_t)(struct motor_dev *dev);

/* Indexed by INTERFACE; slot 1 has no back end. */
static const motor_install_t motor_backends[MOTOR_INTERFACE_SLOTS] = {
	[MOTOR_INTERFACE_GPIO] = motor_gpio_install,
};

// The minor's cdev is embedded in its axis record, so container_of leads from the inode to the
// axis without a table lookup. Opening for writing is refused with -EACCES, as control goes
// through ioctl alone.
static int motor_open(struct inode *inode, struct file *filp)
{
	filp->private_data = container_of(inode->i_cdev, struct motor_dev,
					  cdev);
	if (filp->f_mode & FMODE_WRITE) {
		printk(KERN_DEFAULT "You can't open the RO devices RW!\n");
		return -EACCES;
	}
	return 0;
}

// Runs when the last reference to the open file goes, not at each close of a duplicated
// descriptor.
static int motor_release(struct inode *inode, struct file *filp)
{
	struct motor_dev *dev = filp->private_data;

	dev->ops.release(dev);
	return 0;
}

static int motor_ioc_get_info(struct motor_dev *dev, void __user *uarg)
{
	const struct motor_cfg *cfg = dev->cfg;
	struct motor_info info;

	// Clears the reserved bytes too, since the whole record is copied out and must not carry stack
	// contents.
	memset(&info, 0, sizeof(info));
	// Degrees between the user angles: 0 to 350 gives 350, and a start beyond the end gives a
	// negative range.
	info.angle_range = (s16)(cfg->end_angle - cfg->start_angle);
	info.max_speed = cfg->max_speed;
	info.max_steps = cfg->max_steps;
	info.phy_min_steps = cfg->phy_min_steps;
	info.phy_max_steps = cfg->phy_max_steps;
	info.step0_angle = cfg->step0_angle;
	info.forward_direction = cfg->forward_direction;
	if (copy_to_user(uarg, &info, sizeof(info)))
		return -EFAULT;
	return 0;
}

// The record is not cleared here, so its reserved bytes depend on what the back end's get_status
// writes.
static int motor_ioc_get_status(struct motor_dev *dev, void __user *uarg)
{
	struct motor_status st;

	dev->ops.get_status(dev, &st);
	if (copy_to_user(uarg, &st, sizeof(st)))
		return -EFAULT;
	return 0;
}

// Stores the limits as given, without comparing them to the user range; motor_move_bounds does
// that at each move. A move already started keeps the target it was given.
static int motor_ioc_set_limit(struct motor_dev *dev, void __user *uarg)
{
	struct motor_cfg *cfg = dev->cfg;
	struct motor_limit lim;

	if (copy_from_user(&lim, uarg, sizeof(lim)))
		return -EFAULT;
	if (lim.limit_min > lim.limit_max)
		return -EINVAL;

	// Keeps two callers from mixing their pairs. Readers take no lock, hence WRITE_ONCE.
	mutex_lock(&dev->rotate_lock);
	// Any equal pair, such as 5 and 5, restores the full user range instead of pinning the axis to
	// one step.
	if (lim.limit_min == lim.limit_max) {
		WRITE_ONCE(cfg->limit_min, 0);
		WRITE_ONCE(cfg->limit_max, cfg->max_steps);
	} else {
		WRITE_ONCE(cfg->limit_min, lim.limit_min);
		WRITE_ONCE(cfg->limit_max, lim.limit_max);
	}
	mutex_unlock(&dev->rotate_lock);
	return 0;
}

/* Soft limits intersected with the user range, or the mechanical range. */
static void motor_move_bounds(const struct motor_dev *dev, bool phy,
			      s16 *lo, s16 *hi)
{
	const struct motor_cfg *cfg = dev->cfg;

	if (phy) {
		*lo = cfg->phy_min_steps;
		*hi = cfg->phy_max_steps;
		return;
	}
	*lo = max_t(s16, READ_ONCE(cfg->limit_min), 0);
	*hi = min_t(s16, READ_ONCE(cfg->limit_max), cfg->max_steps);
}

// Only the low byte of steps_pos counts, read as signed: 0x00ff means -1, while 0x0100 has a zero
// low byte and gives -EINVAL. That check comes before the stop, so a bad request leaves a running
// move alone.
static int motor_act_calibrate(struct motor_dev *dev,
			       const struct motor_action *act)
{
	const struct motor_cfg *cfg = dev->cfg;
	s8 dir = (s8)(act->steps_pos & 0xff);
	bool at_fwd;
	s16 ret_steps;
	int ret;

	if (!dir)
		return -EINVAL;
	dir = dir > 0 ? 1 : -1;
	dev->ops.stop(dev);

	// Tells whether the run heads for the upper mechanical end. With forward_direction 1, dir 1
	// and a range of -170..12117, a sweep passes -170 as the position to return to, and a plain
	// calibration passes 12117.
	at_fwd = dir == cfg->forward_direction;
	if (act->type == MOTOR_ACT_CALIB_SWEEP)
		ret_steps = at_fwd ? cfg->phy_min_steps : cfg->phy_max_steps;
	else
		ret_steps = at_fwd ? cfg->phy_max_steps : cfg->phy_min_steps;

	ret = motor_start_calibrate(dev, dir, ret_steps);
	if (!ret && (act->flags & MOTOR_ACT_F_WAIT))
		motor_wait_calibrate_end(dev);
	return ret;
}

// Expects a target already checked or clamped by motor_act_target, so even a relative action is
// passed on as ROTATE_ABS.
static int motor_act_move(struct motor_dev *dev,
			  const struct motor_action *act, s16 target)
{
	// Caps the request: 900 with max_speed 600 becomes 600. A speed of 0 passes through unchanged
	// and stands for the fastest.
	u16 speed = min_t(u16, dev->cfg->max_speed, act->speed);
	struct rotate_req req = {
		.mode = ROTATE_ABS,
		.speed = (s16)speed,
		.value = target,
	};

	req.step_freq = (s16)motor_speed_to_freq(dev, req.speed);
	// Set before the work is queued, so that a status poll or the wait below does not take a move
	// that has yet to start for a finished one. The request is likewise handed over before the
	// work that is to run it.
	WRITE_ONCE(dev->is_rotating, 1);
	dev->ops.set_rotate(dev, &req);
	schedule_work(&dev->rotate_work);
	if (act->flags & MOTOR_ACT_F_WAIT)
		motor_wait_rotate_end(dev);
	return 0;
}

/* Works out the target of a move action; 0 or a negative errno. */
static int motor_act_target(const struct motor_dev *dev,
			    const struct motor_action *act, s16 *target)
{
	// Inclusive bounds of the move. They can cross: limits 12000..12500 on an axis with 11946
	// steps give lo 12000 and hi 11946.
	s16 lo, hi;
	int sum;

	motor_move_bounds(dev, act->flags & MOTOR_ACT_F_PHY, &lo, &hi);
	if (act->type == MOTOR_ACT_ABS_MOVE) {
		// An absolute target out of bounds is refused, not clamped. Crossed bounds need no
		// separate test here, because every position then fails one of the two comparisons.
		if (act->steps_pos > hi || act->steps_pos < lo) {
			pr_err("abs mv steps_pos:%d invalid\n", act->steps_pos);
			return -EINVAL;
		}
		*target = act->steps_pos;
		return 0;
	}
	/* Soft limits outside the user range leave nowhere to go. */
	if (lo > hi) {
		pr_err("motor move bounds empty: %d..%d\n", lo, hi);
		return -EINVAL;
	}
	if (act->type == MOTOR_ACT_GOTO_END) {
		*target = (s8)(act->steps_pos & 0xff) > 0 ? hi : lo;
		return 0;
	}
	// Counts from the position at this moment, even during a move. The sum is an int, so two s16
	// values cannot overflow it. It is then clamped: 11900 + 100 with hi 11946 gives 11946.
	sum = READ_ONCE(dev->steps) + act->steps_pos;
	*target = sum > hi ? hi : max_t(int, lo, sum);
	return 0;
}

static int motor_ioc_action(struct motor_dev *dev, void __user *uarg)
{
	struct motor_action act;
	s16 target;
	int ret;

	if (copy_from_user(&act, uarg, sizeof(act)))
		return -EFAULT;
	// Refuses every action during a calibration, MOTOR_ACT_STOP included.
	if (READ_ONCE(dev->is_calibrating))
		return -EBUSY;

	switch (act.type) {
	case MOTOR_ACT_GOTO_END:
	case MOTOR_ACT_ABS_MOVE:
	case MOTOR_ACT_REL_MOVE:
		ret = motor_act_target(dev, &act, &target);
		if (ret)
			return ret;
		return motor_act_move(dev, &act, target);
	case MOTOR_ACT_STOP:
		dev->ops.stop(dev);
		return 0;
	case MOTOR_ACT_CALIB_SWEEP:
	case MOTOR_ACT_CALIB:
		return motor_act_calibrate(dev, &act);
	default:
		pr_err("motor_action unknown type:%d!\n", (int)act.type);
		return -EINVAL;
	}
}

// Sleeps, so it needs process context. Fields are read one by one without a lock, and during a
// move the printed values may belong to different moments.
static void motor_dump(struct motor_dev *dev)
{
	const struct motor_cfg *cfg = dev->cfg;
	const struct motor_model *m = cfg->model;

	msleep(1);
	printk(KERN_DEFAULT "name:%s, steps:%d speed:%d step_freq:%d curr_freq:%d is_rotating:%d is_calibrating:%d rotate_steps:%d rotate_index:%d direction:%d\n",
	       cfg->name, READ_ONCE(dev->steps), READ_ONCE(dev->speed),
	       READ_ONCE(dev->step_freq), READ_ONCE(dev->curr_freq),
	       READ_ONCE(dev->is_rotating), READ_ONCE(dev->is_calibrating),
	       READ_ONCE(dev->rotate_steps), READ_ONCE(dev->rotate_index),
	       READ_ONCE(dev->direction));
	printk(KERN_DEFAULT "start_angle:%d end_angle:%d max_steps:%d limit_min:%d limit_max:%d forward_direction:%d step0_angle:%d max_speed:%d\n",
	       cfg->start_angle, cfg->end_angle, cfg->max_steps,
	       READ_ONCE(cfg->limit_min), READ_ONCE(cfg->limit_max),
	       cfg->forward_direction, cfg->step0_angle, cfg->max_speed);
	printk(KERN_DEFAULT "model: name:%s phase:%d teeth:%u r_ration:%d r_ration_div:%d beats:%d start_freq:%u response_freq:%u\n",
	       m->name, m->phase, m->teeth, m->r_ration, m->r_ration_div,
	       m->beats, m->start_freq, m->response_freq);
	printk(KERN_DEFAULT "construct: phy_min_steps:%d phy_max_steps:%d phy_start_angle:%d phy_end_angle:%d master teeth:%d slave teeth:%d\n",
	       cfg->phy_min_steps, cfg->phy_max_steps, cfg->phy_start_angle,
	       cfg->phy_end_angle, cfg->master_teeth, cfg->slave_teeth);
	printk(KERN_DEFAULT "-------------------------------------------\n");
}

static long motor_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct motor_dev *dev = filp->private_data;
	void __user *uarg = (void __user *)arg;

	if (_IOC_TYPE(cmd) != MOTOR_IOC_MAGIC) {
		pr_err("gpio motors cmd type error!\n");
		return -ENOTTY;
	}
	if (_IOC_NR(cmd) > MOTOR_IOC_MAXNR) {
		pr_err("gpio motors cmd NR error!\n");
		return -ENOTTY;
	}

	// Compares the full command, which also encodes direction and record size. A valid number with
	// a wrong size therefore reaches the default case and nothing is copied. The kernel's ioctl
	// layer turns -ENOIOCTLCMD into -ENOTTY for the caller.
	switch (cmd) {
	case MOTOR_IOC_GET_INFO:
		return motor_ioc_get_info(dev, uarg);
	case MOTOR_IOC_GET_STATUS:
		return motor_ioc_get_status(dev, uarg);
	case MOTOR_IOC_SET_LIMIT:
		return motor_ioc_set_limit(dev, uarg);
	case MOTOR_IOC_ACTION:
		return motor_ioc_action(dev, uarg);
	case MOTOR_IOC_DUMP:
		motor_dump(dev);
		return 0;
	default:
		pr_err("unsupported gpio motors cmd\n");
		return -ENOIOCTLCMD;
	}
}

// The owner field pins the module while a file is open, so unload cannot pull the axis from under
// a caller.
static const struct file_operations motor_fops = {
	.owner = THIS_MODULE,
	.open = motor_open,
	.release = motor_release,
	.unlocked_ioctl = motor_ioctl,
};

// class_create lost its module argument in kernel 6.4.
static struct class *motor_class_create(const char *name)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 4, 0)
	return class_create(name);
#else
	return class_create(THIS_MODULE, name);
#endif
}

// Takes wherever the head stands at load as position 0. Speed starts at the cap, which is what a
// status query shows before the first move.
static void motor_dev_reset(struct motor_dev *cur_motor_dev)
{
	cur_motor_dev->steps = 0;
	cur_motor_dev->speed = (s16)cur_motor_dev->cfg->max_speed;
	mutex_init(&cur_motor_dev->rotate_lock);
	cur_motor_dev->is_rotating = 0;
	cur_motor_dev->is_calibrating = 0;
	cur_motor_dev->rotate_steps = 0;
	cur_motor_dev->rotate_index = 0;
	cur_motor_dev->direction = 1;
}

/*
 * Registers one axis. Returns a negative errno only when the load must
 * fail, so that insmod reports the cause; any other fault is logged,
 * undone in reverse order, and leaves the axis out (0).
 */
static int motor_register(int axis)
{
	struct motor_cfg *cfg = &motor_cfgs[axis];
	struct motor_dev *cur_motor_dev;
	dev_t devno = MKDEV(MOTOR_MAJOR, axis);
	int fatal = 0;
	int ret;

	ret = motor_config_check(cfg);
	// -EINVAL is the one check result that fails the load; any other error leaves just this axis
	// out.
	if (ret == -EINVAL)
		return ret;
	if (ret)
		return 0;
	// The range test must come before the table lookup. Interface 7 fails the range, interface 1
	// is in range but finds an empty slot.
	if (cfg->interface < 0 || cfg->interface >= MOTOR_INTERFACE_SLOTS ||
	    !motor_backends[cfg->interface]) {
		pr_err("motor %d interface %d has no back end\n", axis,
		       cfg->interface);
		return 0;
	}

	cur_motor_dev = kzalloc(sizeof(*cur_motor_dev), GFP_KERNEL);
	if (!cur_motor_dev)
		return 0;
	cur_motor_dev->cfg = cfg;

	ret = register_chrdev_region(devno, 1, "motor");
	if (ret) {
		pr_err("can't get major %d for gpio motor\n", MOTOR_MAJOR);
		goto err_free;
	}
	cur_motor_dev->devno = devno;
	// Install sets the ops that the init call on the next line goes through.
	motor_backends[cfg->interface](cur_motor_dev);
	ret = cur_motor_dev->ops.init(cur_motor_dev);
	if (ret < 0) {
		pr_err("failed to init motor hw\n");
		/*
		 * Bound but its lines cannot be held: loading without the axis
		 * would hide it, so the load fails with the lines' error.
		 */
		if (cfg->hw)
			fatal = ret;
		goto err_region;
	}
	/* Ready before the node appears: an opener may come at once. */
	motor_dev_reset(cur_motor_dev);

	cdev_init(&cur_motor_dev->cdev, &motor_fops);
	cur_motor_dev->cdev.owner = THIS_MODULE;
	ret = cdev_add(&cur_motor_dev->cdev, devno, 1);
	if (ret) {
		pr_err("Error %d adding %s dev\n", ret, cfg->name);
		goto err_exit;
	}
	cur_motor_dev->class = motor_class_create(cfg->name);
	if (IS_ERR(cur_motor_dev->class)) {
		pr_err("failed in creating class.\n");
		goto err_cdev;
	}
	cur_motor_dev->device = device_create(cur_motor_dev->class, NULL,
					      devno, NULL, "%s", cfg->name);
	if (IS_ERR(cur_motor_dev->device)) {
		pr_err("failed in creating device.\n");
		goto err_class;
	}

	// Published last, so that motor_unregister meets only axes with every step done.
	motor_devs[axis] = cur_motor_dev;
	pr_info("Registered character driver %s\n", cfg->name);
	return 0;

// Each label undoes the step that succeeded just before the failing one and falls through to the
// earlier ones. Unless the back end's init set fatal, the result is 0 and the load goes on.
err_class:
	class_destroy(cur_motor_dev->class);
err_cdev:
	cdev_del(&cur_motor_dev->cdev);
err_exit:
	cur_motor_dev->ops.exit(cur_motor_dev);
err_region:
	unregister_chrdev_region(devno, 1);
err_free:
	kfree(cur_motor_dev);
	return fatal;
}

// Does nothing for an axis that was never registered.
static void motor_unregister(int axis)
{
	struct motor_dev *dev = motor_devs[axis];

	if (!dev)
		return;
	// Comes first: the step timer and the work items use the record and its lines, which are given
	// up below.
	motor_engine_shutdown(dev);
	device_destroy(dev->class, dev->devno);
	class_destroy(dev->class);
	cdev_del(&dev->cdev);
	dev->ops.exit(dev);
	unregister_chrdev_region(dev->devno, 1);
	kfree(dev);
	motor_devs[axis] = NULL;
}

static int __init motor_init(void)
{
	int axis, ret;

	BUILD_BUG_ON(sizeof(struct motor_info) != MOTOR_IOC_RECORD_SIZE);
	BUILD_BUG_ON(sizeof(struct motor_status) != MOTOR_IOC_RECORD_SIZE);
	BUILD_BUG_ON(sizeof(struct motor_limit) != MOTOR_IOC_RECORD_SIZE);
	BUILD_BUG_ON(sizeof(struct motor_action) != MOTOR_IOC_RECORD_SIZE);

	if (hrtimer_resolution > NSEC_PER_MSEC)
		pr_info("hrtimer resolution %u ns is coarser than 1 ms: step timing will be wrong\n",
			hrtimer_resolution);

	// Must precede the loop, because motor_register reads the configuration records.
	motor_config_load();
	for (axis = 0; axis < MOTOR_NUM; axis++) {
		if (!motor_axis_enabled(axis))
			continue;
		ret = motor_register(axis);
		if (ret < 0) {
			// Removes the axes before the failing one, which has already undone its own steps. A
			// failure on axis 1 unregisters axis 0; a failure on axis 0 leaves nothing to do.
			while (axis--)
				motor_unregister(axis);
			return ret;
		}
	}
	return 0;
}

static void __exit motor_exit(void)
{
	int axis;

	for (axis = 0; axis < MOTOR_NUM; axis++)
		motor_unregister(axis);
}

module_init(motor_init);
module_exit(motor_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("GPIO stepper motors of a pan/tilt head: character devices x-motor and y-motor");
MODULE_AUTHOR("camplatform developers");
MODULE_VERSION(GIMBAL_VERSION);
// Lets the module be loaded on demand when a node with this major is opened.
MODULE_ALIAS_CHARDEV_MAJOR(MOTOR_MAJOR);
