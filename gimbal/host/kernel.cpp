// User-space stand-in for the kernel services of the gimbal module. See
// host_kernel.h for what it provides and gimbal_host.h for the test API.
//
// One mutex per service. The virtual clock is driven by one timer thread
// that always fires the earliest armed hrtimer and moves the clock to its
// expiry; the system work queue is a small pool of worker threads. Both run
// for the life of the process.
#include "host_kernel.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gimbal_host.h"

extern "C" int host_module_init_call(void);
extern "C" void host_module_exit_call(void);

struct module __this_module = {"gimbal"};
unsigned int hrtimer_resolution = 1;

namespace {

// Both caps bound memory in different ways: a full log drops its oldest line, while a full trace
// (1 << 22 = 4194304 events) drops the newest event.
constexpr size_t kLogMax = 20000;
constexpr size_t kTraceMax = 1u << 22;
constexpr int kWorkers = 4;

// Returns the one shared T of the process, built on first use, so callers do not depend on the
// order of static initialisation. The type itself is the key: two services that need separate
// state must use separate struct types.
template <typename T>
T &leak() {
    // Threads outlive main(); their state must never be destroyed.
    static T *p = new T();
    return *p;
}

// ---- faults
struct Faults {
    std::mutex mu;
    std::map<std::string, int> nth;
};

// Counts down one call of fn and tells whether this call must fail. With a count of 3 the first
// two calls leave 2 and 1 and pass, and the third reaches 0 and fails. Names that are not armed
// cost only the lookup.
bool fault_hit(const char *fn) {
    auto &f = leak<Faults>();
    std::lock_guard<std::mutex> g(f.mu);
    auto it = f.nth.find(fn);
    if (it == f.nth.end())
        return false;
    if (--it->second > 0)
        return false;
    // Dropping the entry makes the fault fire once; later calls succeed until it is armed again.
    f.nth.erase(it);
    return true;
}

// ---- log
struct Log {
    std::mutex mu;
    std::deque<std::pair<int, std::string>> lines;
    FILE *echo = nullptr;
};

// ---- params
struct Params {
    std::mutex mu;
    std::vector<host_param *> all;
    // Freed only at the next load, after the defaults are back in place. A string replaced by a
    // later write therefore stays valid for code that still holds the pointer.
    std::vector<char *> owned;  // charp values the loader allocated
};

// ---- devices
struct Devices {
    std::mutex mu;
    std::map<dev_t, std::string> regions;
    std::map<dev_t, cdev *> cdevs;
    std::vector<host_class *> classes;
    std::map<std::string, struct device *> devices;
    bool loaded = false;
    // Raised by host_open and lowered by host_close; while it is not zero, host_module_unload
    // answers -EBUSY.
    int open_files = 0;
};

// ---- gpio
struct Line {
    int value = 0;
    // Doubles as the claim flag: null means the line is free. Only the pointer is kept, so the
    // caller's string must outlive the claim.
    const char *label = nullptr;
    // Positive errno that gpio_request_one returns negated; 0 lets requests through. It survives
    // gpio_free.
    int fail = 0;
};
struct Gpio {
    std::mutex mu;
    std::map<unsigned, Line> lines;
    bool trace = false;
    std::vector<host_gpio_event> events;
};

// ---- virtual clock
struct Clock {
    std::mutex mu;
    std::condition_variable wake, done;
    std::vector<hrtimer *> armed;
    // Virtual nanoseconds. It is atomic so that gpio_set_value and hrtimer_forward_now can read it
    // without taking mu.
    std::atomic<int64_t> now{0};
    // The timer whose callback is in progress, or null. hrtimer_cancel waits on done until this is
    // no longer its timer.
    hrtimer *running = nullptr;
    u64 seq = 0;
    bool held = false;
    // The predicate and the hook run on the clock thread after a timer callback, with mu released.
    int (*pred)(void *) = nullptr;
    void *pred_arg = nullptr;
    void (*hook)(hrtimer *, void *) = nullptr;
    void *hook_arg = nullptr;
    std::once_flag started;
};

// ---- work queue
struct Queue {
    std::mutex mu;
    std::condition_variable wake, done;
    std::deque<work_struct *> items;
    int busy = 0;
    bool held = false;
    std::once_flag started;
};

// Real microseconds slept for each millisecond requested; 1000 is real time.
std::atomic<unsigned> g_msleep_us{1000};
// Kept per thread, so a tick hook, which runs on the clock thread, can read how often timer
// callbacks slept or allocated without counting the work done by other threads.
thread_local long t_sleeps, t_allocs;

}  // namespace

// This type and device stay outside the unnamed namespace because the extern "C" functions use
// them in their signatures; inside it they would be different types.
struct host_class {
    std::string name;
};
struct device {
    dev_t devt;
    host_class *cls;
    std::string name;
};

// ----------------------------------------------------------------- printk

extern "C" int printk(const char *fmt, ...) {
    // A level prefix is the byte \001 followed by one character. Digits 0 to 7 give the level, and
    // another character leaves -1, but both bytes are skipped either way so that they never reach
    // the text.
    int level = -1;
    if (fmt[0] == '\001' && fmt[1]) {
        level = fmt[1] >= '0' && fmt[1] <= '7' ? fmt[1] - '0' : -1;
        fmt += 2;
    }
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 511 characters is cut in the stored line, while n still holds the full formatted
    // length, trailing newlines included, and is what the caller gets back.
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::string line(buf);
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    auto &l = leak<Log>();
    std::lock_guard<std::mutex> g(l.mu);
    if (l.echo)
        fprintf(l.echo, "  [kernel] %s\n", line.c_str());
    l.lines.emplace_back(level, std::move(line));
    if (l.lines.size() > kLogMax)
        l.lines.pop_front();
    return n;
}

