// Address checks and the ARP probe; running a shell command. The probe goes
// across a veth pair to a second namespace made here, inside the demo's own.
#include <arpa/inet.h>

#include "basalt.h"
#include "tour.h"
#include "veth_pair.h"

namespace {

// Prints address, mask and domain checks for chosen samples, then probes one used and one unused
// neighbour, and in a separate tour runs two shell commands. Only the probe and the commands
// decide a result; show_checks() just prints. ip() turns a dotted literal, which must be well
// formed, into the network-order word the checks and arpping() take.
uint32_t ip(const char *dotted) {
    struct in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

void show_checks() {
    const char *const addrs[] = {"192.168.1.10", "127.0.0.1", "224.0.0.251", "0.1.2.3"};
    for (const char *a : addrs)
        printf("  %-15s class %c  valid %d  multicast %d\n", a, ip_network_id(ip(a)),
               valid_ip_addr(ip(a)), is_multi_ip(ip(a)));
    // The second address has all host bits set, which is the broadcast address of its /24; the
    // third mask has a gap in its one bits.
    struct {
        const char *addr, *mask;
    } const pairs[] = {{"192.168.1.10", "255.255.255.0"},
                       {"192.168.1.255", "255.255.255.0"},
                       {"192.168.1.10", "255.0.255.0"}};
    for (const auto &p : pairs)
        printf("  %s/%s: mask ok %d, host on subnet %d, settings (MTU 1500, gw .1) %s\n",
               p.addr, p.mask, valid_mask(ip(p.mask)), valid_ip_mask_pair(ip(p.addr), ip(p.mask)),
               check_valid_param(1500, ip(p.addr), ip(p.mask), ip("192.168.1.1")) == 0
                   ? "accepted" : "rejected");
    // Covers an ordinary name, an underscore with a hyphen, an empty label between two dots, a
    // final dot and a space.
    const char *const names[] = {"camera.example.com", "under_score-ok", "a..b", "trailing.",
                                 "with space"};
    for (const char *n : names)
        printf("  domain \"%s\": %s\n", n, valid_domain(n) ? "valid" : "invalid");
}

int probe_neighbours() {
    // Returns 0, so without a namespace run_checks() passes on the printed checks alone.
    if (!tour::isolated()) {
        printf("  (no private namespace: ARP probe skipped)\n");
        return 0;
    }
    testsupport::VethPeer peer;
    if (!peer.create("tour0", "10.99.0.1/24", "tourpeer0", "10.99.0.2/24")) {
        printf("  cannot make the peer namespace\n");
        return 1;
    }
    uint8_t mac[6];
    // Can be read only now, as create() makes the interface.
    peer.local_mac(mac);
    printf("  veth %s 10.99.0.1 <-> %s 10.99.0.2 (in a second namespace)\n", peer.local_name(),
           peer.remote_name());
    int64_t t0 = ozmo_get_us();
    int used = arpping(ip("10.99.0.2"), mac, ip("10.99.0.1"), mac, peer.local_name(), 1000);
    int64_t t1 = ozmo_get_us();
    // This address lies in the same /24 but belongs to neither end, so the call waits out its 300
    // ms.
    int unused = arpping(ip("10.99.0.7"), mac, ip("10.99.0.1"), mac, peer.local_name(), 300);
    int64_t t2 = ozmo_get_us();
    printf("  arpping 10.99.0.2 -> %d (in use, the peer's kernel answered in %.1f ms)\n", used,
           (t1 - t0) / 1000.0);
    printf("  arpping 10.99.0.7 -> %d (free, no answer within 300 ms: waited %.0f ms)\n", unused,
           (t2 - t1) / 1000.0);
    // Here 0 means somebody answered and 1 means the address is free.
    return used == 0 && unused == 1 ? 0 : 1;
}

int run_checks() {
    show_checks();
    return probe_neighbours();
}

int run_command() {
    printf("  ozmo_system(\"echo ...; exit 3\"):\n");
    // Empties our buffer first, so the heading comes before what the shell writes on its own when
    // stdout is a pipe or a file.
    fflush(stdout);
    // The return value does not carry the command's exit status: both this exit 3 and the missing
    // command below must give 0.
    int a = ozmo_system("echo \"    hello from sh, pid $$\"; exit 3");
    int b = ozmo_system("no-such-command-here 2>/dev/null");
    printf("  -> %d for exit status 3, %d for a missing command (only fork failure gives -1)\n",
           a, b);
    return a == 0 && b == 0 ? 0 : 1;
}

}  // namespace

TOUR(14, "address checks and an ARP probe across a veth pair", run_checks)
TOUR(52, "running a shell command", run_command)
