// Internal interface of the ARP probe: the wait for a reply on a descriptor,
// which the probe's fuzz target reaches by linking the sources statically.
// Nothing here is exported from the shared library.
#pragma once

#include <stdint.h>

namespace basalt {
namespace netcheck {

// Reads frames from fd for up to timeout_ms until one is an ARP reply whose
// sender is target: 0 when it came from another MAC than own_mac (or own_mac
// is null), 1 when from own_mac, on timeout or on a poll/read failure.
int await_reply(int fd, uint32_t target, const uint8_t *own_mac, unsigned timeout_ms);

}  // namespace netcheck
}  // namespace basalt