extern "C" void host_log_clear(void) {
    auto &l = leak<Log>();
    std::lock_guard<std::mutex> g(l.mu);
    l.lines.clear();
}

extern "C" int host_log_count(void) {
    auto &l = leak<Log>();
    std::lock_guard<std::mutex> g(l.mu);
    return static_cast<int>(l.lines.size());
}

// Copies the line, cut to len, and returns its level. A bad index gives -2, because -1 already
// means a line without a level.
extern "C" int host_log_line(int i, char *buf, size_t len) {
    auto &l = leak<Log>();
    std::lock_guard<std::mutex> g(l.mu);
    if (i < 0 || static_cast<size_t>(i) >= l.lines.size())
        return -2;
    snprintf(buf, len, "%s", l.lines[i].second.c_str());
    return l.lines[i].first;
}

extern "C" int host_log_find(const char *substr) {
    auto &l = leak<Log>();
    std::lock_guard<std::mutex> g(l.mu);
    for (size_t i = 0; i < l.lines.size(); ++i)
        if (l.lines[i].second.find(substr) != std::string::npos)
            return static_cast<int>(i);
    return -1;
}

// Level of the oldest line containing substr, or -2 if there is none. The small buffer only
// satisfies host_log_line; the text is thrown away.
extern "C" int host_log_level(const char *substr) {
    int i = host_log_find(substr);
    if (i < 0)
        return -2;
    char buf[8];
    return host_log_line(i, buf, sizeof buf);
}

// Mirrors later lines to stdout for 1 or stderr for 2; any other value turns the echo off.
extern "C" void host_log_echo(int fd) {
    auto &l = leak<Log>();
    std::lock_guard<std::mutex> g(l.mu);
    l.echo = fd == 1 ? stdout : fd == 2 ? stderr : nullptr;
}

// ----------------------------------------------------------- small services

extern "C" size_t strscpy(char *dst, const char *src, size_t size) {
    size_t n = strnlen(src, size);
    if (n == size) {
        memcpy(dst, src, size - 1);
        dst[size - 1] = 0;
        return static_cast<size_t>(-E2BIG);
    }
    memcpy(dst, src, n + 1);
    return n;
}

extern "C" void *kzalloc(size_t size, gfp_t) {
    // Counted before the fault check, so an attempt that is made to fail still shows up in
    // host_thread_allocs.
    t_allocs++;
    if (fault_hit("kzalloc"))
        return nullptr;
    return calloc(1, size);
}

extern "C" void kfree(const void *p) { free(const_cast<void *>(p)); }

extern "C" void host_mutex_init(struct mutex *m, const char *name) {
    pthread_mutex_init(&m->m, nullptr);
    m->name = name;
}
extern "C" void mutex_lock(struct mutex *m) { pthread_mutex_lock(&m->m); }
extern "C" void mutex_unlock(struct mutex *m) { pthread_mutex_unlock(&m->m); }
extern "C" void spin_lock_init(spinlock_t *l) { pthread_mutex_init(&l->m, nullptr); }
extern "C" void host_spin_lock(spinlock_t *l) { pthread_mutex_lock(&l->m); }
extern "C" void host_spin_unlock(spinlock_t *l) { pthread_mutex_unlock(&l->m); }

// Sleeps in real time scaled by g_msleep_us and leaves the virtual clock alone. At a scale of 10,
// msleep(50) takes about 500 microseconds.
extern "C" void msleep(unsigned int ms) {
    t_sleeps++;
    usleep(static_cast<useconds_t>(ms) * g_msleep_us.load());
}

extern "C" long host_thread_sleeps(void) { return t_sleeps; }
extern "C" long host_thread_allocs(void) { return t_allocs; }

// Zero is raised to 1, so a requested sleep still gives up the CPU for a moment.
extern "C" void host_msleep_scale(unsigned int us_per_ms) { g_msleep_us = us_per_ms ? us_per_ms : 1; }

// Like the kernel call, returns the number of bytes not copied: here either all of n or 0, never a
// partial copy. A null pointer fails before the fault counter is touched. Both copy directions
// share the name "uaccess", so an armed count covers them together.
extern "C" unsigned long copy_to_user(void *to, const void *from, unsigned long n) {
    if (!to || fault_hit("uaccess"))
        return n;
    memcpy(to, from, n);
    return 0;
}

extern "C" unsigned long copy_from_user(void *to, const void *from, unsigned long n) {
    if (!from || fault_hit("uaccess"))
        return n;
    memcpy(to, from, n);
    return 0;
}

// Makes the nth call of fn from now on fail; values below 1 mean the next call. Arming the same
// name again replaces the old count.
extern "C" void host_fault_inject(const char *fn, int nth) {
    auto &f = leak<Faults>();
    std::lock_guard<std::mutex> g(f.mu);
    f.nth[fn] = nth < 1 ? 1 : nth;
}

