// The kernel: its release, the timer resolution the loop's high-precision
// timers and the motor's step timer rely on, and (where the kernel exports
// its configuration) the options the libraries and the module need.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "checks.h"

namespace doctor {
namespace {

// The oldest kernel every interface here is written against.
constexpr unsigned kMinMajor = 4;
constexpr unsigned kMinMinor = 9;
// A clock that ticks with the scheduler's jiffies reports 1..10 ms; one with
// high-resolution timers active reports 1 ns.
constexpr long kHighResMaxNs = 1000;

struct Option {
    const char *name;
    const char *why;
};
const Option kOptions[] = {
    {"CONFIG_HIGH_RES_TIMERS", "the step timer and the loop's precise timers"},
    {"CONFIG_GPIOLIB", "the motor's GPIO lines"},
    {"CONFIG_NET", "netlink sockets for the bus"},
    {"CONFIG_UNIX", "the loop's wake-up socket"},
};

void check_release(const Options &opt, Report *report) {
    std::string release;
    if (read_text(opt.roots.proc + "/sys/kernel/osrelease", &release)) {
        release = trimmed(release);
    } else {
        struct utsname u;
        uname(&u);
        release = u.release;
    }
    unsigned major = 0, minor = 0;
    if (sscanf(release.c_str(), "%u.%u", &major, &minor) != 2) {
        report->fail("kernel-release", "unreadable release \"" + release + "\"",
                     "check the kernel's version string");
        return;
    }
    if (major > kMinMajor || (major == kMinMajor && minor >= kMinMinor))
        report->ok("kernel-release", release + strf(" (%u.%u or later)", kMinMajor, kMinMinor));
    else
        report->fail("kernel-release", release + strf(" is older than %u.%u", kMinMajor, kMinMinor),
                     strf("boot a %u.%u or later kernel", kMinMajor, kMinMinor));
}

void check_timer_resolution(Report *report) {
    struct timespec res;
    if (clock_getres(CLOCK_MONOTONIC, &res) != 0) {
        report->fail("timer-resolution", sys_error("clock_getres(CLOCK_MONOTONIC)"),
                     "the kernel lacks the monotonic clock");
        return;
    }
    long ns = long(res.tv_sec) * 1000000000L + res.tv_nsec;
    if (ns <= kHighResMaxNs)
        report->ok("timer-resolution", strf("CLOCK_MONOTONIC resolution %ld ns", ns));
    else
        report->fail("timer-resolution",
                     strf("CLOCK_MONOTONIC resolution %ld ns: high-resolution timers are off", ns),
                     "build the kernel with CONFIG_HIGH_RES_TIMERS and a one-shot clock event "
                     "device");
}

// The configuration decompressed by gzip (busybox has it; the board has no
// zlib to link), or false when it cannot run.
bool gunzip(const std::string &path, std::string *out) {
    int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    int p[2];
    if (pipe(p) != 0) {
        close(in);
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in, STDIN_FILENO);
        dup2(p[1], STDOUT_FILENO);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0)
            dup2(devnull, STDERR_FILENO);
        execlp("gzip", "gzip", "-dc", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in);
    close(p[1]);
    out->clear();
    char buf[4096];
    ssize_t n;
    while (pid > 0 && (n = read(p[0], buf, sizeof buf)) > 0)
        out->append(buf, size_t(n));
    close(p[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// "y", "m", or "" for an option that is not set.
std::string option_value(const std::string &config, const char *name) {
    std::string key = std::string("\n") + name + "=";
    size_t at = ("\n" + config).find(key);
    if (at == std::string::npos)
        return "";
    size_t from = at + key.size() - 1;  // the leading newline was added
    size_t end = config.find('\n', from);
    return config.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

void check_config(const Options &opt, Report *report) {
    std::string path = opt.roots.proc + "/config.gz";
    if (access(path.c_str(), F_OK) != 0) {
        report->ok("kernel-config", path + " absent: options not checked");
        return;
    }
    std::string config;
    if (!gunzip(path, &config)) {
        report->warn("kernel-config", path + " could not be decompressed with gzip",
                     "install gzip (busybox) to have the options checked");
        return;
    }
    std::string missing, seen;
    for (size_t i = 0; i < sizeof kOptions / sizeof kOptions[0]; ++i) {
        std::string v = option_value(config, kOptions[i].name);
        if (v == "y" || v == "m") {
            seen += std::string(seen.empty() ? "" : " ") + kOptions[i].name + "=" + v;
        } else {
            missing += std::string(missing.empty() ? "" : ", ") + kOptions[i].name + " (" +
                       kOptions[i].why + ")";
        }
    }
    if (missing.empty())
        report->ok("kernel-config", seen);
    else
        report->fail("kernel-config", "not set: " + missing,
                     "rebuild the kernel with these options");
}

}  // namespace

void check_kernel(const Options &opt, Report *report) {
    check_release(opt, report);
    check_timer_resolution(report);
    check_config(opt, report);
}

}  // namespace doctor
