// The one path every message of the libraries takes: formatted into a line,
// then handed to the application's handler or, without one, printed on the
// stream it has always gone to.
//
// The handler and its context are read together under a small lock and the
// handler runs after the lock is released, so a handler may log or replace
// itself, and a line never pairs one handler with another's context.
//
// A thread that holds a lock of the libraries holds its lines back too: they
// wait in a buffer of that thread's and are delivered when its last such lock
// is released. So the handler never runs inside a library lock, and may call
// into the libraries (forward a line to the bus, say) without meeting a lock
// its own thread holds. Lines logged while a line is being delivered wait the
// same way, so the handler is never re-entered on its thread.
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "basalt.h"
#include "basalt_log.h"

namespace {

pthread_mutex_t g_handler_lock = PTHREAD_MUTEX_INITIALIZER;
basalt_log_handler g_handler = nullptr;
void *g_handler_ctx = nullptr;

constexpr size_t kErrnoTextLen = 128;
// A thread's held-back lines take at most this much; a count of any beyond
// it is delivered after them.
constexpr size_t kHeldMax = 64 * 1024;
constexpr size_t kHeldFirst = 2 * BASALT_LOG_LINE_MAX;
// A line logged while delivering a line that was itself logged during a
// delivery goes to its stream, not the handler: a handler that logs about
// every line it receives cannot loop.
constexpr unsigned kHandlerGenerations = 2;

// One held-back line: this header, then len bytes of text (no NUL).
struct HeldHeader {
    int level;
    uint16_t len;
    uint8_t to_stderr;
    uint8_t generation;
};

struct HeldLines {
    char *buf;
    size_t cap, head, tail;
    unsigned lost;
};

// Static TLS: no __tls_get_addr on the lock paths, no dependency beyond libc.
thread_local unsigned t_holds __attribute__((tls_model("initial-exec")));
// 0 when no line is being delivered on this thread, else that line's
// generation plus one: the generation of any line logged meanwhile.
thread_local unsigned t_delivering __attribute__((tls_model("initial-exec")));
thread_local HeldLines t_held __attribute__((tls_model("initial-exec")));

pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
pthread_key_t g_key;

void free_held(void *) {
    free(t_held.buf);
    t_held = HeldLines{};
}

void make_key() { pthread_key_create(&g_key, free_held); }

// strerror_r comes in two forms (XSI returns int, GNU a pointer); both are
// reentrant, unlike strerror. The C library's headers pick one.
__attribute__((unused)) const char *errno_text(int rc, const char *buf) {
    return rc == 0 ? buf : "Unknown error";
}
__attribute__((unused)) const char *errno_text(const char *text, const char *) { return text; }

// Room for need more bytes at the tail, moving or growing the buffer.
bool make_room(size_t need) {
    HeldLines &h = t_held;
    if (h.tail + need <= h.cap)
        return true;
    if (h.head > 0) {
        memmove(h.buf, h.buf + h.head, h.tail - h.head);
        h.tail -= h.head;
        h.head = 0;
        if (h.tail + need <= h.cap)
            return true;
    }
    size_t cap = h.cap ? h.cap : kHeldFirst;
    while (cap < h.tail + need)
        cap *= 2;
    if (cap > kHeldMax)
        return false;
    char *grown = static_cast<char *>(realloc(h.buf, cap));
    if (!grown)
        return false;
    if (!h.buf) {
        pthread_once(&g_key_once, make_key);
        pthread_setspecific(g_key, grown);  // non-null: the destructor runs
    }
    h.buf = grown;
    h.cap = cap;
    return true;
}

void hold_line(int level, bool to_stderr, const char *line, size_t len) {
    HeldHeader hdr{level, static_cast<uint16_t>(len), static_cast<uint8_t>(to_stderr),
                   static_cast<uint8_t>(t_delivering)};
    if (!make_room(sizeof hdr + len)) {
        t_held.lost++;
        return;
    }
    memcpy(t_held.buf + t_held.tail, &hdr, sizeof hdr);
    memcpy(t_held.buf + t_held.tail + sizeof hdr, line, len);
    t_held.tail += sizeof hdr + len;
}

// Hands one line to the handler (or its stream), marking the delivery.
int send_line(int level, bool to_stderr, const char *line, unsigned generation) {
    basalt_log_handler fn = nullptr;
    void *ctx = nullptr;
    if (generation < kHandlerGenerations) {
        pthread_mutex_lock(&g_handler_lock);
        fn = g_handler;
        ctx = g_handler_ctx;
        pthread_mutex_unlock(&g_handler_lock);
    }
    if (!fn)
        return fputs(line, to_stderr ? stderr : stdout) < 0 ? -1 : 0;
    t_delivering = generation + 1;
    fn(level, line, ctx);
    t_delivering = 0;
    return 0;
}

// Delivers the held-back lines in order, including any logged meanwhile.
void deliver_held() {
    char line[BASALT_LOG_LINE_MAX];
    HeldLines &h = t_held;
    while (h.head < h.tail) {
        HeldHeader hdr;
        memcpy(&hdr, h.buf + h.head, sizeof hdr);
        memcpy(line, h.buf + h.head + sizeof hdr, hdr.len);
        line[hdr.len] = '\0';
        h.head += sizeof hdr + hdr.len;
        if (h.head == h.tail)
            h.head = h.tail = 0;
        send_line(hdr.level, hdr.to_stderr, line, hdr.generation);
    }
    if (h.lost) {
        unsigned lost = h.lost;
        h.lost = 0;
        snprintf(line, sizeof line, "basalt_log: %u lines lost while held back\n", lost);
        send_line(BASALT_LOG_WARNING, true, line, 0);
    }
}

int emit(int level, bool to_stderr, const char *fmt, va_list ap) {
    char line[BASALT_LOG_LINE_MAX];
    int n = vsnprintf(line, sizeof line, fmt, ap);
    if (n < 0)
        return -1;
    if (static_cast<size_t>(n) >= sizeof line)
        n = static_cast<int>(sizeof line - 1);
    if (t_holds || t_delivering) {
        hold_line(level, to_stderr, line, static_cast<size_t>(n));
        return n;
    }
    int rc = send_line(level, to_stderr, line, 0);
    deliver_held();
    return rc < 0 ? -1 : n;
}

}  // namespace

namespace basalt {

int log_to_stderr(int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = emit(level, true, fmt, ap);
    va_end(ap);
    return n;
}

void log_errno(const char *what) {
    int saved = errno;
    char buf[kErrnoTextLen];
    const char *text = errno_text(strerror_r(saved, buf, sizeof buf), buf);
    log_to_stderr(BASALT_LOG_ERR, "%s: %s\n", what, text);
    errno = saved;
}

void log_hold() { t_holds++; }

void log_release() {
    if (t_holds == 0 || --t_holds > 0 || t_delivering)
        return;
    if (t_held.head < t_held.tail || t_held.lost) {
        int saved = errno;
        deliver_held();
        errno = saved;
    }
}

}  // namespace basalt

extern "C" {

void basalt_set_log_handler(basalt_log_handler fn, void *ctx) {
    pthread_mutex_lock(&g_handler_lock);
    g_handler = fn;
    g_handler_ctx = fn ? ctx : nullptr;
    pthread_mutex_unlock(&g_handler_lock);
}

void basalt_log_discard(int, const char *, void *) {}

int basalt_log(int level, const char *fmt, ...) {
    if (!fmt)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    int n = emit(level, false, fmt, ap);
    va_end(ap);
    return n;
}

void basalt_log_hold(void) { basalt::log_hold(); }

void basalt_log_release(void) { basalt::log_release(); }

}  // extern "C"