extern "C" void host_fault_clear(void) {
    auto &f = leak<Faults>();
    std::lock_guard<std::mutex> g(f.mu);
    f.nth.clear();
}

// ------------------------------------------------------------- parameters

namespace {

// Saves the value the variable has at registration. For charp only the pointer is saved, so a
// default string never enters Params::owned and is never freed.
void param_store_default(host_param *p) {
    switch (p->type) {
    case HOST_PARAM_int: p->def.i = *static_cast<int *>(p->value); break;
    case HOST_PARAM_ushort: p->def.us = *static_cast<unsigned short *>(p->value); break;
    case HOST_PARAM_short: p->def.s = *static_cast<short *>(p->value); break;
    case HOST_PARAM_charp: p->def.cp = *static_cast<char **>(p->value); break;
    }
}

void param_restore_default(host_param *p) {
    switch (p->type) {
    case HOST_PARAM_int: *static_cast<int *>(p->value) = p->def.i; break;
    case HOST_PARAM_ushort: *static_cast<unsigned short *>(p->value) = p->def.us; break;
    case HOST_PARAM_short: *static_cast<short *>(p->value) = p->def.s; break;
    case HOST_PARAM_charp: *static_cast<char **>(p->value) = p->def.cp; break;
    }
}

host_param *param_find(Params &ps, const std::string &name) {
    for (auto *p : ps.all)
        if (name == p->name)
            return p;
    return nullptr;
}

// Parses like the kernel's kstrto* helpers: whole string, range-checked.
int param_set(Params &ps, host_param *p, const char *text) {
    if (p->type == HOST_PARAM_charp) {
        char *s = strdup(text);
        ps.owned.push_back(s);
        *static_cast<char **>(p->value) = s;
        return 0;
    }
    char *end = nullptr;
    errno = 0;
    // Base 0 accepts prefixes: "0x10" gives 16 and "010" gives 8. The test below rejects an empty
    // value (end == text), trailing characters as in "12a" (*end) and overflow of long (errno,
    // which is why it is cleared first).
    long v = strtol(text, &end, 0);
    if (errno || end == text || *end)
        return -EINVAL;
    switch (p->type) {
    case HOST_PARAM_int:
        if (v < INT32_MIN || v > INT32_MAX)
            return -EINVAL;
        *static_cast<int *>(p->value) = static_cast<int>(v);
        break;
    case HOST_PARAM_ushort:
        if (v < 0 || v > 0xffff)
            return -EINVAL;
        *static_cast<unsigned short *>(p->value) = static_cast<unsigned short>(v);
        break;
    case HOST_PARAM_short:
        if (v < INT16_MIN || v > INT16_MAX)
            return -EINVAL;
        *static_cast<short *>(p->value) = static_cast<short>(v);
        break;
    default:
        break;
    }
    return 0;
}

}  // namespace

// Must run before the variable is changed, because the value found now is what each load goes back
// to.
extern "C" void host_param_register(struct host_param *p) {
    auto &ps = leak<Params>();
    std::lock_guard<std::mutex> g(ps.mu);
    param_store_default(p);
    ps.all.push_back(p);
}

extern "C" int host_param_count(void) {
    auto &ps = leak<Params>();
    std::lock_guard<std::mutex> g(ps.mu);
    return static_cast<int>(ps.all.size());
}

extern "C" const char *host_param_name(int i) {
    auto &ps = leak<Params>();
    std::lock_guard<std::mutex> g(ps.mu);
    return i >= 0 && static_cast<size_t>(i) < ps.all.size() ? ps.all[i]->name : nullptr;
}

extern "C" unsigned int host_param_perm(int i) {
    auto &ps = leak<Params>();
    std::lock_guard<std::mutex> g(ps.mu);
    return i >= 0 && static_cast<size_t>(i) < ps.all.size() ? ps.all[i]->perm : 0;
}

extern "C" const char *host_param_type(int i) {
    auto &ps = leak<Params>();
    std::lock_guard<std::mutex> g(ps.mu);
    if (i < 0 || static_cast<size_t>(i) >= ps.all.size())
        return nullptr;
    switch (ps.all[i]->type) {
    case HOST_PARAM_int: return "int";
    case HOST_PARAM_ushort: return "ushort";
    case HOST_PARAM_short: return "short";
    case HOST_PARAM_charp: return "charp";
    }
    return nullptr;
}

// Formats the current value, cut to len. The return value is 0 whether or not the text was cut.
extern "C" int host_param_read(const char *name, char *buf, size_t len) {
    auto &ps = leak<Params>();
    std::lock_guard<std::mutex> g(ps.mu);
    host_param *p = param_find(ps, name);
    if (!p)
        return -ENOENT;
    switch (p->type) {
    case HOST_PARAM_int: snprintf(buf, len, "%d", *static_cast<int *>(p->value)); break;
    case HOST_PARAM_ushort: snprintf(buf, len, "%u", *static_cast<unsigned short *>(p->value)); break;
    case HOST_PARAM_short: snprintf(buf, len, "%d", *static_cast<short *>(p->value)); break;
    case HOST_PARAM_charp: {
        const char *s = *static_cast<char **>(p->value);
        snprintf(buf, len, "%s", s ? s : "(null)");
        break;
    }
    }
    return 0;
}

