#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "loop_fixture.h"

using looptest::LoopTest;
using looptest::on_loop;
using looptest::wait_for;

namespace {

struct Stamps {
    std::mutex m;
    std::vector<int64_t> at;
    int id = -1;
    void add() {
        std::lock_guard<std::mutex> g(m);
        at.push_back(ozmo_get_us());
    }
    size_t size() {
        std::lock_guard<std::mutex> g(m);
        return at.size();
    }
};

void stamp(void *arg) { static_cast<Stamps *>(arg)->add(); }

TEST_F(LoopTest, PeriodicTimerCatchesUpOnItsGrid) {
    // Period 200 ms registered at T; another timer's callback blocks the loop
    // from T+300 to T+900: the next pass calls the periodic timer 3 times back
    // to back (for T+400, T+600, T+800) and its next expiry is T+1000.
    Stamps s;
    static std::atomic<int64_t> block_end{0};
    int64_t t = ozmo_get_us();
    s.id = inet_add_high_precision_timer(stamp, &s, 200, INET_TIMER_PERIODIC);
    ASSERT_GE(s.id, 0);
    auto blocker = [](void *) {
        usleep(600 * 1000);
        block_end = ozmo_get_us();
    };
    ASSERT_GE(inet_add_high_precision_timer(blocker, nullptr, 300, INET_TIMER_ONESHOT), 0);
    ASSERT_TRUE(wait_for([&] { return s.size() >= 5; }));
    ASSERT_EQ(inet_del_timer(s.id), 0);
    std::lock_guard<std::mutex> g(s.m);
    EXPECT_GE(s.at[0], t + 200000);
    EXPECT_LT(s.at[0], block_end.load() - 500000);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_GE(s.at[i], block_end.load()) << "call " << i;
        EXPECT_LT(s.at[i], t + 1000000) << "call " << i << " not in the catch-up burst";
    }
    EXPECT_GE(s.at[4], t + 1000000) << "next expiry left the registration grid";
}

TEST_F(LoopTest, OneShotIsFreedAfterItsCall) {
    Stamps s;
    int id = inet_add_high_precision_timer(stamp, &s, 5, INET_TIMER_ONESHOT);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(wait_for([&] { return s.size() == 1; }));
    // The walk that called it frees it before it drops the lock.
    EXPECT_EQ(inet_del_timer(id), -1);
    usleep(50 * 1000);
    EXPECT_EQ(s.size(), 1u);
}

TEST_F(LoopTest, PeriodicDeletingItselfDuringCatchUpStops) {
    struct Self {
        int id = -1;
        std::atomic<int> calls{0};
        std::atomic<int> del_results{0};
    };
    static Self self;
    auto cb = [](void *) {
        self.calls++;
        // Twice before the next pass: both succeed, the record is only marked.
        self.del_results = inet_del_timer(self.id) + inet_del_timer(self.id);
    };
    on_loop([&] {
        self.id = inet_add_high_precision_timer(cb, nullptr, 20, INET_TIMER_PERIODIC);
        usleep(150 * 1000);  // several periods missed before its first call
    });
    ASSERT_GE(self.id, 0);
    ASSERT_TRUE(wait_for([&] { return self.calls.load() >= 1; }));
    usleep(100 * 1000);
    EXPECT_EQ(self.calls.load(), 1);
    EXPECT_EQ(self.del_results.load(), 0);
    EXPECT_EQ(inet_del_timer(self.id), -1);  // freed on the next pass
}

// Timers due in the same pass run newest registration first, whatever
// their expiries.
TEST_F(LoopTest, TimersDueTogetherRunNewestFirst) {
    static std::mutex m;
    static std::vector<int> order;
    order.clear();
    static int tags[4] = {0, 1, 2, 3};
    auto note = [](void *arg) {
        std::lock_guard<std::mutex> g(m);
        order.push_back(*static_cast<int *>(arg));
    };
    on_loop([&] {
        // Shortest interval registered first: a heap alone would put it first.
        for (int i = 0; i < 4; ++i)
            ASSERT_GE(inet_add_high_precision_timer(note, &tags[i], 2 + i, INET_TIMER_ONESHOT), 0);
        usleep(30 * 1000);  // all four are due by the next pass
    });
    ASSERT_TRUE(wait_for([] {
        std::lock_guard<std::mutex> g(m);
        return order.size() == 4;
    }));
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(order, (std::vector<int>{3, 2, 1, 0}));
}

