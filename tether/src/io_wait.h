// A bounded wait for a socket to have something to read.
#pragma once

#include <poll.h>

namespace tether_io {

// Returns as soon as fd is readable, at EOF or in error, or after `ms`
// milliseconds otherwise; a negative fd just waits. Used between retries of
// a non-blocking read in place of a fixed sleep, so that a read that can
// make progress (or learn the peer closed) retries at once.
inline void wait_readable(int fd, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, ms);
}

}  // namespace tether_io
