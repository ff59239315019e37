// Commands and the file cache against the real kernel, in a temporary
// directory of its own.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "basalt.h"
#include "command_fixture.h"
#include "qemu_user.h"

namespace {

// The return value tells only whether the command could be started and waited for; a caller cannot
// learn from it that the command failed. The -1 side is shown by
// FailedForkGivesMinusOneAndRestores.
TEST(Command, EndedCommandGivesZeroWhateverItsStatus) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string mark = dir.file("ran");
    struct Case {
        std::string command;
        const char *what;
    };
    // Each command writes the mark before it ends in its own way, so the file proves that it ran.
    // In the third, $$ is the shell's own process number, so the shell itself dies from the
    // signal.
    const Case cases[] = {
        {"echo ok > " + mark + "; exit 3", "exit status 3"},
        {"echo ok > " + mark + "; /nonexistent/command-xyz 2>/dev/null", "missing command"},
        {"echo ok > " + mark + "; kill -9 $$", "killed by a signal"},
        {"echo ok > " + mark, "success"},
    };
    for (const auto &c : cases) {
        // The path is shared by the cases, and a mark left by the previous one would pass for this
        // one's.
        unlink(mark.c_str());
        EXPECT_EQ(ozmo_system(c.command.c_str()), 0) << c.what;
        EXPECT_EQ(slurp(mark), "ok\n") << c.what << ": it ran to its end first";
    }
    EXPECT_EQ(ozmo_system("/nonexistent/command-xyz 2>/dev/null"), 0);
}

TEST(Command, OnlyStandardDescriptorsAreInherited) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string marker = dir.file("marker");
    int low = open(marker.c_str(), O_CREAT | O_RDWR, 0600);  // no O_CLOEXEC
    ASSERT_GE(low, 3);
    // dup2 never copies the close-on-exec flag, so 200 would survive an exec as well. One
    // descriptor just above the standard ones and one far away show that the closing does not stop
    // at a gap.
    int high = dup2(low, 200);
    ASSERT_EQ(high, 200);
    const std::string out = dir.file("fds");
    EXPECT_EQ(ozmo_system(("ls -l /proc/self/fd > " + out).c_str()), 0);
    // Both must stay open until the command has ended, or there would be nothing to inherit.
    close(low);
    close(high);
    auto fds = fds_of_command(slurp(out));
    ASSERT_EQ(fds.count(0), 1u);
    ASSERT_EQ(fds.count(1), 1u);
    EXPECT_EQ(fds[1], out);
    ASSERT_EQ(fds.count(2), 1u);
    for (const auto &fd : fds) {
        // Both descriptors refer to the marker file, so a leaked one shows up by its link target
        // whatever its number.
        EXPECT_EQ(fd.second.find("marker"), std::string::npos) << "fd " << fd.first;
        if (fd.first > 2) {  // only ls's own directory handle
            EXPECT_EQ(fd.second.rfind("/proc/", 0), 0u) << "fd " << fd.first << " " << fd.second;
        }
    }
}

// Does nothing when called; it only makes SIGINT a caught signal, which exec treats differently
// from an ignored one.
void on_sigint(int) {}

// What a caller sets up before running a command, and finds afterwards.
struct SignalState {
    struct sigaction intr, quit;
    sigset_t mask;
    // Null for the new action or set makes these calls read without changing anything; the
    // SIG_BLOCK argument is then ignored.
    static SignalState now() {
        SignalState s;
        sigaction(SIGINT, nullptr, &s.intr);
        sigaction(SIGQUIT, nullptr, &s.quit);
        pthread_sigmask(SIG_BLOCK, nullptr, &s.mask);
        return s;
    }
    void expect_same(const SignalState &o) const {
        EXPECT_EQ(intr.sa_handler, o.intr.sa_handler);
        EXPECT_EQ(intr.sa_flags, o.intr.sa_flags);
        EXPECT_EQ(quit.sa_handler, o.quit.sa_handler);
        // SIGINT and SIGTERM are never blocked by arrange, so they reveal a mask that was widened
        // for the wait and not put back.
        for (int sig : {SIGCHLD, SIGUSR2, SIGINT, SIGTERM})
            EXPECT_EQ(sigismember(&mask, sig), sigismember(&o.mask, sig)) << "signal " << sig;
    }
};

