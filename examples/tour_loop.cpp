// Event loop: a periodic timer, a one-shot timer, a socket watcher fed from
// another thread, and a timer deleting itself.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "basalt.h"
#include "tour.h"

namespace {

// Registers timers and a socket watcher on the running loop, lets them fire, then deletes the two
// still registered. g_t0 is taken before any registration, so since_ms() gives the callbacks a
// common origin. g_ticks is atomic because the periodic callback raises it while run() reads it,
// and it decides the result.
int64_t g_t0;
std::atomic<int> g_ticks{0};
int g_self_id = -1;

double since_ms() { return (ozmo_get_us() - g_t0) / 1000.0; }

void periodic(void *) { printf("  %7.1f ms  periodic 100 ms timer, call %d\n", since_ms(), ++g_ticks); }

void oneshot(void *arg) {
    printf("  %7.1f ms  one-shot timer \"%s\"\n", since_ms(), static_cast<const char *>(arg));
}

// Registered as periodic, so the deletion is what keeps it from firing again.
void self_deleting(void *) {
    printf("  %7.1f ms  timer %d deletes itself: %d\n", since_ms(), g_self_id,
           inet_del_timer(g_self_id));
}

void readable(int fd) {
    char buf[64];
    // Leaves one byte for the terminator, as the 25 bytes sent carry no NUL.
    ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
    if (n > 0) {
        buf[n] = 0;
        printf("  %7.1f ms  watcher on fd %d read \"%s\"\n", since_ms(), fd, buf);
    }
}

int run() {
    tour::start_loop();
    g_t0 = ozmo_get_us();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0)
        return 1;
    int per = inet_add_high_precision_timer(periodic, nullptr, 100, INET_TIMER_PERIODIC);
    inet_add_high_precision_timer(oneshot, const_cast<char *>("250 ms"), 250, INET_TIMER_ONESHOT);
    g_self_id = inet_add_high_precision_timer(self_deleting, nullptr, 320, INET_TIMER_PERIODIC);
    int w = inet_add_socket(pair[0], readable, nullptr, nullptr);
    printf("  registered timers %d, %d and watcher %d\n", per, g_self_id, w);
    std::thread writer([&] {
        usleep(150 * 1000);
        send(pair[1], "hello from another thread", 25, 0);
    });
    writer.join();
    // With the writer's 150 ms this makes about 570 ms, room for five periodic calls; the check
    // asks for three.
    tour::pause_ms(420);
    inet_del_timer(per);
    inet_del_socket(w);
    printf("  deleted; the loop frees them on its next pass (%d periodic calls)\n", g_ticks.load());
    // Gives the loop time for that pass before the sockets are closed.
    tour::pause_ms(20);
    close(pair[0]);
    close(pair[1]);
    return g_ticks.load() >= 3 ? 0 : 1;
}

}  // namespace

TOUR(10, "event loop: timers and a socket watcher", run)
