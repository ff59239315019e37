// The process environment the libraries rely on: /tmp for the event loop's
// wake-up socket ("/tmp/inet_triger_<pid>"), the sockets that dead
// processes left there, the descriptor limit against the loop's select()
// ceiling, and the kernel's random pool.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/random.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "checks.h"

namespace doctor {
namespace {

const char kTriggerPrefix[] = "inet_triger_";
// The probe's own socket beside the loop's, never one of their names.
const char kProbePrefix[] = "inet_doctor_";

bool fill_addr(const std::string &path, struct sockaddr_un *sa) {
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    if (path.size() >= sizeof sa->sun_path)
        return false;
    memcpy(sa->sun_path, path.c_str(), path.size());
    return true;
}

// A datagram socket bound at a name of the loop's form, then removed: what
// the loop does at start, so that a full or read-only /tmp shows here.
void check_tmp(const Options &opt, Report *report) {
    std::string path = opt.roots.tmp + "/" + kProbePrefix + strf("%d", int(getpid()));
    struct sockaddr_un sa;
    if (!fill_addr(path, &sa)) {
        if (access(opt.roots.tmp.c_str(), W_OK | X_OK) == 0)
            report->ok("tmp-writable", opt.roots.tmp + " writable (path too long to bind a probe)");
        else
            report->fail("tmp-writable", sys_error(opt.roots.tmp),
                         "mount a writable tmpfs on /tmp");
        return;
    }
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        report->fail("tmp-writable", sys_error("AF_UNIX socket"),
                     "the kernel lacks CONFIG_UNIX: the loop cannot wake itself");
        return;
    }
    if (bind(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
        report->fail("tmp-writable", sys_error("bind " + path),
                     "mount a writable tmpfs on /tmp with room for a socket file");
    } else {
        unlink(path.c_str());
        report->ok("tmp-writable", opt.roots.tmp + ": a wake-up socket binds there");
    }
    close(s);
}

// No socket is bound at the path any more: a datagram connect is refused.
// (A live loop in another PID namespace sharing /tmp still answers.)
bool nobody_bound(const std::string &path) {
    struct sockaddr_un sa;
    if (!fill_addr(path, &sa))
        return false;
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    bool refused = connect(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 &&
                   errno == ECONNREFUSED;
    close(s);
    return refused;
}

// Wake-up sockets whose process is gone from this PID namespace's /proc and
// that no socket is bound to.
std::vector<std::string> stale_sockets(const Options &opt) {
    std::vector<std::string> stale;
    DIR *d = opendir(opt.roots.tmp.c_str());
    if (!d)
        return stale;
    while (struct dirent *e = readdir(d)) {
        const char *name = e->d_name;
        if (strncmp(name, kTriggerPrefix, sizeof kTriggerPrefix - 1) != 0)
            continue;
        const char *digits = name + sizeof kTriggerPrefix - 1;
        if (!*digits || strspn(digits, "0123456789") != strlen(digits))
            continue;
        std::string path = opt.roots.tmp + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;  // not the loop's: never touched
        if (access((opt.roots.proc + "/" + digits).c_str(), F_OK) == 0)
            continue;
        if (nobody_bound(path))
            stale.push_back(path);
    }
    closedir(d);
    std::sort(stale.begin(), stale.end());
    return stale;
}

void check_stale(const Options &opt, Report *report) {
    std::vector<std::string> stale = stale_sockets(opt);
    if (stale.empty()) {
        report->ok("wakeup-sockets", "no stale wake-up socket in " + opt.roots.tmp);
        return;
    }
    std::string list, failed;
    for (size_t i = 0; i < stale.size(); ++i) {
        list += (i ? " " : "") + stale[i];
        if (opt.clean && unlink(stale[i].c_str()) != 0)
            failed += (failed.empty() ? "" : "; ") + sys_error(stale[i]);
    }
    if (!opt.clean)
        report->warn("wakeup-sockets",
                     strf("%zu stale, of processes that no longer exist: ", stale.size()) + list,
                     "remove them: camplatform-doctor --clean");
    else if (failed.empty())
        report->ok("wakeup-sockets", strf("removed %zu stale: ", stale.size()) + list);
    else
        report->fail("wakeup-sockets", "could not remove " + failed,
                     "remove them by hand as their owner");
}

// select() watches descriptors below FD_SETSIZE only; the loop refuses the
// others, so a process allowed more opens sockets it cannot watch.
void check_fd_limit(Report *report) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        report->fail("fd-limit", sys_error("getrlimit(RLIMIT_NOFILE)"), "check the kernel");
        return;
    }
    unsigned long soft = rl.rlim_cur == RLIM_INFINITY ? ~0ul : (unsigned long)rl.rlim_cur;
    if (soft <= FD_SETSIZE)
        report->ok("fd-limit", strf("soft limit %lu, within the loop's %d", soft, FD_SETSIZE));
    else
        report->warn("fd-limit",
                     strf("soft limit %lu: descriptors from %d up cannot be watched by the loop",
                          soft, FD_SETSIZE),
                     strf("ulimit -n %d in the start-up script of the processes that run the "
                          "loop",
                          FD_SETSIZE));
}

// A non-blocking one-byte read from the pool: it fails with EAGAIN only
// while the pool is not initialised (the resolver's ids would wait for it).
void check_random(Report *report) {
#if defined(SYS_getrandom) && defined(GRND_NONBLOCK)
    unsigned char byte;
    long r = syscall(SYS_getrandom, &byte, 1, GRND_NONBLOCK);
    if (r == 1)
        report->ok("random-pool", "initialised");
    else if (errno == EAGAIN)
        report->fail("random-pool", "not initialised yet: random reads would wait",
                     "give the kernel an entropy source (a hardware RNG driver, or "
                     "CONFIG_RANDOM_TRUST_CPU/BOOTLOADER)");
    else
        report->warn("random-pool", sys_error("getrandom"), "the kernel is older than 3.17");
#else
    report->warn("random-pool", "built without getrandom: not checked",
                 "build the doctor against 3.17 or later kernel headers");
#endif
}

}  // namespace

void check_environment(const Options &opt, Report *report) {
    check_tmp(opt, report);
    check_stale(opt, report);
    check_fd_limit(report);
    check_random(report);
}

}  // namespace doctor
