/*
 * gimbal_host: the gimbal module's own sources over a user-space stand-in
 * of the kernel, for tests, the demo and `gimbalctl --sim`.
 *
 * Load the module with a parameter string, open "x-motor" or "y-motor" and
 * issue ioctls; the module's own file operations run. Step timers run on a
 * virtual clock, so a move of thousands of steps takes milliseconds and its
 * step times are exact. All functions are thread-safe.
 */
#ifndef GIMBAL_HOST_H
#define GIMBAL_HOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct file;
struct hrtimer;

/* Module: "NAME=value NAME=value"; parameters not named keep their defaults.
 * Returns the init result, -EEXIST when loaded, -ENOENT/-EINVAL for a bad
 * parameter. Unload fails with -EBUSY while files are open. */
int host_module_load(const char *params);
/* A load script for one axis: x is a 24BYJ48_64 on 12:36 gears over 0..350
 * degrees (mechanical -5..355) on lines 10..13, at most 60 degrees/s; y off. */
const char *host_example_params(void);
/* The example pan/tilt head: x as above (at most 60 degrees/s), y a
 * 24BYJ48_64 on 1:1 gears over 0..90 degrees (mechanical -2..92) on lines
 * 20..23, winding sense -1, at most 30 degrees/s. */
const char *host_pan_tilt_params(void);
int host_module_unload(void);
int host_module_loaded(void);

/* Parameters as sysfs shows them (value written into buf). */
int host_param_count(void);
const char *host_param_name(int i);
unsigned int host_param_perm(int i);
int host_param_read(const char *name, char *buf, size_t len);
/* The kernel's name of its type ("int", "ushort", "short", "charp"). */
const char *host_param_type(int i);
int host_param_write(const char *name, const char *value);

/* Files on the devices; flags are O_RDONLY, O_WRONLY or O_RDWR. */
int host_open(const char *devname, int flags, struct file **out);
long host_ioctl(struct file *filp, unsigned int cmd, void *arg);
void host_close(struct file *filp);
int host_device_exists(const char *devname);
/* Registrations still held (regions, cdevs, classes, devices, lines). */
int host_registrations(void);

/* Kernel log: each printk call is one line, without its newline. Level is
 * 0..7, or -1 for the default level. */
void host_log_clear(void);
int host_log_count(void);
int host_log_line(int i, char *buf, size_t len);	/* returns the level */
int host_log_find(const char *substr);	/* first line index or -1 */
int host_log_level(const char *substr);	/* level of that line, or -2 */
/* Also print each line, as "  [kernel] TEXT", to descriptor 1 (standard
 * output) or 2 (standard error); 0 stops it. */
void host_log_echo(int fd);

/* GPIO lines. */
struct host_gpio_event {
	int64_t t_ns;		/* virtual time of the write */
	unsigned int gpio;
	int value;
};
void host_gpio_trace(int on);
void host_gpio_trace_clear(void);
size_t host_gpio_trace_get(struct host_gpio_event *out, size_t max);
int host_gpio_value(unsigned int gpio);
const char *host_gpio_label(unsigned int gpio);	/* NULL when not held */
/* Makes requests of one line fail with err (0 clears all). */
void host_gpio_fail_request(unsigned int gpio, int err);
/* Another driver's hold on a line, requested as that driver would: 0, or
 * -EBUSY when the line is held already. Counted in host_registrations(). */
int host_gpio_claim(unsigned int gpio, const char *label);
void host_gpio_unclaim(unsigned int gpio);

/* Fault injection: the nth next call of fn fails ("kzalloc",
 * "register_chrdev_region", "cdev_add", "class_create", "device_create",
 * "copy_to_user", "copy_from_user" counting both copies as "uaccess"). */
void host_fault_inject(const char *fn, int nth);
void host_fault_clear(void);

/* Virtual clock. */
int64_t host_time_now_ns(void);
/* Hold: no expiry fires until released. */
void host_time_hold(void);
void host_time_release(void);
/* Evaluated after every expiry; when it returns nonzero the clock holds. */
void host_time_hold_when(int (*pred)(void *arg), void *arg);
/* Called after every expiry, on the timer thread. */
void host_time_tick_hook(void (*fn)(struct hrtimer *timer, void *arg), void *arg);
/* Hold: queued work items wait until released. */
void host_workqueue_hold(int on);
/* Waits until no timer is armed and no work item is queued or running. */
int host_wait_idle(int timeout_ms);
/* What hrtimer_resolution reports (default 1 ns, a high-resolution kernel). */
void host_hrtimer_resolution(unsigned int ns);
/* Real microseconds per msleep millisecond (default 1000). */
void host_msleep_scale(unsigned int us_per_ms);
/* msleep and kzalloc calls made so far by the calling thread. */
long host_thread_sleeps(void);
long host_thread_allocs(void);

#ifdef __cplusplus
}
#endif

#endif /* GIMBAL_HOST_H */