extern "C" int host_param_write(const char *name, const char *value) {
    auto &ps = leak<Params>();
    std::lock_guard<std::mutex> g(ps.mu);
    host_param *p = param_find(ps, name);
    if (!p)
        return -ENOENT;
    return param_set(ps, p, value);
}

// ----------------------------------------------------------------- module

extern "C" int host_module_load(const char *params) {
    auto &d = leak<Devices>();
    {
        std::lock_guard<std::mutex> g(d.mu);
        if (d.loaded)
            return -EEXIST;
    }
    {
        auto &ps = leak<Params>();
        std::lock_guard<std::mutex> g(ps.mu);
        // Each load starts from the defaults, so nothing carries over from an earlier one. The
        // order matters: once the variables point back at their defaults, no charp parameter
        // refers to the strings freed next.
        for (auto *p : ps.all)
            param_restore_default(p);
        for (char *s : ps.owned)
            free(s);
        ps.owned.clear();
        std::string all = params ? params : "";
        size_t pos = 0;
        while (pos < all.size()) {
            size_t end = all.find_first_of(" \t\n", pos);
            if (end == std::string::npos)
                end = all.size();
            // "a=1  b=2" yields "a=1", an empty token for the second blank, which is skipped, and
            // "b=2". If a name occurs twice the later value wins.
            std::string tok = all.substr(pos, end - pos);
            pos = end + 1;
            if (tok.empty())
                continue;
            size_t eq = tok.find('=');
            std::string name = tok.substr(0, eq);
            host_param *p = param_find(ps, name);
            if (!p) {
                // Into the kernel log, as the kernel reports it: a fuzzed
                // load line must not flood the terminal.
                printk(KERN_ERR "gimbal: unknown parameter '%s'\n", name.c_str());
                return -ENOENT;
            }
            // Only the first '=' splits, so a value may contain more of them. A bare name gets an
            // empty value: valid for charp, -EINVAL for the numeric types.
            int err = param_set(ps, p, eq == std::string::npos ? "" : tok.c_str() + eq + 1);
            if (err)
                return err;
        }
    }
    // Neither the device nor the parameter mutex is held here, so init can register devices and
    // parameters can be read meanwhile.
    int ret = host_module_init_call();
    if (ret == 0) {
        std::lock_guard<std::mutex> g(d.mu);
        d.loaded = true;
    }
    return ret;
}

// A load line for the X axis alone. The literals are joined by the compiler, so each piece but the
// last must end in a blank; otherwise two settings would merge into one token.
extern "C" const char *host_example_params(void) {
    return "CONFIG_X_MOTOR_MODEL=24BYJ48_64 CONFIG_X_MOTOR_GPIO_A=10 CONFIG_X_MOTOR_GPIO_B=11 "
           "CONFIG_X_MOTOR_GPIO_C=12 CONFIG_X_MOTOR_GPIO_D=13 CONFIG_X_MOTOR_DIRECTION=1 "
           "CONFIG_X_MOTOR_START_ANGLE=0 CONFIG_X_MOTOR_END_ANGLE=350 CONFIG_X_MOTOR_PHY_START_ANGLE=-5 "
           "CONFIG_X_MOTOR_PHY_END_ANGLE=355 CONFIG_X_MOTOR_CONSTRUCT_MASTER_TEETH=12 "
           "CONFIG_X_MOTOR_CONSTRUCT_SLAVE_TEETH=36 CONFIG_X_MOTOR_MAX_SPEED=600 CONFIG_Y_MOTOR_SUPPORT=0";
}

// A load line that sets up both axes. It leaves CONFIG_Y_MOTOR_SUPPORT out, so that parameter
// keeps its default.
extern "C" const char *host_pan_tilt_params(void) {
    return "CONFIG_X_MOTOR_MODEL=24BYJ48_64 CONFIG_X_MOTOR_GPIO_A=10 CONFIG_X_MOTOR_GPIO_B=11 "
           "CONFIG_X_MOTOR_GPIO_C=12 CONFIG_X_MOTOR_GPIO_D=13 CONFIG_X_MOTOR_DIRECTION=1 "
           "CONFIG_X_MOTOR_START_ANGLE=0 CONFIG_X_MOTOR_END_ANGLE=350 CONFIG_X_MOTOR_PHY_START_ANGLE=-5 "
           "CONFIG_X_MOTOR_PHY_END_ANGLE=355 CONFIG_X_MOTOR_CONSTRUCT_MASTER_TEETH=12 "
           "CONFIG_X_MOTOR_CONSTRUCT_SLAVE_TEETH=36 CONFIG_X_MOTOR_MAX_SPEED=600 "
           "CONFIG_Y_MOTOR_MODEL=24BYJ48_64 CONFIG_Y_MOTOR_GPIO_A=20 CONFIG_Y_MOTOR_GPIO_B=21 "
           "CONFIG_Y_MOTOR_GPIO_C=22 CONFIG_Y_MOTOR_GPIO_D=23 CONFIG_Y_MOTOR_DIRECTION=-1 "
           "CONFIG_Y_MOTOR_START_ANGLE=0 CONFIG_Y_MOTOR_END_ANGLE=90 CONFIG_Y_MOTOR_PHY_START_ANGLE=-2 "
           "CONFIG_Y_MOTOR_PHY_END_ANGLE=92 CONFIG_Y_MOTOR_CONSTRUCT_MASTER_TEETH=1 "
           "CONFIG_Y_MOTOR_CONSTRUCT_SLAVE_TEETH=1 CONFIG_Y_MOTOR_MAX_SPEED=300";
}