// Many timers at once, a third of them deleted before they are due: each
// of the others runs once, never before its expiry; no deleted one runs.
TEST_F(LoopTest, ManyTimersRunOnceEachOnTimeAndDeletedOnesNever) {
    constexpr int kTimers = 600;
    struct Rec {
        int64_t due_at = 0;
        std::atomic<int> calls{0};
        std::atomic<int64_t> ran_at{0};
        int id = -1;
        bool deleted = false;
    };
    static Rec recs[kTimers];
    auto cb = [](void *arg) {
        Rec *r = static_cast<Rec *>(arg);
        r->ran_at = ozmo_get_us();
        r->calls++;
    };
    unsigned seed = 12345;
    for (int i = 0; i < kTimers; ++i) {
        int ms = 1 + static_cast<int>(rand_r(&seed) % 300);
        recs[i].due_at = ozmo_get_us() + ms * 1000;
        recs[i].id = inet_add_high_precision_timer(cb, &recs[i], ms, INET_TIMER_ONESHOT);
        ASSERT_GE(recs[i].id, 0);
    }
    for (int i = 0; i < kTimers; i += 3) {
        if (inet_del_timer(recs[i].id) == 0)
            recs[i].deleted = true;  // else it had already run
    }
    ASSERT_TRUE(wait_for([&] {
        for (Rec &r : recs)
            if (!r.deleted && r.calls.load() == 0)
                return false;
        return true;
    }));
    usleep(50 * 1000);
    for (int i = 0; i < kTimers; ++i) {
        Rec &r = recs[i];
        if (r.deleted) {
            EXPECT_EQ(r.calls.load(), 0) << "deleted timer " << i << " ran";
        } else {
            EXPECT_EQ(r.calls.load(), 1) << "timer " << i;
            EXPECT_GE(r.ran_at.load(), r.due_at) << "timer " << i << " ran early";
        }
        EXPECT_EQ(inet_del_timer(r.id), -1) << "timer " << i << " not freed";
    }
}

TEST_F(LoopTest, RejectsBadTimerArguments) {
    EXPECT_EQ(inet_add_high_precision_timer(nullptr, nullptr, 10, INET_TIMER_ONESHOT), -1);
    EXPECT_EQ(inet_add_high_precision_timer(stamp, nullptr, 0, INET_TIMER_ONESHOT), -1);
    EXPECT_EQ(inet_add_high_precision_timer(stamp, nullptr, 10, 0), -1);
    EXPECT_EQ(inet_add_high_precision_timer(stamp, nullptr, 10, 2), -1);
    EXPECT_EQ(inet_add_timer(stamp, nullptr, 0, INET_TIMER_PERIODIC), -1);
    EXPECT_EQ(inet_del_timer(-1), -1);
    EXPECT_EQ(inet_del_socket(-1), -1);
    EXPECT_EQ(inet_add_socket(-3, [](int) {}, nullptr, nullptr), -1);
    EXPECT_EQ(inet_add_socket(5, nullptr, nullptr, nullptr), -1);
}

struct Pair {
    int fd[2];
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fd), 0); }
    ~Pair() {
        close(fd[0]);
        close(fd[1]);
    }
};

std::atomic<int> g_reads{0};
void drain(int fd) {
    char b[64];
    while (recv(fd, b, sizeof b, 0) > 0) g_reads++;
}

