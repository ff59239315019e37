// Whether this machine can run the bus over real netlink sockets; shared by
// every test that needs them (header only: it depends on nothing of ours).
#pragma once

#include <errno.h>
#include <linux/netlink.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace bustest {

// qemu-user refuses NETLINK_USERSOCK with EPROTONOSUPPORT without asking the
// kernel, while it does pass NETLINK_ROUTE through; a real kernel always has
// NETLINK_USERSOCK. Only that signature (or the lane saying so) skips.
inline bool netlink_unusable(std::string *why) {
    if (const char *v = getenv("DMS_TEST_NO_NETLINK"); v && *v && strcmp(v, "0") != 0) {
        *why = "DMS_TEST_NO_NETLINK is set";
        return true;
    }
    int s = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_USERSOCK);
    if (s >= 0) {
        close(s);
        return false;
    }
    if (errno != EPROTONOSUPPORT)
        return false;
    int r = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_ROUTE);
    if (r < 0)
        return false;
    close(r);
    *why = "NETLINK_USERSOCK refused while NETLINK_ROUTE works (user-mode emulator)";
    return true;
}

}  // namespace bustest