extern "C" int host_module_unload(void) {
    auto &d = leak<Devices>();
    {
        std::lock_guard<std::mutex> g(d.mu);
        if (!d.loaded)
            return -ENOENT;
        // A module with open files is pinned by its file operations' owner.
        if (d.open_files)
            return -EBUSY;
        // Cleared under the same lock as the checks, so of two concurrent unloads only one reaches
        // the exit call; the other gets -ENOENT.
        d.loaded = false;
    }
    host_module_exit_call();
    return 0;
}

extern "C" int host_module_loaded(void) {
    auto &d = leak<Devices>();
    std::lock_guard<std::mutex> g(d.mu);
    return d.loaded;
}

// ---------------------------------------------------- character devices

extern "C" int register_chrdev_region(dev_t from, unsigned int count, const char *name) {
    if (fault_hit("register_chrdev_region"))
        return -EBUSY;
    auto &d = leak<Devices>();
    std::lock_guard<std::mutex> g(d.mu);
    // All numbers are checked before the first is taken, so a refused request leaves nothing
    // registered.
    for (unsigned i = 0; i < count; ++i)
        if (d.regions.count(from + i))
            return -EBUSY;
    for (unsigned i = 0; i < count; ++i)
        d.regions[from + i] = name;
    return 0;
}

extern "C" void unregister_chrdev_region(dev_t from, unsigned int count) {
    auto &d = leak<Devices>();
    std::lock_guard<std::mutex> g(d.mu);
    for (unsigned i = 0; i < count; ++i)
        d.regions.erase(from + i);
}

// Wipes the whole structure, so it has to come before cdev_add, which fills in dev and count.
extern "C" void cdev_init(struct cdev *cdev, const struct file_operations *fops) {
    memset(cdev, 0, sizeof *cdev);
    cdev->ops = fops;
}

extern "C" int cdev_add(struct cdev *cdev, dev_t dev, unsigned int count) {
    if (fault_hit("cdev_add"))
        return -ENOMEM;
    auto &d = leak<Devices>();
    std::lock_guard<std::mutex> g(d.mu);
    if (d.cdevs.count(dev))
        return -EBUSY;
    cdev->dev = dev;
    cdev->count = count;
    d.cdevs[dev] = cdev;
    return 0;
}

extern "C" void cdev_del(struct cdev *cdev) {
    auto &d = leak<Devices>();
    std::lock_guard<std::mutex> g(d.mu);
    d.cdevs.erase(cdev->dev);
}

// Failure is reported as an ERR_PTR value, not null, so callers must test with IS_ERR. The same
// holds for device_create.
extern "C" struct host_class *class_create(struct module *, const char *name) {
    if (fault_hit("class_create"))
        return static_cast<struct host_class *>(ERR_PTR(-ENOMEM));
    auto &d = leak<Devices>();
    std::lock_guard<std::mutex> g(d.mu);
    auto *c = new host_class{name};
    d.classes.push_back(c);
    return reinterpret_cast<struct host_class *>(c);
}

extern "C" void class_destroy(struct host_class *cls) {
    auto *c = reinterpret_cast<host_class *>(cls);
    auto &d = leak<Devices>();
    std::lock_guard<std::mutex> g(d.mu);
    d.classes.erase(std::remove(d.classes.begin(), d.classes.end(), c), d.classes.end());
    delete c;
}

// The formatted name, at most 63 characters, is the key that host_open looks up. A name already in
// use gives -EEXIST.
extern "C" struct device *device_create(struct host_class *cls, struct device *, dev_t devt, void *,
                                        const char *fmt, ...) {
    if (fault_hit("device_create"))
        return static_cast<struct device *>(ERR_PTR(-ENOMEM));
    char name[64];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(name, sizeof name, fmt, ap);
    va_end(ap);
    auto &d = leak<Devices>();
    std::lock_guard<std::mutex> g(d.mu);
    if (d.devices.count(name))
        return static_cast<struct device *>(ERR_PTR(-EEXIST));
    auto *dev = new device{devt, reinterpret_cast<host_class *>(cls), name};
    d.devices[name] = dev;
    return dev;
}

extern "C" void device_destroy(struct host_class *cls, dev_t devt) {
    auto &d = leak<Devices>();
    std::lock_guard<std::mutex> g(d.mu);
    (void)cls;
    for (auto it = d.devices.begin(); it != d.devices.end(); ++it) {
        if (it->second->devt == devt) {
            delete it->second;
            d.devices.erase(it);
            // Erasing invalidates the iterator, so the loop must stop here.
            break;
        }
    }
}

extern "C" int host_device_exists(const char *devname) {
    auto &d = leak<Devices>();
    std::lock_guard<std::mutex> g(d.mu);
    return d.devices.count(devname) != 0;
}