// Dispositions and mask outlive a test within the same process, so they are saved before and
// restored after each one. The signal setup is a static method so that a lambda without captures
// can call it in a forked child.
class CommandSignals : public testing::Test {
protected:
    void SetUp() override { saved_ = SignalState::now(); }
    void TearDown() override {
        sigaction(SIGINT, &saved_.intr, nullptr);
        sigaction(SIGQUIT, &saved_.quit, nullptr);
        pthread_sigmask(SIG_SETMASK, &saved_.mask, nullptr);
    }
    // Caller's state: SIGINT caught, SIGQUIT ignored, SIGUSR2 blocked (and
    // SIGCHLD too when asked).
    static void arrange(bool chld_blocked) {
        struct sigaction sa = {};
        sa.sa_handler = on_sigint;
        // A flag that is not zero gives expect_same something to lose: a handler put back without
        // its flags would be noticed.
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sa.sa_handler = SIG_IGN;
        sa.sa_flags = 0;
        sigaction(SIGQUIT, &sa, nullptr);
        sigset_t m;
        sigemptyset(&m);
        sigaddset(&m, SIGUSR2);
        if (chld_blocked)
            sigaddset(&m, SIGCHLD);
        // The mask is replaced, not added to, so SIGCHLD is surely open when it was not asked for,
        // whatever the test runner had blocked.
        pthread_sigmask(SIG_SETMASK, &m, nullptr);
    }
    SignalState saved_;
};

uint64_t status_mask(const std::string &status, const char *field) {
    size_t at = status.find(std::string(field) + ":");
    if (at == std::string::npos)
        return 0;
    // The offset skips the name and its colon; stoull skips the tab and stops at the line end. A
    // SigIgn value of 0000000000000004 gives 4, which is bit(SIGQUIT). A missing field gives 0.
    return std::stoull(status.substr(at + strlen(field) + 1), nullptr, 16);
}

// Signal numbers start at 1 and the masks at bit 0: SIGINT, number 2, is 0x2.
uint64_t bit(int sig) { return 1ull << (sig - 1); }

TEST_F(CommandSignals, CallerAndCommandSeeTheCallersDispositionsAndMask) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    for (bool chld_blocked : {false, true}) {
        SCOPED_TRACE(chld_blocked ? "SIGCHLD blocked by the caller" : "SIGCHLD open");
        arrange(chld_blocked);
        SignalState before = SignalState::now();
        const std::string out = dir.file("status");
        // With exec the shell becomes cat, so the status read is that of the very process the
        // shell ran in, not of a further child that the shell might have set up differently.
        ASSERT_EQ(ozmo_system(("exec cat /proc/self/status > " + out).c_str()), 0);
        SignalState::now().expect_same(before);
        // The command runs with the caller's state, not the one used while
        // waiting: a caught SIGINT is reset by exec, an ignored SIGQUIT stays.
        std::string status = slurp(out);
        uint64_t ign = status_mask(status, "SigIgn");
        uint64_t blk = status_mask(status, "SigBlk");
        EXPECT_EQ(ign & bit(SIGINT), 0u);
        // This check and the one on SIGUSR2 need a bit that is set, so they also fail if
        // status_mask found no such field.
        EXPECT_NE(ign & bit(SIGQUIT), 0u);
        EXPECT_NE(blk & bit(SIGUSR2), 0u);
        EXPECT_EQ((blk & bit(SIGCHLD)) != 0, chld_blocked);
    }
}

// Runs body in a forked child; its result is the child's exit status:
// 0 passed, 1 failed, 2 the child could not set up its restriction.
template <class F>
int in_child(F body) {
    // The restrictions put on by the bodies cannot be taken off again, so they are confined to a
    // process that ends with the body. A failed expectation in there would not reach the parent's
    // test result, which is why bodies return a number.
    pid_t pid = fork();
    // _exit skips the exit handlers and the flushing of stdio buffers that the child copied from
    // the parent, so no output appears twice.
    if (pid == 0)
        _exit(body());
    int status = 0;
    // A child killed by a signal has no exit status and counts as failed.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return 1;
    return WEXITSTATUS(status);
}

