// Network isolation for tests: nothing a test sends may leave the machine.
#pragma once

#include <cstdint>

namespace testsupport {

// Moves the calling process into a fresh network namespace (a user namespace
// too when not root), brings lo up and puts the given IPv4 addresses (dotted
// text, /32) on it. Must run before any thread or socket exists. Returns
// false, having sent nothing, when isolation is impossible.
bool enter_private_netns(const char *const *addrs, int count);

// Adds one more /32 address to lo in the current namespace.
bool add_loopback_addr(const char *dotted);

// Runs a shell command (ip, tc, ...) inside the current namespace; returns its
// exit status.
int run_cmd(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// True when this process is already inside a namespace made by
// enter_private_netns (child processes inherit it).
bool in_private_netns();

}  // namespace testsupport