// Finds the device by name, then its cdev by number: -ENOENT means there is no such device, -ENXIO
// that no driver stands behind it. *out is set only on success, and the file must then be given
// back through host_close.
extern "C" int host_open(const char *devname, int flags, struct file **out) {
    auto &d = leak<Devices>();
    cdev *c = nullptr;
    {
        std::lock_guard<std::mutex> g(d.mu);
        auto it = d.devices.find(devname);
        if (it == d.devices.end())
            return -ENOENT;
        auto ci = d.cdevs.find(it->second->devt);
        if (ci == d.cdevs.end())
            return -ENXIO;
        c = ci->second;
        // Counted before the driver's open runs, so an unload arriving in between is refused with
        // -EBUSY. A failing open takes the count back below.
        d.open_files++;
    }
    inode *ino = new inode();
    ino->i_cdev = c;
    ino->i_rdev = c->dev;
    file *filp = new file();
    int acc = flags & O_ACCMODE;
    filp->f_mode = (acc == O_RDONLY || acc == O_RDWR ? FMODE_READ : 0) |
                   (acc == O_WRONLY || acc == O_RDWR ? FMODE_WRITE : 0);
    filp->f_flags = static_cast<unsigned>(flags);
    filp->f_inode = ino;
    int ret = c->ops->open(ino, filp);
    if (ret) {
        delete filp;
        delete ino;
        std::lock_guard<std::mutex> g(d.mu);
        d.open_files--;
        return ret;
    }
    *out = filp;
    return 0;
}

extern "C" long host_ioctl(struct file *filp, unsigned int cmd, void *arg) {
    return filp->f_inode->i_cdev->ops->unlocked_ioctl(filp, cmd, reinterpret_cast<unsigned long>(arg));
}

// The driver's release still needs the file and inode, so they are deleted after it. The count
// drops last, which keeps the module loaded until release has returned.
extern "C" void host_close(struct file *filp) {
    filp->f_inode->i_cdev->ops->release(filp->f_inode, filp);
    delete filp->f_inode;
    delete filp;
    auto &d = leak<Devices>();
    std::lock_guard<std::mutex> g(d.mu);
    d.open_files--;
}

// ------------------------------------------------------------------- GPIO

extern "C" int gpio_request_one(unsigned int gpio, unsigned long, const char *label) {
    auto &gp = leak<Gpio>();
    std::lock_guard<std::mutex> g(gp.mu);
    // Indexing creates the line on first use; there is no fixed range of GPIO numbers. A new or
    // freed line has a null label.
    Line &l = gp.lines[gpio];
    if (l.fail)
        return -l.fail;
    if (l.label)
        return -EBUSY;
    l.label = label;
    l.value = 0;
    return 0;
}

extern "C" void gpio_free(unsigned int gpio) {
    auto &gp = leak<Gpio>();
    std::lock_guard<std::mutex> g(gp.mu);
    gp.lines[gpio].label = nullptr;
}

extern "C" void gpio_set_value(unsigned int gpio, int value) {
    auto &gp = leak<Gpio>();
    int64_t now = leak<Clock>().now.load();
    std::lock_guard<std::mutex> g(gp.mu);
    gp.lines[gpio].value = value != 0;
    // The time stamp is virtual, taken from the clock before the GPIO mutex is acquired. Every
    // write is recorded, even one that does not change the level.
    if (gp.trace && gp.events.size() < kTraceMax)
        gp.events.push_back({now, gpio, value != 0});
}

extern "C" void host_gpio_trace(int on) {
    auto &gp = leak<Gpio>();
    std::lock_guard<std::mutex> g(gp.mu);
    gp.trace = on != 0;
    if (gp.trace)
        gp.events.reserve(kTraceMax);
}

extern "C" void host_gpio_trace_clear(void) {
    auto &gp = leak<Gpio>();
    std::lock_guard<std::mutex> g(gp.mu);
    gp.events.clear();
}

// With a null out, returns how many events are recorded, so a caller can size its buffer first.
// Otherwise copies the oldest events, at most max, and leaves the trace as it is.
extern "C" size_t host_gpio_trace_get(struct host_gpio_event *out, size_t max) {
    auto &gp = leak<Gpio>();
    std::lock_guard<std::mutex> g(gp.mu);
    size_t n = std::min(max, gp.events.size());
    if (out)
        std::copy(gp.events.begin(), gp.events.begin() + n, out);
    return out ? n : gp.events.size();
}

extern "C" int host_gpio_value(unsigned int gpio) {
    auto &gp = leak<Gpio>();
    std::lock_guard<std::mutex> g(gp.mu);
    return gp.lines[gpio].value;
}

extern "C" const char *host_gpio_label(unsigned int gpio) {
    auto &gp = leak<Gpio>();
    std::lock_guard<std::mutex> g(gp.mu);
    return gp.lines[gpio].label;
}

// Either sign of err is accepted: 16 and -16 both make gpio_request_one return -16. Zero clears
// the setting on every line, not just the given one.
extern "C" void host_gpio_fail_request(unsigned int gpio, int err) {
    auto &gp = leak<Gpio>();
    std::lock_guard<std::mutex> g(gp.mu);
    if (!err) {
        for (auto &kv : gp.lines)
            kv.second.fail = 0;
        return;
    }
    gp.lines[gpio].fail = err < 0 ? -err : err;
}

// Takes the line as another driver would, so the module's own request gets -EBUSY.
extern "C" int host_gpio_claim(unsigned int gpio, const char *label) {
    return gpio_request_one(gpio, 0, label);
}

extern "C" void host_gpio_unclaim(unsigned int gpio) { gpio_free(gpio); }

