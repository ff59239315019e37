/*
 * Moves the calling process into a new network namespace where only loopback works, and refuses to
 * go on when that can't be confirmed. enter_private_netns drives the steps in order: unshare,
 * check the interfaces, bring lo up, add the addresses. g_isolated records the outcome, and
 * add_loopback_addr refuses to act until it is set. Interface queries and changes to lo's flags
 * use ioctls on a throwaway socket, while addresses are added through the ip command.
 */
#include "netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {
namespace {

bool g_isolated = false;

bool write_file(const char *path, const char *text) {
  int fd = open(path, O_WRONLY);
  if (fd < 0) return false;
  ssize_t n = write(fd, text, strlen(text));
  close(fd);
  return n == (ssize_t)strlen(text);
}

bool unshare_net() {
  if (unshare(CLONE_NEWNET) == 0) return true;
  // Unprivileged: a user namespace grants CAP_NET_ADMIN over the new netns.
  uid_t uid = getuid();
  // Both ids are read before unshare, because in a user namespace without a map they would read as
  // the overflow id.
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  char map[64];
  // Without privilege, the kernel refuses the gid_map write below unless setgroups has been denied
  // first.
  write_file("/proc/self/setgroups", "deny");
  // Maps one id: uid 1000 gives "0 1000 1", so outside uid 1000 is root inside.
  snprintf(map, sizeof map, "0 %u 1", (unsigned)uid);
  if (!write_file("/proc/self/uid_map", map)) return false;
  snprintf(map, sizeof map, "0 %u 1", (unsigned)gid);
  return write_file("/proc/self/gid_map", map);
}

// Kernels with tunnel drivers built in give every new namespace their
// fallback devices (4.9's multi_v7_defconfig has sit0, for one); they carry
// nothing while down and without an address.
const char *const kFallbackTunnels[] = {"sit0",   "tunl0",   "gre0",     "gretap0", "erspan0",
                                        "ip6tnl0", "ip6gre0", "ip_vti0", "ip6_vti0"};

bool is_fallback_tunnel(const char *name) {
  for (const char *t : kFallbackTunnels)
    if (strcmp(name, t) == 0) return true;
  return false;
}

bool is_up(const char *name) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A failed query counts as up, here and at the ioctl, so a tunnel whose state is unknown is
  // rejected.
  if (fd < 0) return true;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
  bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) != 0 || (ifr.ifr_flags & IFF_UP);
  close(fd);
  return up;
}

bool has_address(const struct ifaddrs *all, const char *name) {
  for (const struct ifaddrs *a = all; a; a = a->ifa_next)
    if (a->ifa_addr && strcmp(a->ifa_name, name) == 0 &&
        (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6))
      return true;
  return false;
}

// Right after unshare only the namespace's own lo exists, besides idle
// fallback tunnels; anything else means we are not where we think we are.
bool only_loopback_present() {
  struct if_nameindex *list = if_nameindex();
  if (!list) return false;
  struct ifaddrs *addrs = nullptr;
  if (getifaddrs(&addrs) != 0) addrs = nullptr;
  bool ok = true;
  // The array ends with an entry whose if_index is 0. The loop goes on after a mismatch so that
  // each unexpected interface is printed.
  for (struct if_nameindex *i = list; i->if_index; ++i) {
    if (strcmp(i->if_name, "lo") == 0) continue;
    if (!is_fallback_tunnel(i->if_name) || is_up(i->if_name) || has_address(addrs, i->if_name)) {
      fprintf(stderr, "unexpected interface %s in the new namespace\n", i->if_name);
      ok = false;
    }
  }
  if (addrs) freeifaddrs(addrs);
  if_freenameindex(list);
  return ok;
}

bool bring_lo_up() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strcpy(ifr.ifr_name, "lo");
  // The current flags are read first so that setting the two new ones keeps the rest.
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

}  // namespace

int run_cmd(const char *fmt, ...) {
  char cmd[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(cmd, sizeof cmd, fmt, ap);
  va_end(ap);
  return system(cmd);
}

bool add_loopback_addr(const char *dotted) {
  if (!g_isolated) return false;
  struct in_addr a;
  if (inet_pton(AF_INET, dotted, &a) != 1) return false;
  return run_cmd("ip addr add %s/32 dev lo 2>/dev/null", dotted) == 0;
}

bool in_private_netns() { return g_isolated; }

bool enter_private_netns(const char *const *addrs, int count) {
  if (!unshare_net()) {
    perror("unshare(CLONE_NEWNET)");
    return false;
  }
  // The check comes first, so an unexpected namespace is left before lo is touched.
  if (!only_loopback_present() || !bring_lo_up()) {
    fprintf(stderr, "private network namespace is not clean\n");
    return false;
  }
  // Set before the loop because add_loopback_addr returns false without it; a failed address
  // clears it again, though the process stays in the new namespace.
  g_isolated = true;
  for (int i = 0; i < count; ++i) {
    if (!add_loopback_addr(addrs[i])) {
      fprintf(stderr, "cannot add %s to lo\n", addrs[i]);
      g_isolated = false;
      return false;
    }
  }
  return true;
}

}  // namespace testsupport