TEST_F(LoopTest, WatcherDeleteAndReRegister) {
    Pair p;
    g_reads = 0;
    // The loop passes every millisecond throughout, as it does on a busy
    // board: a pass may come between any two calls of this thread.
    int ticker = inet_add_high_precision_timer([](void *) {}, nullptr, 1, INET_TIMER_PERIODIC);
    ASSERT_GE(ticker, 0);
    int id = inet_add_socket(p.fd[0], drain, nullptr, nullptr);
    ASSERT_GE(id, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(inet_add_socket(p.fd[0], drain, nullptr, nullptr), -1);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "inet_add_socket():sock " + std::to_string(p.fd[0]) + " add failed, duplicate.\n");
    ASSERT_EQ(send(p.fd[1], "x", 1, 0), 1);
    ASSERT_TRUE(wait_for([] { return g_reads.load() == 1; }));
    // Both on the loop thread, so that no pass frees the record in between.
    on_loop([&] {
        EXPECT_EQ(inet_del_socket(id), 0);
        EXPECT_EQ(inet_del_socket(id), 0);  // dead, not yet freed
    });
    ASSERT_EQ(send(p.fd[1], "y", 1, 0), 1);
    usleep(50 * 1000);
    EXPECT_EQ(g_reads.load(), 1) << "a deleted watcher was called";
    int again = inet_add_socket(p.fd[0], drain, nullptr, nullptr);
    ASSERT_GE(again, 0);
    ASSERT_TRUE(wait_for([] { return g_reads.load() == 2; }));
    EXPECT_EQ(inet_del_socket(again), 0);
    EXPECT_EQ(inet_del_timer(ticker), 0);
}

// A periodic timer whose callback outlasts its period owes calls faster than
// it pays them. The loop still serves watchers and lets other threads in
// between its calls, and no call is lost: once the callback is quick again
// the timer has been called once per period passed, never more.
TEST_F(LoopTest, CallbackLongerThanItsPeriodLeavesTheLoopResponsive) {
    struct Slow {
        std::atomic<bool> slow{true};
        std::atomic<int64_t> calls{0};
    };
    static Slow slow;
    constexpr int64_t kPeriodUs = 10000;
    auto cb = [](void *) {
        slow.calls++;
        if (slow.slow)
            usleep(15 * 1000);
    };
    int64_t t0 = ozmo_get_us();
    int id = inet_add_high_precision_timer(cb, nullptr, kPeriodUs / 1000, INET_TIMER_PERIODIC);
    ASSERT_GE(id, 0);
    usleep(2500 * 1000);  // the debt has grown for a while

    Pair p;
    g_reads = 0;
    int wid = inet_add_socket(p.fd[0], drain, nullptr, nullptr);
    ASSERT_GE(wid, 0);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(send(p.fd[1], "x", 1, 0), 1);
        if (!wait_for([i] { return g_reads.load() > i; }, 2000))
            break;
    }
    EXPECT_EQ(g_reads.load(), 10) << "the watcher was starved";

    std::atomic<bool> added{false};
    std::thread other([&] {
        int tid = inet_add_high_precision_timer([](void *) {}, nullptr, 1000, INET_TIMER_ONESHOT);
        inet_del_timer(tid);
        added = true;
    });
    EXPECT_TRUE(wait_for([&] { return added.load(); }, 2000))
        << "another thread waited for the lock beyond a pass";

    slow.slow = false;
    other.join();
    auto served = [&] {
        int64_t c = slow.calls.load();
        int64_t grid = (ozmo_get_us() - t0) / kPeriodUs;
        EXPECT_LE(c, grid) << "more calls than periods passed";
        return c >= grid - 2;
    };
    EXPECT_TRUE(wait_for(served, 5000)) << "calls owed were dropped: " << slow.calls.load()
                                        << " for " << (ozmo_get_us() - t0) / kPeriodUs;
    EXPECT_EQ(inet_del_socket(wid), 0);
    EXPECT_EQ(inet_del_timer(id), 0);
    on_loop([] {});
}