// Adds up what is still registered: regions, cdevs, classes, devices and claimed GPIO lines,
// including those taken by host_gpio_claim. Comparing the sum before a load and after an unload
// shows leftovers.
extern "C" int host_registrations(void) {
    int n = 0;
    {
        auto &d = leak<Devices>();
        std::lock_guard<std::mutex> g(d.mu);
        n += static_cast<int>(d.regions.size() + d.cdevs.size() + d.classes.size() + d.devices.size());
    }
    auto &gp = leak<Gpio>();
    std::lock_guard<std::mutex> g(gp.mu);
    for (auto &kv : gp.lines)
        n += kv.second.label != nullptr;
    return n;
}

// --------------------------------------------------------- virtual clock

namespace {

void clock_thread() {
    auto &c = leak<Clock>();
    std::unique_lock<std::mutex> lk(c.mu);
    for (;;) {
        c.wake.wait(lk, [&] { return !c.armed.empty() && !c.held; });
        // Timers with equal expiry fire in the order they were armed, because seq grows with each
        // arming. This keeps runs repeatable.
        auto it = std::min_element(c.armed.begin(), c.armed.end(), [](hrtimer *a, hrtimer *b) {
            return a->expires != b->expires ? a->expires < b->expires : a->seq < b->seq;
        });
        hrtimer *t = *it;
        c.armed.erase(it);
        t->armed = 0;
        // Time never runs backwards: a timer set for 500 while the clock stands at 800 fires with
        // the clock still at 800.
        if (t->expires > c.now.load())
            c.now.store(t->expires);
        c.running = t;
        auto hook = c.hook;
        void *hook_arg = c.hook_arg;
        auto pred = c.pred;
        void *pred_arg = c.pred_arg;
        // The callback runs unlocked so that it can start timers itself. running stays set through
        // the callback, the hook and the predicate, so hrtimer_cancel waits for all three.
        lk.unlock();
        enum hrtimer_restart r = t->function(t);
        if (hook)
            hook(t, hook_arg);
        bool hold = pred && pred(pred_arg);
        lk.lock();
        c.running = nullptr;
        // A callback may already have armed the timer through hrtimer_start_range_ns; the check
        // keeps it from being listed twice. No new expiry is computed here, so a restarting
        // callback has to move it itself, usually with hrtimer_forward_now.
        if (r == HRTIMER_RESTART && !t->armed) {
            t->armed = 1;
            t->seq = ++c.seq;
            c.armed.push_back(t);
        }
        // Holding before the next pass freezes the clock right after the callback that met the
        // condition. The predicate is then dropped, so it stops the clock once.
        if (hold) {
            c.held = true;
            c.pred = nullptr;
        }
        c.done.notify_all();
    }
}

void clock_start() {
    auto &c = leak<Clock>();
    std::call_once(c.started, [] { std::thread(clock_thread).detach(); });
}

// The caller must hold c.mu. Does nothing if the timer is not armed.
void disarm_locked(Clock &c, hrtimer *t) {
    if (!t->armed)
        return;
    c.armed.erase(std::remove(c.armed.begin(), c.armed.end(), t), c.armed.end());
    t->armed = 0;
}

}  // namespace

extern "C" void host_hrtimer_resolution(unsigned int ns) { hrtimer_resolution = ns; }

// Clears the armed flag without touching the clock's list, so the timer must not be armed at this
// point. The callback is set afterwards, since the wipe would erase it.
extern "C" void hrtimer_init(struct hrtimer *timer, clockid_t, enum hrtimer_mode) {
    memset(timer, 0, sizeof *timer);
}

// Starts the clock thread on first use. A timer already armed is moved to the new expiry, not
// added twice. Relative times count from the virtual now, and the slack argument is ignored.
extern "C" void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64, enum hrtimer_mode mode) {
    clock_start();
    auto &c = leak<Clock>();
    std::lock_guard<std::mutex> g(c.mu);
    disarm_locked(c, timer);
    timer->expires = mode == HRTIMER_MODE_REL ? c.now.load() + tim : tim;
    timer->armed = 1;
    timer->seq = ++c.seq;
    c.armed.push_back(timer);
    c.wake.notify_all();
}

// Moves expires past now in whole intervals and returns how many were added. With expires 100, now
// 350 and interval 100, delta is 250: two intervals bring it to 300, one more to 400, and the
// result is 3. A timer not yet due is left alone and gives 0. The armed list is not touched, so
// this is meant for use inside the timer's own callback.
extern "C" u64 hrtimer_forward_now(struct hrtimer *timer, ktime_t interval) {
    int64_t now = leak<Clock>().now.load();
    int64_t delta = now - timer->expires;
    if (delta < 0 || interval <= 0)
        return 0;
    u64 orun = 1;
    if (delta >= interval) {
        int64_t n = delta / interval;
        timer->expires += n * interval;
        if (timer->expires > now)
            return static_cast<u64>(n);
        orun = static_cast<u64>(n) + 1;
    }
    timer->expires += interval;
    return orun;
}

extern "C" int hrtimer_cancel(struct hrtimer *timer) {
    auto &c = leak<Clock>();
    std::unique_lock<std::mutex> lk(c.mu);
    // Waiting first matters: a callback that asks for a restart puts its timer back in the list
    // before done is signalled, and the disarm below then removes it. Calling this from the
    // timer's own callback would wait forever.
    c.done.wait(lk, [&] { return c.running != timer; });
    int was = timer->armed;
    disarm_locked(c, timer);
    return was;
}

