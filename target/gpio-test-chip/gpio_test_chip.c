// SPDX-License-Identifier: GPL-2.0
/*
 * gpio_test_chip - a GPIO controller with no hardware behind it, for the
 * target test guests only.
 *
 * The guests have no GPIO controller, and the dynamic numbering of this
 * kernel era puts a new chip near the top of the number space, out of reach
 * of drivers that take legacy line numbers below 512. This chip registers at
 * a fixed base and records, per line, the level last written, the number of
 * writes and the number of rising edges, so that a test can check what a
 * driver drove. The record is read from the read-only module parameter
 * "state", one line per GPIO: "<number> <level> <writes> <rises>".
 *
 * Writes may come from hard-interrupt context (an hrtimer callback), so the
 * chip does not sleep and its record is plain atomics.
 */
#include <linux/atomic.h>
#include <linux/gpio/driver.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>

#define TEST_CHIP_MAX_LINES 32

static int base = 100;
module_param(base, int, 0444);
MODULE_PARM_DESC(base, "Number of the first line (fixed, below 512)");

static int ngpio = 8;
module_param(ngpio, int, 0444);
MODULE_PARM_DESC(ngpio, "Number of lines (at most 32)");

struct test_line {
	atomic_t level;
	atomic_t writes;
	atomic_t rises;
	atomic_t output;
};

static struct test_line lines[TEST_CHIP_MAX_LINES];
static struct gpio_chip chip;
static bool chip_added;

static void test_line_write(unsigned int offset, int value)
{
	struct test_line *l = &lines[offset];
	int old = atomic_xchg(&l->level, !!value);

	atomic_inc(&l->writes);
	if (!old && value)
		atomic_inc(&l->rises);
}

static int test_chip_get_direction(struct gpio_chip *gc, unsigned int offset)
{
	return atomic_read(&lines[offset].output) ? GPIO_LINE_DIRECTION_OUT :
						    GPIO_LINE_DIRECTION_IN;
}

static int test_chip_direction_input(struct gpio_chip *gc, unsigned int offset)
{
	atomic_set(&lines[offset].output, 0);
	return 0;
}

static int test_chip_direction_output(struct gpio_chip *gc,
				      unsigned int offset, int value)
{
	atomic_set(&lines[offset].output, 1);
	test_line_write(offset, value);
	return 0;
}

static int test_chip_get(struct gpio_chip *gc, unsigned int offset)
{
	return atomic_read(&lines[offset].level);
}

static void test_chip_set(struct gpio_chip *gc, unsigned int offset, int value)
{
	test_line_write(offset, value);
}

static int state_get(char *buf, const struct kernel_param *kp)
{
	int len = 0;
	int i;

	for (i = 0; i < ngpio; i++)
		len += scnprintf(buf + len, PAGE_SIZE - len, "%d %d %d %d\n",
				 base + i, atomic_read(&lines[i].level),
				 atomic_read(&lines[i].writes),
				 atomic_read(&lines[i].rises));
	return len;
}

static const struct kernel_param_ops state_ops = {
	.get = state_get,
};
module_param_cb(state, &state_ops, NULL, 0444);
MODULE_PARM_DESC(state, "Per line: number, level, writes, rising edges");

static int __init gpio_test_chip_init(void)
{
	int ret;

	if (ngpio < 1 || ngpio > TEST_CHIP_MAX_LINES || base < 0 ||
	    base + ngpio > 512) {
		pr_err("gpio_test_chip: base %d ngpio %d out of range\n",
		       base, ngpio);
		return -EINVAL;
	}
	chip.label = "gpio-test-chip";
	chip.owner = THIS_MODULE;
	chip.base = base;
	chip.ngpio = ngpio;
	chip.can_sleep = false;
	chip.get_direction = test_chip_get_direction;
	chip.direction_input = test_chip_direction_input;
	chip.direction_output = test_chip_direction_output;
	chip.get = test_chip_get;
	chip.set = test_chip_set;
	ret = gpiochip_add_data(&chip, NULL);
	if (ret) {
		pr_err("gpio_test_chip: gpiochip_add_data failed: %d\n", ret);
		return ret;
	}
	chip_added = true;
	pr_info("gpio_test_chip: lines %d-%d\n", base, base + ngpio - 1);
	return 0;
}

static void __exit gpio_test_chip_exit(void)
{
	if (chip_added)
		gpiochip_remove(&chip);
}

module_init(gpio_test_chip_init);
module_exit(gpio_test_chip_exit);
MODULE_DESCRIPTION("Recording GPIO controller for target tests");
MODULE_LICENSE("GPL");
