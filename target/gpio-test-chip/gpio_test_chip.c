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
 * Every write also goes, with its time (ktime_get_ns), into a bounded trace
 * in debugfs, "gpio_test_chip/trace": a first line "start <ns> base <n>
 * levels <level>..." (the levels of all lines when the trace began), a line
 * "dropped <count>" (writes that found the trace full), then one line per
 * write, "<ns> <number> <level>". Writing anything to the file starts the
 * trace anew.
 *
 * Writes may come from hard-interrupt context (an hrtimer callback), so the
 * chip does not sleep: its record is plain atomics and its trace is guarded
 * by a spinlock taken with interrupts off. A reader gets a copy of the trace
 * taken under that lock when it opens the file, so a restart while it reads
 * cannot mix two runs.
 *
 * Built for Linux 4.9 and later: GPIO_LINE_DIRECTION_IN/OUT name from 5.5
 * on the values that get_direction has always returned.
 */
#include <linux/atomic.h>
#include <linux/debugfs.h>
#include <linux/gpio/driver.h>
#include <linux/kernel.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/seq_file.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#ifndef GPIO_LINE_DIRECTION_IN
#define GPIO_LINE_DIRECTION_IN 1
#define GPIO_LINE_DIRECTION_OUT 0
#endif

#define TEST_CHIP_MAX_LINES 32
/* Room for moves of a few hundred steps (four writes per step). */
#define TEST_CHIP_TRACE_LEN 8192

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

struct trace_entry {
	u64 ns;
	u8 offset;
	u8 level;
};

/* One run of the trace, from a restart on. */
struct trace_run {
	u64 start_ns;
	u8 start_levels[TEST_CHIP_MAX_LINES];
	unsigned int len;
	unsigned int dropped;
	struct trace_entry entries[TEST_CHIP_TRACE_LEN];
};

static struct test_line lines[TEST_CHIP_MAX_LINES];
static DEFINE_SPINLOCK(trace_lock);
static struct trace_run trace;
static struct gpio_chip chip;
static bool chip_added;
static struct dentry *debug_dir;

static void trace_write(unsigned int offset, int value)
{
	unsigned long flags;

	spin_lock_irqsave(&trace_lock, flags);
	if (trace.len < TEST_CHIP_TRACE_LEN) {
		struct trace_entry *e = &trace.entries[trace.len++];

		e->ns = ktime_get_ns();
		e->offset = offset;
		e->level = !!value;
	} else {
		trace.dropped++;
	}
	spin_unlock_irqrestore(&trace_lock, flags);
}

static void trace_restart(void)
{
	unsigned long flags;
	int i;

	spin_lock_irqsave(&trace_lock, flags);
	trace.start_ns = ktime_get_ns();
	for (i = 0; i < TEST_CHIP_MAX_LINES; i++)
		trace.start_levels[i] = atomic_read(&lines[i].level);
	trace.len = 0;
	trace.dropped = 0;
	spin_unlock_irqrestore(&trace_lock, flags);
}

static void test_line_write(unsigned int offset, int value)
{
	struct test_line *l = &lines[offset];
	int old = atomic_xchg(&l->level, !!value);

	atomic_inc(&l->writes);
	if (!old && value)
		atomic_inc(&l->rises);
	trace_write(offset, value);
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

/* Prints the copy of the run that trace_open took. */
static int trace_show(struct seq_file *m, void *unused)
{
	const struct trace_run *run = m->private;
	unsigned int i;
	int n;

	seq_printf(m, "start %llu base %d levels", run->start_ns, base);
	for (n = 0; n < ngpio; n++)
		seq_printf(m, " %u", run->start_levels[n]);
	seq_printf(m, "\ndropped %u\n", run->dropped);
	for (i = 0; i < run->len; i++)
		seq_printf(m, "%llu %d %u\n", run->entries[i].ns,
			   base + run->entries[i].offset,
			   run->entries[i].level);
	return 0;
}

/*
 * The whole run is copied under the lock: printing from the live trace
 * would show entries of a run started meanwhile under the old header.
 */
static int trace_open(struct inode *inode, struct file *file)
{
	struct trace_run *run = vmalloc(sizeof(*run));
	unsigned long flags;
	int ret;

	if (!run)
		return -ENOMEM;
	spin_lock_irqsave(&trace_lock, flags);
	memcpy(run, &trace, offsetof(struct trace_run, entries));
	memcpy(run->entries, trace.entries,
	       trace.len * sizeof(trace.entries[0]));
	spin_unlock_irqrestore(&trace_lock, flags);
	ret = single_open(file, trace_show, run);
	if (ret)
		vfree(run);
	return ret;
}

static int trace_release(struct inode *inode, struct file *file)
{
	struct seq_file *m = file->private_data;

	vfree(m->private);
	return single_release(inode, file);
}

static ssize_t trace_clear(struct file *file, const char __user *buf,
			   size_t count, loff_t *pos)
{
	trace_restart();
	return count;
}

static const struct file_operations trace_fops = {
	.owner = THIS_MODULE,
	.open = trace_open,
	.read = seq_read,
	.llseek = seq_lseek,
	.write = trace_clear,
	.release = trace_release,
};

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
	trace_restart();
	/* The trace is a test aid: the chip works without it. */
	debug_dir = debugfs_create_dir("gpio_test_chip", NULL);
	debugfs_create_file("trace", 0600, debug_dir, NULL, &trace_fops);
	pr_info("gpio_test_chip: lines %d-%d\n", base, base + ngpio - 1);
	return 0;
}

static void __exit gpio_test_chip_exit(void)
{
	debugfs_remove_recursive(debug_dir);
	if (chip_added)
		gpiochip_remove(&chip);
}

module_init(gpio_test_chip_init);
module_exit(gpio_test_chip_exit);
MODULE_DESCRIPTION("Recording GPIO controller for target tests");
MODULE_LICENSE("GPL");
