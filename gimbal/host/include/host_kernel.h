/*
 * User-space stand-in for the kernel services the gimbal module uses, under
 * the kernel's own names and semantics, so the module sources build
 * unchanged into a library for tests. Every <linux/...> header of this
 * directory includes this one file.
 *
 * Differences that matter: hrtimers run on a virtual clock (an expiry fires
 * at once and advances the clock to its expiry time), GPIO writes are
 * traced with that clock, printk is captured, and the user copies, the
 * allocation and the registration calls can be made to fail.
 */
#ifndef GIMBAL_HOST_KERNEL_H
#define GIMBAL_HOST_KERNEL_H

#include <linux/types.h>	/* the C library's __u8 .. __s64 */
/* The C library's <errno.h> first: some (uClibc) undefine EDOM, EILSEQ and
 * ERANGE in their own errno header when the kernel's came before it. */
#include <errno.h>
#include <linux/errno.h>
#include <linux/ioctl.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef __u8 u8;
typedef __s8 s8;
typedef __u16 u16;
typedef __s16 s16;
typedef __u32 u32;
typedef __s32 s32;
typedef __u64 u64;
typedef __s64 s64;
typedef unsigned short ushort;
typedef s64 ktime_t;
typedef unsigned int gfp_t;

#define KERNEL_VERSION(a, b, c)	(((a) << 16) + ((b) << 8) + (c))
/* The target kernel: version guards take its branch on the host. */
#define LINUX_VERSION_CODE	KERNEL_VERSION(4, 9, 0)

#define __init
#define __exit
#define __user
#define BIT(n)			(1UL << (n))
#define NSEC_PER_SEC		1000000000L
#define NSEC_PER_MSEC		1000000L
#define ENOIOCTLCMD		515

/* Shared words the module polls: relaxed atomics make them visible to TSan. */
#define READ_ONCE(x)		__atomic_load_n(&(x), __ATOMIC_RELAXED)
#define WRITE_ONCE(x, v)	__atomic_store_n(&(x), (v), __ATOMIC_RELAXED)

#define container_of(ptr, type, member) \
	((type *)((char *)(ptr) - offsetof(type, member)))

#ifndef __cplusplus
#define min_t(t, a, b)	({ t __a = (a); t __b = (b); __a < __b ? __a : __b; })
#define max_t(t, a, b)	({ t __a = (a); t __b = (b); __a > __b ? __a : __b; })
#define min(a, b)	min_t(__typeof__(a), a, b)
#define max(a, b)	max_t(__typeof__(a), a, b)
#define clamp(v, lo, hi) min(max(v, lo), hi)
#endif

#define BUILD_BUG_ON(cond)	((void)sizeof(char[1 - 2 * !!(cond)]))

/* errors as pointers */
#define MAX_ERRNO	4095
#define IS_ERR(p)	((unsigned long)(p) >= (unsigned long)-MAX_ERRNO)
#define PTR_ERR(p)	((long)(p))
#define ERR_PTR(e)	((void *)(long)(e))

/* printk: the level is the character after KERN_SOH; "d" is the default. */
#define KERN_SOH	"\001"
#define KERN_ERR	KERN_SOH "3"
#define KERN_INFO	KERN_SOH "6"
#define KERN_DEFAULT	KERN_SOH "d"
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
#define pr_err(fmt, ...)	printk(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...)	printk(KERN_INFO fmt, ##__VA_ARGS__)

size_t strscpy(char *dst, const char *src, size_t size);

/* memory */
#define GFP_KERNEL	0u
void *kzalloc(size_t size, gfp_t flags);
void kfree(const void *p);

/* modules and parameters */
struct module {
	const char *name;
};
extern struct module __this_module;
#define THIS_MODULE	(&__this_module)

enum host_param_type {
	HOST_PARAM_int,
	HOST_PARAM_ushort,
	HOST_PARAM_short,
	HOST_PARAM_charp,
};

struct host_param {
	const char *name;
	enum host_param_type type;
	void *value;
	unsigned int perm;
	union {
		int i;
		unsigned short us;
		short s;
		char *cp;
	} def;			/* value at program start, restored at each load */
};

void host_param_register(struct host_param *p);

