// bench_loop [seconds]: CPU time of the loop thread per dispatched callback,
// for N = 1, 16, 64 active timers (1 ms periodic) or ready descriptors
// (level-triggered, never drained), in our loop, libev (default backend and
// select backend) and libuv. Each run is a child process of its own, since our
// loop is once per process and never returns. Also counts allocations during
// the measured window (the loop should make none per pass).
//
// Like is compared with like: our loop always watches its wake-up socket, so
// that any thread may add a timer or a watcher while it sleeps; the peers get
// the same ability armed (an ev_async, a uv_async), which puts their wake-up
// descriptor in the backend's set as ours is.
#include <ev.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <uv.h>

#include <atomic>
#include <thread>
#include <vector>

#include "basalt.h"

#include "alloc_count.h"

using bench::g_allocs;

namespace {

enum Impl { kOurs, kEv, kEvSelect, kUv };
enum Work { kTimers, kFds };
const char *const kImplName[] = {"basalt", "libev", "libev-select", "libuv"};

std::atomic<long> g_calls{0};
double g_seconds = 1.0;

struct Result {
    double ns_per_call;
    long allocs;
    long calls;
};

double thread_cpu_ns(pthread_t t) {
    clockid_t cid;
    pthread_getcpuclockid(t, &cid);
    struct timespec ts;
    clock_gettime(cid, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

std::vector<int> ready_fds(int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        int p[2];
        socketpair(AF_UNIX, SOCK_DGRAM, 0, p);
        send(p[1], "x", 1, 0);  // stays queued: readable on every pass
        fds.push_back(p[0]);
    }
    return fds;
}

void on_timer(void *) { g_calls.fetch_add(1, std::memory_order_relaxed); }
void on_fd(int) { g_calls.fetch_add(1, std::memory_order_relaxed); }
void ev_timer_cb(struct ev_loop *, ev_timer *, int) { g_calls.fetch_add(1, std::memory_order_relaxed); }
void ev_io_cb(struct ev_loop *, ev_io *, int) { g_calls.fetch_add(1, std::memory_order_relaxed); }
void uv_timer_cb(uv_timer_t *) { g_calls.fetch_add(1, std::memory_order_relaxed); }
void uv_poll_cb(uv_poll_t *, int, int) { g_calls.fetch_add(1, std::memory_order_relaxed); }
void ev_async_cb(struct ev_loop *, ev_async *, int) {}
void uv_async_cb(uv_async_t *) {}

// Sets up the work on the calling thread's loop and runs it forever.
void run_loop(Impl impl, Work work, int n) {
    if (impl == kOurs) {
        if (work == kTimers)
            for (int i = 0; i < n; ++i) inet_add_high_precision_timer(on_timer, nullptr, 1, INET_TIMER_PERIODIC);
        else
            for (int fd : ready_fds(n)) inet_add_socket(fd, on_fd, nullptr, nullptr);
        inet_start_loop();
    } else if (impl == kEv || impl == kEvSelect) {
        struct ev_loop *loop = ev_loop_new(impl == kEvSelect ? static_cast<unsigned>(EVBACKEND_SELECT) : static_cast<unsigned>(EVFLAG_AUTO));
        std::vector<ev_timer> timers(n);
        std::vector<ev_io> ios(n);
        std::vector<int> fds = work == kFds ? ready_fds(n) : std::vector<int>();
        ev_async wake;
        ev_async_init(&wake, ev_async_cb);
        ev_async_start(loop, &wake);
        for (int i = 0; i < n; ++i) {
            if (work == kTimers) {
                ev_timer_init(&timers[i], ev_timer_cb, 0.001, 0.001);
                ev_timer_start(loop, &timers[i]);
            } else {
                ev_io_init(&ios[i], ev_io_cb, fds[i], EV_READ);
                ev_io_start(loop, &ios[i]);
            }
        }
        ev_run(loop, 0);
    } else {
        uv_loop_t loop;
        uv_loop_init(&loop);
        std::vector<uv_timer_t> timers(n);
        std::vector<uv_poll_t> polls(n);
        std::vector<int> fds = work == kFds ? ready_fds(n) : std::vector<int>();
        uv_async_t wake;
        uv_async_init(&loop, &wake, uv_async_cb);
        for (int i = 0; i < n; ++i) {
            if (work == kTimers) {
                uv_timer_init(&loop, &timers[i]);
                uv_timer_start(&timers[i], uv_timer_cb, 1, 1);
            } else {
                uv_poll_init(&loop, &polls[i], fds[i]);
                uv_poll_start(&polls[i], UV_READABLE, uv_poll_cb);
            }
        }
        uv_run(&loop, UV_RUN_DEFAULT);
    }
}

Result measure_in_child(Impl impl, Work work, int n) {
    int p[2];
    if (pipe(p) != 0)
        exit(1);
    pid_t pid = fork();
    if (pid == 0) {
        if (impl == kOurs)
            inet_init();
        pthread_t loop_thread;
        std::thread t([&] { run_loop(impl, work, n); });
        loop_thread = t.native_handle();
        usleep(200 * 1000);  // warm-up: registrations done, caches hot
        double c0 = thread_cpu_ns(loop_thread);
        long k0 = g_calls.load(), a0 = g_allocs.load();
        usleep(static_cast<useconds_t>(g_seconds * 1e6));
        double c1 = thread_cpu_ns(loop_thread);
        long k1 = g_calls.load(), a1 = g_allocs.load();
        Result r = {(c1 - c0) / static_cast<double>(k1 - k0 ? k1 - k0 : 1), a1 - a0, k1 - k0};
        if (write(p[1], &r, sizeof r) != sizeof r)
            _exit(1);
        _exit(0);
    }
    close(p[1]);
    Result r = {};
    if (read(p[0], &r, sizeof r) != sizeof r)
        fprintf(stderr, "child failed\n");
    close(p[0]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1)
        g_seconds = atof(argv[1]);
    const int sizes[] = {1, 16, 64};
    const Work works[] = {kTimers, kFds};
    const char *const work_name[] = {"timer callback", "ready descriptor"};
    printf("loop CPU ns per dispatched callback (window %.1f s; allocations in window)\n", g_seconds);
    for (Work w : works) {
        printf("\n%-18s %4s %18s %18s %18s %18s   %s\n", work_name[w], "N", kImplName[0],
               kImplName[1], kImplName[2], kImplName[3], "basalt / libev-select");
        for (int n : sizes) {
            Result r[4];
            for (int i = 0; i < 4; ++i) r[i] = measure_in_child(static_cast<Impl>(i), w, n);
            printf("%-18s %4d", "", n);
            for (int i = 0; i < 4; ++i) printf(" %10.0f (%5ld)", r[i].ns_per_call, r[i].allocs);
            printf("   %.2fx\n", r[0].ns_per_call / r[2].ns_per_call);
        }
    }
    return 0;
}