std::atomic<int> g_passes{0}, g_calls{0}, g_mismatch{0};
int g_rw_fd = -1;
int add_to_write_set(int max_fd, fd_set *, fd_set *w) {
    g_passes++;
    return sock_fd_add(g_rw_fd, max_fd, w);
}
void count_call(int) { g_calls++; }  // leaves the data queued: readable every pass
void check_once(fd_set *) {
    if (g_calls.load() != g_passes.load())
        g_mismatch++;
}

TEST_F(LoopTest, ReadableAndWritableIsOneCallPerPass) {
    Pair p;
    g_rw_fd = p.fd[0];
    ASSERT_EQ(send(p.fd[1], "x", 1, 0), 1);
    g_passes = g_calls = g_mismatch = 0;
    // Registered on the loop thread, so its first pass starts with prepare.
    int id = -1;
    on_loop([&] { id = inet_add_socket(p.fd[0], count_call, add_to_write_set, check_once); });
    ASSERT_GE(id, 0);
    ASSERT_TRUE(wait_for([] { return g_calls.load() >= 20; }));
    on_loop([&] { EXPECT_EQ(inet_del_socket(id), 0); });
    EXPECT_EQ(g_mismatch.load(), 0);
}

std::atomic<int> g_write_calls{0};
TEST_F(LoopTest, WritableInterestAndTheLoopThread) {
    EXPECT_EQ(inet_on_loop_thread(), 0);
    int on_loop_thread = -1;
    on_loop([&] { on_loop_thread = inet_on_loop_thread(); });
    EXPECT_EQ(on_loop_thread, 1);

    Pair p;  // always writable, never readable here
    int id = inet_add_socket(p.fd[0], [](int) { g_write_calls++; }, nullptr, nullptr);
    ASSERT_GE(id, 0);
    for (int i = 0; i < 3; ++i) on_loop([] {});
    EXPECT_EQ(g_write_calls.load(), 0) << "called without a reason";
    EXPECT_EQ(inet_watch_writable(id, 1), 0);
    EXPECT_TRUE(wait_for([] { return g_write_calls.load() >= 3; }));
    EXPECT_EQ(inet_watch_writable(id, 0), 0);
    on_loop([] {});
    on_loop([] {});
    int calls = g_write_calls.load();
    for (int i = 0; i < 3; ++i) on_loop([] {});
    EXPECT_EQ(g_write_calls.load(), calls) << "still called after the interest ended";
    EXPECT_EQ(inet_del_socket(id), 0);
    EXPECT_EQ(inet_watch_writable(id, 1), -1) << "a deleted watcher";
    EXPECT_EQ(inet_watch_writable(-1, 1), -1);
    on_loop([] {});
}

std::atomic<int> g_zero_calls{0};
TEST_F(LoopTest, DescriptorZeroIsNeverPolled) {
    // Descriptor 0 is a socket with a datagram waiting: readable on every
    // pass, yet its watcher is never called.
    Pair p;
    ASSERT_EQ(send(p.fd[1], "x", 1, 0), 1);
    int saved = dup(0);
    ASSERT_EQ(dup2(p.fd[0], 0), 0);
    int id = inet_add_socket(0, [](int) { g_zero_calls++; }, nullptr, nullptr);
    EXPECT_GE(id, 0);
    for (int i = 0; i < 5; ++i) on_loop([] {});  // several passes
    EXPECT_EQ(inet_del_socket(id), 0);
    on_loop([] {});  // the deletion has taken effect
    dup2(saved, 0);
    close(saved);
    EXPECT_EQ(g_zero_calls.load(), 0);
}

TEST_F(LoopTest, DescriptorsBeyondTheSetAreRefused) {
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 2048 && rl.rlim_max >= 2048) {
        rl.rlim_cur = 2048;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    Pair p;
    int big = fcntl(p.fd[0], F_DUPFD, 1024);
    if (big < 0)
        GTEST_SKIP() << "cannot raise the descriptor limit";
    EXPECT_EQ(inet_add_socket(big, drain, nullptr, nullptr), -1);
    fd_set set;
    FD_ZERO(&set);
    EXPECT_EQ(sock_fd_add(big, 7, &set), 7);
    EXPECT_EQ(sock_fd_add(FD_SETSIZE - 1, 7, &set), FD_SETSIZE - 1);
    close(big);
}

