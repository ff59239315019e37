/*
 * The event loop: a periodic timer, a one-shot timer and a socket watcher.
 *
 * A periodic timer writes a datagram into one end of a socket pair every
 * 100 ms; a watcher on the other end reads it. After three ticks the
 * program deletes what it registered and exits 0. The loop never returns,
 * so the program ends from a callback, as a daemon would on its way out.
 *
 * Build: cc -std=c99 loop_timer.c $(pkg-config --cflags --libs libbasalt)
 */
#define _POSIX_C_SOURCE 200809L
#include <basalt.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kTickMs = 100, kTicks = 3, kGreetMs = 10 };

/* Everything the callbacks share: the loop runs them all on one thread. */
static struct {
    int pair[2];      /* pair[0]: written by the timer, pair[1]: watched */
    int tick_timer;   /* loop ids, kept to delete them by id */
    int watcher;
    int ticks_sent;
    int ticks_read;
    int64_t start_us;
} app;

static void finish(void) {
    /* Deleting only marks the records; the loop frees them on its next
     * pass. The sockets are ours: the loop never closes them. */
    inet_del_timer(app.tick_timer);
    inet_del_socket(app.watcher);
    close(app.pair[0]);
    close(app.pair[1]);
    printf("loop_timer: %d ticks sent, %d read: done\n", app.ticks_sent, app.ticks_read);
    fflush(stdout);
    exit(app.ticks_read == kTicks ? 0 : 1);
}

/* Periodic: the loop keeps it on a fixed grid, so it does not drift. */
static void on_tick(void *arg) {
    char msg[32];
    (void)arg;
    snprintf(msg, sizeof msg, "tick %d", ++app.ticks_sent);
    if (send(app.pair[0], msg, strlen(msg), 0) < 0)
        perror("send");
}

/* One-shot: runs once and is freed by the loop; nothing to delete. */
static void on_greet(void *arg) {
    printf("one-shot timer: %s after %lld ms\n", (const char *)arg,
           (long long)((ozmo_get_us() - app.start_us) / 1000));
}

/* The watcher's descriptor is readable: read one datagram. */
static void on_readable(int fd) {
    char buf[64];
    ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
    if (n <= 0)
        return;
    buf[n] = '\0';
    app.ticks_read++;
    printf("watcher: read \"%s\" at %lld ms\n", buf,
           (long long)((ozmo_get_us() - app.start_us) / 1000));
    if (app.ticks_read == kTicks)
        finish();
}

int main(void) {
    static char greeting[] = "hello";
    if (inet_init() != 0)
        fprintf(stderr, "loop_timer: no wake-up socket; the loop still runs\n");
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, app.pair) != 0) {
        perror("socketpair");
        return 1;
    }
    app.start_us = ozmo_get_us();
    app.tick_timer = inet_add_high_precision_timer(on_tick, NULL, kTickMs, INET_TIMER_PERIODIC);
    app.watcher = inet_add_socket(app.pair[1], on_readable, NULL, NULL);
    if (app.tick_timer < 0 || app.watcher < 0 ||
        inet_add_high_precision_timer(on_greet, greeting, kGreetMs, INET_TIMER_ONESHOT) < 0) {
        fprintf(stderr, "loop_timer: could not register with the loop\n");
        return 1;
    }
    printf("loop_timer: timer %d every %d ms, watcher %d on descriptor %d\n", app.tick_timer,
           kTickMs, app.watcher, app.pair[1]);
    inet_start_loop(); /* never returns */
    return 1;
}
