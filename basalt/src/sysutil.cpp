// Small system services shared by the camera's processes: a synchronous
// shell command, the system time with the battery-backed RTC, and the page
// cache of recorded files.
//
// The RTC keeps local time. The two clock functions hold date_mutex for
// their whole run, and reach the clock and the RTC only through
// g_time_hooks (see sysutil_hooks.h).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include "basalt.h"
#include "lock_guard.h"
#include "sysutil_hooks.h"

pthread_mutex_t date_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace basalt {
namespace {

int real_set_system_time(time_t t) {
#if defined(__UCLIBC__)
    return stime(&t);
#else
    // stime() is gone from current glibc; this is what it did.
    struct timespec ts = {};
    ts.tv_sec = t;
    return clock_settime(CLOCK_REALTIME, &ts);
#endif
}

int real_set_time_of_day(const struct timeval *tv, const struct timezone *tz) {
#if defined(__UCLIBC__)
    return settimeofday(tv, tz);
#else
    // glibc refuses a time and a zone in one call (EINVAL); the kernel takes
    // both at once, which its timeval matches when time_t is a long.
    if (sizeof(time_t) == sizeof(long))
        return static_cast<int>(syscall(SYS_settimeofday, tv, tz));
    // Zone first: the kernel's first zone-only call shifts the clock, which
    // the time set next then overrides.
    if (settimeofday(nullptr, tz) != 0)
        return -1;
    return settimeofday(tv, nullptr);
#endif
}

int real_open_rtc(const char *path, int flags) { return open(path, flags); }

int real_rtc_ioctl(int fd, unsigned long request, struct rtc_time *tm) {
    return ioctl(fd, request, tm);
}

int real_close_rtc(int fd) { return close(fd); }

// uClibc has no close_range wrapper, and the board's kernel no such call;
// headers too old to name it leave only the /proc walk.
int real_close_from(unsigned first) {
#ifdef SYS_close_range
    return static_cast<int>(syscall(SYS_close_range, first, ~0U, 0U));
#else
    (void)first;
    errno = ENOSYS;
    return -1;
#endif
}

int real_open_fd_dir() { return open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

}  // namespace

TimeHooks g_time_hooks = {real_set_system_time, real_set_time_of_day, real_open_rtc,
                          real_rtc_ioctl, real_close_rtc};
CommandHooks g_command_hooks = {real_close_from, real_open_fd_dir};

}  // namespace basalt

namespace {

using basalt::g_time_hooks;

const char *const kRtcDevices[] = {"/dev/rtc", "/dev/rtc0", "/dev/misc/rtc"};

int open_first_rtc(int flags) {
    for (const char *path : kRtcDevices) {
        int fd = g_time_hooks.open_rtc(path, flags);
        if (fd >= 0)
            return fd;
    }
    return -1;
}

// struct rtc_time is the first nine fields of struct tm under the same names.
template <class To, class From>
void copy_broken_down(const From &from, To *to) {
    to->tm_sec = from.tm_sec;
    to->tm_min = from.tm_min;
    to->tm_hour = from.tm_hour;
    to->tm_mday = from.tm_mday;
    to->tm_mon = from.tm_mon;
    to->tm_year = from.tm_year;
    to->tm_wday = from.tm_wday;
    to->tm_yday = from.tm_yday;
    to->tm_isdst = from.tm_isdst;
}

// Signal state that ozmo_system changes and gives back.
struct SavedSignals {
    sigset_t mask;
    struct sigaction intr;
    struct sigaction quit;
};

void block_for_command(SavedSignals *saved) {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &chld, &saved->mask);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &saved->intr);
    sigaction(SIGQUIT, &ignore, &saved->quit);
}

void restore_signals(const SavedSignals &saved) {
    sigaction(SIGINT, &saved.intr, nullptr);
    sigaction(SIGQUIT, &saved.quit, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved.mask, nullptr);
}

int open_file_limit() {
    struct rlimit lim = {};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur > static_cast<rlim_t>(INT_MAX))
        return static_cast<int>(sysconf(_SC_OPEN_MAX));
    return static_cast<int>(lim.rlim_cur);
}

constexpr int kFirstClosed = 3;  // 0, 1 and 2 are the command's own

// The kernel's record of getdents64; no C library declares it.
struct linux_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// A name of /proc/self/fd as a descriptor number; -1 for "." and "..".
int fd_number(const char *name) {
    if (*name == '\0')
        return -1;
    int n = 0;
    for (; *name; ++name) {
        if (*name < '0' || *name > '9' || n > (INT_MAX - 9) / 10)
            return -1;
        n = n * 10 + (*name - '0');
    }
    return n;
}

