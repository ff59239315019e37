// Which descriptors a command started by ozmo_system inherits, on each of
// the child's ways of closing them. Built from the library's objects so that
// the seams of sysutil_hooks.h can take close_range away (as on a kernel
// older than 5.9) and /proc with it.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "basalt.h"
#include "command_fixture.h"
#include "sysutil_hooks.h"

namespace {

// The soft descriptor limit, lowered for the test's duration.
class LoweredSoftLimit {
public:
    explicit LoweredSoftLimit(rlim_t soft) {
        ok_ = getrlimit(RLIMIT_NOFILE, &saved_) == 0;
        struct rlimit lower = saved_;
        lower.rlim_cur = soft;
        ok_ = ok_ && setrlimit(RLIMIT_NOFILE, &lower) == 0;
    }
    ~LoweredSoftLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    bool ok() const { return ok_; }

private:
    struct rlimit saved_ = {};
    bool ok_ = false;
};

constexpr int kHighFd = 200;
constexpr int kAboveLimitFd = 900;
constexpr rlim_t kLoweredLimit = 512;

// Opens the marker file at a low number, at kHighFd and at kAboveLimitFd
// (none close-on-exec), lowers the soft limit below the last, runs the
// listing command and returns what it inherited.
std::map<int, std::string> inherited(const TempDir &dir) {
    const std::string marker = dir.file("marker");
    int low = open(marker.c_str(), O_CREAT | O_RDWR, 0600);
    EXPECT_GE(low, 3);
    EXPECT_EQ(dup2(low, kHighFd), kHighFd);
    EXPECT_EQ(dup2(low, kAboveLimitFd), kAboveLimitFd) << "needs a soft limit above " << kAboveLimitFd;
    const std::string out = dir.file("fds");
    {
        LoweredSoftLimit limit(kLoweredLimit);
        EXPECT_TRUE(limit.ok());
        EXPECT_EQ(ozmo_system(("ls -l /proc/self/fd > " + out).c_str()), 0);
    }
    close(low);
    close(kHighFd);
    close(kAboveLimitFd);
    return fds_of_command(slurp(out));
}

void expect_only_standard_descriptors(const std::map<int, std::string> &fds, const std::string &out) {
    ASSERT_EQ(fds.count(0), 1u);
    ASSERT_EQ(fds.count(1), 1u);
    EXPECT_EQ(fds.at(1), out);
    ASSERT_EQ(fds.count(2), 1u);
    for (const auto &fd : fds) {
        EXPECT_EQ(fd.second.find("marker"), std::string::npos) << "fd " << fd.first;
        if (fd.first > 2) {  // only ls's own directory handle
            EXPECT_EQ(fd.second.rfind("/proc/", 0), 0u) << "fd " << fd.first << " " << fd.second;
        }
    }
}

// What the child's hook calls did, in memory shared with the parent.
struct ChildCalls {
    int close_from = 0;
    int open_fd_dir = 0;
};
ChildCalls *g_child_calls;

int no_close_range(unsigned) {
    ++g_child_calls->close_from;
    errno = ENOSYS;
    return -1;
}

int proc_fd_dir() {
    ++g_child_calls->open_fd_dir;
    return open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int no_proc() {
    ++g_child_calls->open_fd_dir;
    errno = ENOENT;
    return -1;
}

class CommandDescriptors : public testing::Test {
protected:
    void SetUp() override {
        void *m = mmap(nullptr, sizeof(ChildCalls), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        g_child_calls = new (m) ChildCalls;
        saved_ = basalt::g_command_hooks;
    }
    void TearDown() override {
        basalt::g_command_hooks = saved_;
        munmap(g_child_calls, sizeof(ChildCalls));
        g_child_calls = nullptr;
    }
    basalt::CommandHooks saved_ = {};
};

TEST_F(CommandDescriptors, NoneAboveTwoReachTheCommandOnEveryPath) {
    struct Path {
        const char *what;
        basalt::CommandHooks hooks;  // null: as built
        ChildCalls calls;            // what the child called, when hooked
    };
    const Path paths[] = {
        {"as built (close_range on this kernel)", {nullptr, nullptr}, {0, 0}},
        {"no close_range: /proc/self/fd walk", {no_close_range, proc_fd_dir}, {1, 1}},
    };
    for (const Path &p : paths) {
        SCOPED_TRACE(p.what);
        TempDir dir("command");
        ASSERT_TRUE(dir.ok());
        if (p.hooks.close_from)
            basalt::g_command_hooks = p.hooks;
        *g_child_calls = {};
        expect_only_standard_descriptors(inherited(dir), dir.file("fds"));
        basalt::g_command_hooks = saved_;
        if (p.hooks.close_from) {
            EXPECT_EQ(g_child_calls->close_from, p.calls.close_from);
            EXPECT_EQ(g_child_calls->open_fd_dir, p.calls.open_fd_dir);
        }
    }
}

// Without close_range and without /proc the child closes one number at a
// time up to the soft limit: what lies above a lowered limit is out of its
// reach, so this path is shown with descriptors below the limit only.
TEST_F(CommandDescriptors, NoProcFallsBackToClosingUpToTheLimit) {
    TempDir dir("command");
    ASSERT_TRUE(dir.ok());
    basalt::g_command_hooks = {no_close_range, no_proc};
    const std::string marker = dir.file("marker");
    int low = open(marker.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(low, 3);
    ASSERT_EQ(dup2(low, kHighFd), kHighFd);
    const std::string out = dir.file("fds");
    EXPECT_EQ(ozmo_system(("ls -l /proc/self/fd > " + out).c_str()), 0);
    close(low);
    close(kHighFd);
    expect_only_standard_descriptors(fds_of_command(slurp(out)), out);
    EXPECT_EQ(g_child_calls->close_from, 1);
    EXPECT_EQ(g_child_calls->open_fd_dir, 1);
}

}  // namespace
