// The one path every message of the libraries takes: formatted into a line,
// then handed to the application's handler or, without one, printed on the
// stream it has always gone to.
//
// The handler and its context are read together under a small lock and the
// handler runs after the lock is released, so a handler may log or replace
// itself, and a line never pairs one handler with another's context.
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "basalt.h"
#include "basalt_log.h"
#include "lock_guard.h"

namespace {

pthread_mutex_t g_handler_lock = PTHREAD_MUTEX_INITIALIZER;
basalt_log_handler g_handler = nullptr;
void *g_handler_ctx = nullptr;

constexpr size_t kErrnoTextLen = 128;

// strerror_r comes in two forms (XSI returns int, GNU a pointer); both are
// reentrant, unlike strerror.
[[maybe_unused]] const char *errno_text(int rc, const char *buf) { return rc == 0 ? buf : "Unknown error"; }
[[maybe_unused]] const char *errno_text(const char *text, const char *) { return text; }

int emit(int level, FILE *fallback, const char *fmt, va_list ap) {
    char line[BASALT_LOG_LINE_MAX];
    int n = vsnprintf(line, sizeof line, fmt, ap);
    if (n < 0)
        return -1;
    if (static_cast<size_t>(n) >= sizeof line)
        n = static_cast<int>(sizeof line - 1);
    basalt_log_handler fn;
    void *ctx;
    {
        basalt::ScopedLock guard(&g_handler_lock);
        fn = g_handler;
        ctx = g_handler_ctx;
    }
    if (fn) {
        fn(level, line, ctx);
        return n;
    }
    return fputs(line, fallback) < 0 ? -1 : n;
}

}  // namespace

namespace basalt {

int log_to_stderr(int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = emit(level, stderr, fmt, ap);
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

}  // namespace basalt

extern "C" {

void basalt_set_log_handler(basalt_log_handler fn, void *ctx) {
    basalt::ScopedLock guard(&g_handler_lock);
    g_handler = fn;
    g_handler_ctx = fn ? ctx : nullptr;
}

void basalt_log_discard(int, const char *, void *) {}

int basalt_log(int level, const char *fmt, ...) {
    if (!fmt)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    int n = emit(level, stdout, fmt, ap);
    va_end(ap);
    return n;
}

}  // extern "C"
