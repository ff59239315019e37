// Start-up paths of the loop, each in a process of its own because
// initialisation happens once per process.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "basalt.h"

namespace {

std::string trigger_path(pid_t pid) { return "/tmp/inet_triger_" + std::to_string(pid); }

// Runs body in a forked child; returns its exit status and its stdout.
int in_child(const std::function<int()> &body, std::string *out) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        int rc = body();
        fflush(stdout);
        _exit(rc);
    }
    close(p[1]);
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out->append(buf, n);
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(InetInit, EverythingFailsCleanlyBeforeInit) {
    EXPECT_EQ(inet_add_high_precision_timer([](void *) {}, nullptr, 10, INET_TIMER_ONESHOT), -1);
    EXPECT_EQ(inet_add_timer([](void *) {}, nullptr, 1, INET_TIMER_PERIODIC), -1);
    EXPECT_EQ(inet_del_timer(1), -1);
    EXPECT_EQ(inet_add_socket(3, [](int) {}, nullptr, nullptr), -1);
    EXPECT_EQ(inet_del_socket(1), -1);
    EXPECT_EQ(inet_lock(), -1);
    EXPECT_EQ(inet_unlock(), -1);
    inet_start_loop();  // returns at once instead of running an unusable loop
}

TEST(InetInit, StaleSocketFileFromSamePidIsReplaced) {
    std::string out;
    int rc = in_child([] {
        std::string path = trigger_path(getpid());
        unlink(path.c_str());  // an older process with this pid may have left one
        int s = socket(AF_UNIX, SOCK_DGRAM, 0);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, path.c_str());
        if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
            return 10;
        close(s);  // the file stays behind, as after a crash
        int r = inet_init();
        unlink(path.c_str());
        return r == 0 ? 0 : 11;
    }, &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "");
}

TEST(InetInit, NonSocketAtThePathIsKeptAndTheLoopSleepsInstead) {
    std::string out;
    int rc = in_child([] {
        std::string path = trigger_path(getpid());
        unlink(path.c_str());  // an older process with this pid may have left one
        FILE *f = fopen(path.c_str(), "w");
        if (!f)
            return 10;
        fclose(f);
        int first = inet_init();
        int second = inet_init();
        struct stat st;
        bool kept = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        unlink(path.c_str());
        if (first != -1 || second != 0 || !kept)
            return 11;
        // No watcher, no wake-up socket: the loop sleeps with usleep between
        // passes, and timers still fire.
        static std::atomic<int> calls{0};
        auto tick = [](void *) { calls++; };
        if (inet_add_high_precision_timer(tick, nullptr, 1, INET_TIMER_PERIODIC) < 0)
            return 12;
        std::thread([] { inet_start_loop(); }).detach();
        for (int i = 0; i < 5000 && calls < 50; ++i) usleep(1000);
        if (calls < 50)
            return 13;
        return 0;
    }, &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "udp set bind socket failed!\ninit timer_triger_fd error.\n"
                   "inetd has been initialized.\n");
}

}  // namespace

namespace {

TEST(InetInit, WakeUpPathIsRemovedAtNormalExit) {
    std::string out;
    pid_t child = -1;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    child = fork();
    if (child == 0) {
        close(p[0]);
        int r = inet_init();
        struct stat st;
        char bound = r == 0 && stat(trigger_path(getpid()).c_str(), &st) == 0 ? 1 : 0;
        if (fork() == 0)
            exit(0);  // a forked child's exit must leave the parent's path alone
        wait(nullptr);
        bound = bound && stat(trigger_path(getpid()).c_str(), &st) == 0;
        (void)!write(p[1], &bound, 1);
        exit(0);  // normal exit: the handler removes the path
    }
    close(p[1]);
    char bound = 0;
    ASSERT_EQ(read(p[0], &bound, 1), 1);
    close(p[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(bound, 1);
    struct stat st;
    EXPECT_NE(stat(trigger_path(child).c_str(), &st), 0) << "socket file left in /tmp";
}

}  // namespace