TEST_F(LoopTest, DescriptorClosedBehindTheLoopDropsOnlyItsWatcher) {
    // A watched descriptor closed without deleting its watcher makes select
    // fail with EBADF; the loop drops that watcher, says so, and keeps
    // serving the other one.
    Pair healthy;
    int closed[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, closed), 0);
    g_reads = 0;
    int healthy_id = inet_add_socket(healthy.fd[0], drain, nullptr, nullptr);
    int closed_id = inet_add_socket(closed[0], [](int) {}, nullptr, nullptr);
    ASSERT_GE(healthy_id, 0);
    ASSERT_GE(closed_id, 0);
    on_loop([] {});  // both are in the loop's sets now
    testing::internal::CaptureStdout();
    int stale_fd = closed[0];
    close(closed[0]);
    close(closed[1]);
    int sent = 0;
    while (sent < 10) {
        if (send(healthy.fd[1], "x", 1, 0) != 1)
            break;
        sent++;
        if (!wait_for([sent] { return g_reads.load() >= sent; }, 3000))
            break;
    }
    fflush(stdout);
    std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_reads.load(), 10) << "the healthy watcher stopped being served";
    EXPECT_NE(said.find("sock " + std::to_string(stale_fd) + " (id " +
                        std::to_string(closed_id) + ") is closed"),
              std::string::npos)
        << said;
    EXPECT_EQ(inet_del_socket(closed_id), -1) << "the stale watcher is gone";
    EXPECT_EQ(inet_del_socket(healthy_id), 0);
}

TEST_F(LoopTest, TimerFromAnotherThreadWakesTheSelect) {
    // Idle loop: nothing is due, so its select waits up to one second. A timer
    // added now is due in 10 ms; the wake-up datagram makes select return so
    // that the loop computes the new, shorter wait.
    on_loop([] {});
    usleep(100 * 1000);
    Stamps s;
    int64_t t = ozmo_get_us();
    ASSERT_GE(inet_add_high_precision_timer(stamp, &s, 10, INET_TIMER_ONESHOT), 0);
    ASSERT_TRUE(wait_for([&] { return s.size() == 1; }));
    EXPECT_LT(s.at[0] - t, 500000) << "the timer waited for the old select timeout";
}

struct FollowUp {
    Stamps fired;
    std::atomic<int64_t> added_at{0};
    void add() {
        added_at = ozmo_get_us();
        inet_add_high_precision_timer(stamp, &fired, 20, INET_TIMER_ONESHOT);
    }
};
FollowUp g_by_timer, g_by_socket;
void follow_up_from_socket(int fd) {
    char b[8];
    while (recv(fd, b, sizeof b, 0) > 0) {
    }
    g_by_socket.add();
}

TEST_F(LoopTest, TimersAddedByCallbacksKeepTheirTime) {
    // A timer added by a callback on the loop thread sends no wake-up; the
    // loop's next wait must still count it, whether it was added by a timer
    // (during the timer walk, behind it) or by a socket callback. The loop
    // is otherwise idle: a wait that missed it would last up to a second.
    on_loop([] {});
    usleep(100 * 1000);
    ASSERT_GE(inet_add_high_precision_timer([](void *) { g_by_timer.add(); }, nullptr, 1,
                                            INET_TIMER_ONESHOT),
              0);
    ASSERT_TRUE(wait_for([] { return g_by_timer.fired.size() == 1; }));
    EXPECT_LT(g_by_timer.fired.at[0] - g_by_timer.added_at, 500000);

    Pair p;
    int id = inet_add_socket(p.fd[0], follow_up_from_socket, nullptr, nullptr);
    ASSERT_GE(id, 0);
    on_loop([] {});
    usleep(100 * 1000);
    ASSERT_EQ(send(p.fd[1], "x", 1, 0), 1);
    ASSERT_TRUE(wait_for([] { return g_by_socket.fired.size() == 1; }));
    EXPECT_LT(g_by_socket.fired.at[0] - g_by_socket.added_at, 500000);
    EXPECT_EQ(inet_del_socket(id), 0);
    on_loop([] {});
}