// Closes every descriptor from kFirstClosed on that the child has, however
// high, by listing /proc/self/fd. The directory lists descriptors by number,
// so closing the ones already read does not make it skip any. False when
// the directory cannot be opened or read.
bool close_listed_fds() {
    const int dir = basalt::g_command_hooks.open_fd_dir();
    if (dir < 0)
        return false;
    alignas(linux_dirent64) char buf[4096];
    bool listed = true;
    for (;;) {
        const long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n <= 0) {
            listed = n == 0;
            break;
        }
        for (long at = 0; at < n;) {
            const auto *d = reinterpret_cast<const linux_dirent64 *>(buf + at);
            const int fd = fd_number(d->d_name);
            if (fd >= kFirstClosed && fd != dir)
                close(fd);
            at += d->d_reclen;
        }
    }
    close(dir);
    return listed;
}

// Only descriptors 0-2 reach the command, including any numbered at or
// above a soft limit lowered after they were opened. Runs in the child of a
// fork, perhaps of a threaded process: async-signal-safe calls only.
void close_inherited_fds(int fd_limit) {
    if (basalt::g_command_hooks.close_from(kFirstClosed) == 0)
        return;
    if (close_listed_fds())
        return;
    for (int fd = kFirstClosed; fd < fd_limit; ++fd)  // no /proc: up to the limit
        close(fd);
}

[[noreturn]] void run_child(const char *command, const SavedSignals &saved, int fd_limit) {
    restore_signals(saved);
    close_inherited_fds(fd_limit);
    execl("/bin/sh", "sh", "-c", command, static_cast<char *>(nullptr));
    // Not exit(): the parent's atexit handlers and stdio buffers are its own.
    _exit(127);
}

}  // namespace

extern "C" {

int ozmo_system(const char *command) {
    SavedSignals saved;
    block_for_command(&saved);
    int fd_limit = open_file_limit();
    pid_t pid = fork();
    if (pid == 0)
        run_child(command, saved, fd_limit);
    if (pid > 0) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    restore_signals(saved);
    return pid < 0 ? -1 : 0;
}

int ozmo_set_time(time_t t) {
    basalt::ScopedLock lock(&date_mutex);
    if (g_time_hooks.set_system_time(t) != 0)
        return -1;
    int fd = open_first_rtc(O_WRONLY);
    if (fd < 0)
        return 0;  // no RTC on this board: the system time is set
    struct tm local;
    int rc = -1;
    if (localtime_r(&t, &local)) {
        local.tm_isdst = 0;
        struct rtc_time rtc = {};
        copy_broken_down(local, &rtc);
        rc = g_time_hooks.rtc_ioctl(fd, RTC_SET_TIME, &rtc) == 0 ? 0 : -1;
    }
    g_time_hooks.close_rtc(fd);
    return rc;
}

int ozmo_hwclock_s(void) {
    basalt::ScopedLock lock(&date_mutex);
    // The zone variable is only meaningful once the TZ rules are loaded, and
    // this runs first thing at start-up.
    tzset();
    struct timezone tz = {};
    tz.tz_minuteswest = static_cast<int>(timezone / 60);
    tz.tz_dsttime = 0;
    int fd = open_first_rtc(O_RDONLY);
    if (fd < 0)
        return 0;
    struct rtc_time rtc = {};
    if (g_time_hooks.rtc_ioctl(fd, RTC_RD_TIME, &rtc) != 0) {
        g_time_hooks.close_rtc(fd);
        return -1;
    }
    g_time_hooks.close_rtc(fd);
    struct tm local = {};
    copy_broken_down(rtc, &local);
    local.tm_isdst = -1;  // the RTC keeps local time; mktime works out DST
    struct timeval tv = {};
    tv.tv_sec = mktime(&local);
    return g_time_hooks.set_time_of_day(&tv, &tz) == 0 ? 0 : -1;
}

int sync_file_cache(int fd) { return fdatasync(fd); }

int drop_file_cache_range(int fd, off_t offset, off_t len, int sync_first) {
    if (fd < 0 || len <= 0)
        return 0;
    if (sync_first && fdatasync(fd) != 0)
        return -1;
    return posix_fadvise(fd, offset, len, POSIX_FADV_DONTNEED) == 0 ? 0 : -1;
}

int drop_file_cache(int fd, int sync_first) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return -1;
    return drop_file_cache_range(fd, 0, st.st_size, sync_first);
}

}  // extern "C"