// Makes every process-creating system call fail with EAGAIN in this process.
bool forbid_fork() {
#if defined(__x86_64__)
    const uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    const uint32_t arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
    const uint32_t arch = AUDIT_ARCH_ARM;
#else
    return false;
#endif
    // System call numbers mean different calls on different architectures, so the filter first
    // compares the architecture: a match jumps over the ALLOW to load the call number, and
    // anything else is allowed unexamined.
    std::vector<sock_filter> prog = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    // Which call the C library uses for fork varies, and not every architecture has all of them,
    // hence the conditional entries.
    const long calls[] = {
        SYS_clone,
#ifdef SYS_clone3
        SYS_clone3,
#endif
#ifdef SYS_fork
        SYS_fork,
#endif
#ifdef SYS_vfork
        SYS_vfork,
#endif
    };
    for (long nr : calls) {
        // On a match the next instruction returns the error; otherwise one instruction is skipped
        // and the next pair is tried. The loaded number stays in the accumulator throughout. Four
        // calls give 4 + 8 + 1 = 13 instructions.
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
        prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN));
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog fprog = {static_cast<unsigned short>(prog.size()), prog.data()};
    // The order matters: without privileges the kernel accepts a filter only after no_new_privs is
    // set. It copies the program during the call, so the vector may go afterwards.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

TEST_F(CommandSignals, FailedForkGivesMinusOneAndRestores) {
    SKIP_UNDER_QEMU_USER("seccomp filters");
    int rc = in_child([] {
        if (!forbid_fork())
            return 2;
        arrange(false);
        SignalState before = SignalState::now();
        // The command itself would succeed, so -1 can come only from the refused process creation.
        int result = ozmo_system("true");
        SignalState after = SignalState::now();
        bool same = after.intr.sa_handler == before.intr.sa_handler &&
                    after.quit.sa_handler == before.quit.sa_handler &&
                    sigismember(&after.mask, SIGCHLD) == 0 && sigismember(&after.mask, SIGUSR2) == 1;
        return result == -1 && same ? 0 : 1;
    });
    if (rc == 2)
        GTEST_SKIP() << "no seccomp filter here";
    EXPECT_EQ(rc, 0);
}

// Takes CAP_SYS_TIME away from this process for good: whatever call the
// library makes, the kernel refuses to set the clock.
bool give_up_clock_setting() {
    __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface splits the capabilities into 32-bit words and fills two of these
    // structures, so a single one would be overrun.
    __user_cap_data_struct caps[2] = {};
    if (syscall(SYS_capget, &hdr, caps) != 0)
        return false;
    const uint32_t bit = 1u << (CAP_SYS_TIME % 32);
    const int word = CAP_SYS_TIME / 32;
    // Clearing the effective bit alone could be undone; without the permitted bit the process
    // cannot raise it again. CAP_SYS_TIME is number 25, so this is bit 25 of word 0.
    caps[word].effective &= ~bit;
    caps[word].permitted &= ~bit;
    caps[word].inheritable &= ~bit;
    // The sets are read back into the same array, so the answer below rests on what the kernel
    // holds and not on what was asked for.
    if (syscall(SYS_capset, &hdr, caps) != 0 || syscall(SYS_capget, &hdr, caps) != 0)
        return false;
    return (caps[word].effective & bit) == 0 && (caps[word].permitted & bit) == 0;
}

// The shipped clock calls, in a child that may not set the clock: setting
// the time reaches the kernel and reports its refusal; without an RTC the
// start-up load changes nothing and succeeds.
TEST(SystemTimeShipped, RefusedClockAndMissingRtc) {
    int rc = in_child([] {
        if (!give_up_clock_setting())
            return 2;
        errno = 0;
        // The current time is passed, so the clock would hardly move even if the call were let
        // through.
        int set = ozmo_set_time(time(nullptr));
        // Kept at once, because the access calls below set errno themselves.
        int err = errno;
        // On a machine with a clock device the load is not tried and counts as passed, since its
        // result would depend on the hardware.
        bool no_rtc = access("/dev/rtc", F_OK) != 0 && access("/dev/rtc0", F_OK) != 0 &&
                      access("/dev/misc/rtc", F_OK) != 0;
        int load = no_rtc ? ozmo_hwclock_s() : 0;
        // The lock can be taken only if neither call left date_mutex held, the refused one
        // included. It is not released, as the child ends here.
        bool unlocked = pthread_mutex_trylock(&date_mutex) == 0;
        return set == -1 && err == EPERM && load == 0 && unlocked ? 0 : 1;
    });
    if (rc == 2)
        GTEST_SKIP() << "cannot drop CAP_SYS_TIME here";
    EXPECT_EQ(rc, 0);
}

