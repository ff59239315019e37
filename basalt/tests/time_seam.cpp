#include "time_seam.h"

#include <atomic>

namespace {
std::atomic<long long> g_now{-1};
}

namespace time_seam {
void set_now(time_t t) { g_now = t; }
}  // namespace time_seam

// Visible (the build hides symbols by default) so that it is exported and
// interposes the C library's time() for the shared libraries too.
extern "C" __attribute__((visibility("default"))) time_t time(time_t *out) noexcept {
    long long now = g_now.load();
    if (now < 0) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        now = ts.tv_sec;
    }
    if (out)
        *out = static_cast<time_t>(now);
    return static_cast<time_t>(now);
}