extern "C" int64_t host_time_now_ns(void) { return leak<Clock>().now.load(); }

// Stops further timers from firing. A callback already in progress still finishes, and this does
// not wait for it.
extern "C" void host_time_hold(void) {
    auto &c = leak<Clock>();
    std::lock_guard<std::mutex> g(c.mu);
    c.held = true;
}

extern "C" void host_time_release(void) {
    auto &c = leak<Clock>();
    std::lock_guard<std::mutex> g(c.mu);
    c.held = false;
    c.wake.notify_all();
}

extern "C" void host_time_hold_when(int (*pred)(void *), void *arg) {
    auto &c = leak<Clock>();
    std::lock_guard<std::mutex> g(c.mu);
    c.pred = pred;
    c.pred_arg = arg;
}

// Installs a function called after each timer callback, before a restart puts the timer back in
// the list; null removes it.
extern "C" void host_time_tick_hook(void (*fn)(struct hrtimer *, void *), void *arg) {
    auto &c = leak<Clock>();
    std::lock_guard<std::mutex> g(c.mu);
    c.hook = fn;
    c.hook_arg = arg;
}

// -------------------------------------------------------------- work queue

namespace {

void worker() {
    auto &q = leak<Queue>();
    std::unique_lock<std::mutex> lk(q.mu);
    for (;;) {
        std::deque<work_struct *>::iterator it;
        // The predicate sets it under the lock that is still held when wait returns, so the
        // iterator is valid below. Items are taken oldest first, passing over those still running.
        q.wake.wait(lk, [&] {
            if (q.held)
                return false;
            // A work item never runs on two workers at once.
            it = std::find_if(q.items.begin(), q.items.end(), [](work_struct *w) { return !w->running; });
            return it != q.items.end();
        });
        work_struct *w = *it;
        q.items.erase(it);
        // Cleared before the function runs, so the item can be scheduled again meanwhile, even by
        // itself, and that run is not lost.
        w->pending = 0;
        w->running = 1;
        q.busy++;
        lk.unlock();
        w->func(w);
        lk.lock();
        // The item is written to after its function returns, so the function must not free it.
        w->running = 0;
        q.busy--;
        q.done.notify_all();
        // An item queued again while it ran only becomes eligible now, so idle workers have to
        // look again.
        q.wake.notify_all();
    }
}

}  // namespace

extern "C" void host_init_work(struct work_struct *work, void (*func)(struct work_struct *)) {
    work->func = func;
    work->pending = 0;
    work->running = 0;
}

// Returns false if the item is already waiting; the two requests then share one run. The workers
// are started by the first call.
extern "C" bool schedule_work(struct work_struct *work) {
    auto &q = leak<Queue>();
    std::call_once(q.started, [] {
        for (int i = 0; i < kWorkers; ++i)
            std::thread(worker).detach();
    });
    std::lock_guard<std::mutex> g(q.mu);
    if (work->pending)
        return false;
    work->pending = 1;
    q.items.push_back(work);
    q.wake.notify_all();
    return true;
}

// Only keeps workers from picking up new items; functions already running go on. Scheduling still
// works and the items pile up until release.
extern "C" void host_workqueue_hold(int on) {
    auto &q = leak<Queue>();
    std::lock_guard<std::mutex> g(q.mu);
    q.held = on != 0;
    q.wake.notify_all();
}

// Waits until the item is neither queued nor running, and tells whether there was anything to wait
// for. While the queue is held, a queued item keeps this blocked.
extern "C" bool flush_work(struct work_struct *work) {
    auto &q = leak<Queue>();
    std::unique_lock<std::mutex> lk(q.mu);
    bool busy = work->pending || work->running;
    q.done.wait(lk, [&] { return !work->pending && !work->running; });
    return busy;
}

// Takes a queued run out first, then waits for one in progress. The result covers only the queued
// run: false can also mean that the function was running. It must not be called from the item's
// own function, which would wait for itself.
extern "C" bool cancel_work_sync(struct work_struct *work) {
    auto &q = leak<Queue>();
    std::unique_lock<std::mutex> lk(q.mu);
    bool was = work->pending;
    if (was) {
        q.items.erase(std::remove(q.items.begin(), q.items.end(), work), q.items.end());
        work->pending = 0;
    }
    q.done.wait(lk, [&] { return !work->running; });
    return was;
}

// Polls every 200 microseconds of real time until no timer is armed or running and no work is
// queued or running. The state is checked before the deadline, so an idle system returns 0 even
// with a timeout of 0. Timers or work kept back by a hold count as not idle and lead to
// -ETIMEDOUT.
extern "C" int host_wait_idle(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto &c = leak<Clock>();
    auto &q = leak<Queue>();
    for (;;) {
        bool idle;
        {
            std::lock_guard<std::mutex> g(c.mu);
            idle = c.armed.empty() && !c.running;
        }
        if (idle) {
            std::lock_guard<std::mutex> g(q.mu);
            idle = q.items.empty() && q.busy == 0;
        }
        if (idle)
            return 0;
        if (std::chrono::steady_clock::now() > deadline)
            return -ETIMEDOUT;
        usleep(200);
    }
}