std::vector<int64_t> g_pass_at;
std::mutex g_pass_m;
int record_pass(int max_fd, fd_set *, fd_set *) {
    std::lock_guard<std::mutex> g(g_pass_m);
    g_pass_at.push_back(ozmo_get_us());
    return max_fd;
}

std::vector<int64_t> passes_during(int ms) {
    Pair p;
    {
        std::lock_guard<std::mutex> g(g_pass_m);
        g_pass_at.clear();
    }
    int id = inet_add_socket(p.fd[0], drain, record_pass, nullptr);
    usleep(ms * 1000);
    inet_del_socket(id);
    std::lock_guard<std::mutex> g(g_pass_m);
    return g_pass_at;
}

TEST_F(LoopTest, WaitIsBetweenOneMillisecondAndOneSecond) {
    // Idle: one pass per second at most often (and at least that often).
    std::vector<int64_t> idle = passes_during(3500);
    ASSERT_GE(idle.size(), 3u);
    for (size_t i = 2; i < idle.size(); ++i) {
        EXPECT_GE(idle[i] - idle[i - 1], 900000);
        EXPECT_LE(idle[i] - idle[i - 1], 2000000);
    }
    // A 1 ms periodic timer: the loop never spins faster than once per 1 ms.
    int id = inet_add_high_precision_timer([](void *) {}, nullptr, 1, INET_TIMER_PERIODIC);
    std::vector<int64_t> busy = passes_during(300);
    inet_del_timer(id);
    ASSERT_GE(busy.size(), 10u);
    for (size_t i = 2; i < busy.size(); ++i) EXPECT_GE(busy[i] - busy[i - 1], 900);
}

TEST_F(LoopTest, SecondInitSaysSo) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(inet_init(), 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "inetd has been initialized.\n");
}

TEST_F(LoopTest, DebugLine) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(inetd_debug("fn", 42, "v=%d\n", 7), 0);
    EXPECT_EQ(inetd_debug(nullptr, 1, "x"), -1);
    std::string long_text(600, 'a');
    EXPECT_EQ(inetd_debug("f", 1, "%s", long_text.c_str()), 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[fn()]:[42]:v=7\n[f()]:[1]:" + std::string(498, 'a'));
}

// Other threads add and delete while callbacks run on the loop thread and take
// a lock of their own, the way the resolver does: with the loop lock taken
// first everywhere, nothing deadlocks (and TSan sees no race).
TEST_F(LoopTest, ConcurrentRegistrationWithAModuleLock) {
    static pthread_mutex_t module_lock;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&module_lock, &attr);
    static std::atomic<int> fired{0};
    auto handler = [](void *) {
        pthread_mutex_lock(&module_lock);  // loop lock held, module lock second
        fired++;
        pthread_mutex_unlock(&module_lock);
    };
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            Pair p;
            for (int i = 0; i < 300; ++i) {
                inet_lock();
                pthread_mutex_lock(&module_lock);
                int tid = inet_add_high_precision_timer(handler, nullptr, 1 + i % 3,
                                                        i % 2 ? INET_TIMER_ONESHOT
                                                              : INET_TIMER_PERIODIC);
                int sid = inet_add_socket(p.fd[0], drain, nullptr, nullptr);
                pthread_mutex_unlock(&module_lock);
                inet_unlock();
                if (tid < 0 || sid < 0)
                    failures++;
                if (i % 2 == 0 || i % 5 == 0)
                    inet_del_timer(tid);
                inet_del_socket(sid);
                if (i % 50 == 0)
                    usleep(2000);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(fired.load(), 0);
    on_loop([] {});
}

}  // namespace