TEST(FileCache, NothingToDoAndBadDescriptors) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Yields a number that was valid a moment ago and is now closed. Nothing may open a descriptor
    // before the checks, or the number would be in use again.
    int closed = dup(p[0]);
    close(closed);
    // A pipe tells whether fdatasync ran (EINVAL) and whether fadvise ran (ESPIPE).
    struct Case {
        int fd;
        off_t off, len;
        int sync_first;
        int expected;
        const char *what;
    };
    // The first two rows ask for a sync that would fail on a pipe, so their 0 proves that the
    // length is checked first. The fourth and fifth differ only in sync_first and so fail at
    // different steps.
    const Case cases[] = {
        {p[0], 0, 0, 1, 0, "len 0: no sync, no advice"},
        {p[0], 0, -5, 1, 0, "negative len"},
        {-1, 0, 4096, 1, 0, "fd < 0"},
        {p[0], 0, 4096, 1, -1, "sync fails"},
        {p[0], 0, 4096, 0, -1, "advice fails"},
        {closed, 0, 4096, 0, -1, "closed descriptor"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(drop_file_cache_range(c.fd, c.off, c.len, c.sync_first), c.expected) << c.what;
    // A negative descriptor is an error here, whereas drop_file_cache_range quietly returns 0 for
    // it.
    EXPECT_EQ(drop_file_cache(-1, 0), -1);
    EXPECT_EQ(drop_file_cache(closed, 0), -1);
    EXPECT_EQ(sync_file_cache(closed), -1);
    EXPECT_EQ(sync_file_cache(p[0]), -1);
    close(p[0]);
    close(p[1]);
}

// Resident pages of a file, read through a mapping.
std::vector<unsigned char> residency(int fd, size_t len) {
    // Mapping a file does not read its pages in, and the mapping is never touched, so looking does
    // not change what is cached.
    void *m = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED)
        return {};
    long page = sysconf(_SC_PAGESIZE);
    // One byte per page, with a partial last page counted: for 4096-byte pages, 4097 bytes need 2
    // entries. On failure the result is empty, which the caller's size check catches.
    std::vector<unsigned char> vec((len + page - 1) / page);
    if (mincore(m, len, vec.data()) != 0)
        vec.clear();
    munmap(m, len);
    // Only the lowest bit of each entry is defined; the others are cleared so that entries can be
    // compared and counted as 0 or 1.
    for (auto &v : vec)
        v &= 1;
    return vec;
}

TEST(FileCache, DroppedPagesLeaveTheCache) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("recording");
    int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const long page = sysconf(_SC_PAGESIZE);
    const size_t pages = 64, len = pages * page;
    std::vector<char> data(len, 'r');
    ASSERT_EQ(write(fd, data.data(), len), static_cast<ssize_t>(len));
    // The kernel does not drop dirty pages on advice, so the data is written out first.
    EXPECT_EQ(sync_file_cache(fd), 0);

    auto before = residency(fd, len);
    ASSERT_EQ(before.size(), pages);
    if (std::count(before.begin(), before.end(), 1) == 0)
        GTEST_SKIP() << "written pages are not cached on this file system";

    // The second half only: nothing before the offset may go. (How much of
    // the range goes depends on the size of the kernel's cached folios.)
    ASSERT_EQ(drop_file_cache_range(fd, static_cast<off_t>(len / 2), static_cast<off_t>(len / 2), 1), 0);
    auto tail_dropped = residency(fd, len);
    // With 4096-byte pages the file is 262144 bytes and the drop starts at 131072, so the first 32
    // entries must be as before.
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + pages / 2, tail_dropped.begin()));

    ASSERT_EQ(write(fd, data.data(), 100), 100);  // dirty again: sync_first matters
    ASSERT_EQ(drop_file_cache(fd, 1), 0);
    auto after = residency(fd, len);
    EXPECT_EQ(std::count(after.begin(), after.end(), 1), 0);
    close(fd);
}

}  // namespace