#define HOST_DECL_END(tag)	struct host_decl_end_##tag
#define module_param_named(name, var, type, perm)			\
	static struct host_param host_param_##name = {			\
		#name, HOST_PARAM_##type, &(var), perm, { 0 } };	\
	__attribute__((constructor)) static void host_param_reg_##name(void) \
	{ host_param_register(&host_param_##name); }			\
	HOST_DECL_END(name)
#define module_init(fn)							\
	int host_module_init_call(void);				\
	int host_module_init_call(void) { return fn(); }		\
	HOST_DECL_END(init)
#define module_exit(fn)							\
	void host_module_exit_call(void);				\
	void host_module_exit_call(void) { fn(); }			\
	HOST_DECL_END(exit)
#define MODULE_LICENSE(s)		HOST_DECL_END(license)
#define MODULE_DESCRIPTION(s)		HOST_DECL_END(description)
#define MODULE_AUTHOR(s)		HOST_DECL_END(author)
#define MODULE_VERSION(s)		HOST_DECL_END(version)
#define MODULE_PARM_DESC(name, s)	HOST_DECL_END(parm_desc_##name)
#define MODULE_ALIAS_CHARDEV_MAJOR(m)	HOST_DECL_END(alias)

/* locks */
struct mutex {
	pthread_mutex_t m;
	const char *name;
};
void host_mutex_init(struct mutex *m, const char *name);
#define mutex_init(m)	host_mutex_init(m, #m)
void mutex_lock(struct mutex *m);
void mutex_unlock(struct mutex *m);

typedef struct {
	pthread_mutex_t m;
} spinlock_t;
void spin_lock_init(spinlock_t *l);
void host_spin_lock(spinlock_t *l);
void host_spin_unlock(spinlock_t *l);
#define spin_lock_irqsave(l, flags) \
	do { host_spin_lock(l); (flags) = 0; } while (0)
#define spin_unlock_irqrestore(l, flags) \
	do { (void)(flags); host_spin_unlock(l); } while (0)

void msleep(unsigned int ms);

/* character devices, classes, files */
#define MINORBITS	20
#define MKDEV(ma, mi)	(((dev_t)(ma) << MINORBITS) | (dev_t)(mi))
#define MAJOR(d)	((unsigned int)((d) >> MINORBITS))
#define MINOR(d)	((unsigned int)((d) & ((1U << MINORBITS) - 1)))

#define FMODE_READ	0x1u
#define FMODE_WRITE	0x2u

struct file;
struct inode;
struct file_operations {
	struct module *owner;
	int (*open)(struct inode *inode, struct file *filp);
	int (*release)(struct inode *inode, struct file *filp);
	long (*unlocked_ioctl)(struct file *filp, unsigned int cmd,
			       unsigned long arg);
};

struct cdev {
	struct module *owner;
	const struct file_operations *ops;
	dev_t dev;
	unsigned int count;
};

struct inode {
	struct cdev *i_cdev;
	dev_t i_rdev;
};

struct file {
	unsigned int f_mode;
	unsigned int f_flags;
	void *private_data;
	struct inode *f_inode;
};

int register_chrdev_region(dev_t from, unsigned int count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned int count);
void cdev_init(struct cdev *cdev, const struct file_operations *fops);
int cdev_add(struct cdev *cdev, dev_t dev, unsigned int count);
void cdev_del(struct cdev *cdev);

/* "class" is a C++ keyword: the C++ side of the stand-in names it otherwise. */
#ifdef __cplusplus
#define HOST_CLASS host_class
#else
#define HOST_CLASS class
#endif
struct HOST_CLASS;
struct device;
struct HOST_CLASS *class_create(struct module *owner, const char *name);
void class_destroy(struct HOST_CLASS *cls);
struct device *device_create(struct HOST_CLASS *cls, struct device *parent,
			     dev_t devt, void *drvdata, const char *fmt, ...)
	__attribute__((format(printf, 5, 6)));
void device_destroy(struct HOST_CLASS *cls, dev_t devt);

unsigned long copy_to_user(void *to, const void *from, unsigned long n);
unsigned long copy_from_user(void *to, const void *from, unsigned long n);

/* legacy GPIO numbers */
#define GPIOF_OUT_INIT_LOW	0ul
int gpio_request_one(unsigned int gpio, unsigned long flags, const char *label);
void gpio_free(unsigned int gpio);
void gpio_set_value(unsigned int gpio, int value);

/* high-resolution timers on the virtual clock */
enum hrtimer_restart {
	HRTIMER_NORESTART,
	HRTIMER_RESTART,
};
enum hrtimer_mode {
	HRTIMER_MODE_ABS = 0,
	HRTIMER_MODE_REL = 1,
};
struct hrtimer {
	enum hrtimer_restart (*function)(struct hrtimer *timer);
	ktime_t expires;
	int armed;		/* host: queued on the virtual clock */
	u64 seq;		/* host: arming order among equal expiries */
};
extern unsigned int hrtimer_resolution;
void hrtimer_init(struct hrtimer *timer, clockid_t clock, enum hrtimer_mode mode);
void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 slack,
			    enum hrtimer_mode mode);
u64 hrtimer_forward_now(struct hrtimer *timer, ktime_t interval);
int hrtimer_cancel(struct hrtimer *timer);

static inline ktime_t ktime_set(s64 secs, unsigned long nsecs)
{
	return secs * NSEC_PER_SEC + (s64)nsecs;
}

static inline ktime_t ns_to_ktime(u64 ns)
{
	return (ktime_t)ns;
}

/* the system work queue */
struct work_struct {
	void (*func)(struct work_struct *work);
	int pending;		/* host: queued, not yet started */
	int running;		/* host: a worker runs it */
};
void host_init_work(struct work_struct *work, void (*func)(struct work_struct *));
#define INIT_WORK(w, f)	host_init_work(w, f)
bool schedule_work(struct work_struct *work);
bool flush_work(struct work_struct *work);
bool cancel_work_sync(struct work_struct *work);

#ifdef __cplusplus
}
#endif

#endif /* GIMBAL_HOST_KERNEL_H */
