// Detects that a test program runs under qemu-user (the cross-built tests run
// through qemu-arm-static). qemu-user answers some requests itself without
// asking the kernel (it refuses NETLINK_USERSOCK sockets, IP_MULTICAST_IF and
// seccomp filters, and fills only the first bytes of TCP_INFO, of which the
// connection manager reads only the state), so the few tests that need those
// skip there and run instead in the ARM guest under a real kernel.
//
// The emulator rewrites /proc/self/exe to the emulated program but not
// /proc/thread-self/exe, which names the emulator itself.
#pragma once

#include <unistd.h>

#include <cstring>

namespace testsupport {

inline bool under_qemu_user() {
    char self[512] = {}, thread[512] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) < 0 ||
        readlink("/proc/thread-self/exe", thread, sizeof thread - 1) < 0)
        return false;
    if (strcmp(self, thread) == 0)
        return false;
    const char *base = strrchr(thread, '/');
    return strncmp(base ? base + 1 : thread, "qemu-", 5) == 0;
}

}  // namespace testsupport

// Skips the current test under qemu-user, naming what the emulator lacks.
#define SKIP_UNDER_QEMU_USER(what)                                        \
    do {                                                                  \
        if (testsupport::under_qemu_user())                               \
            GTEST_SKIP() << "qemu-user does not emulate " what            \
                         << "; this test runs in the ARM guest";          \
    } while (0)
