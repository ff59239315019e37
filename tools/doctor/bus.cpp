// The message bus: which netlink protocol it gets, and who is on it. The
// doctor takes part as a silent endpoint: it binds an id of its own with the
// broadcast groups, sends one probe and listens for the advertisements that
// answer it. It never advertises, so no endpoint adds it to its neighbours
// and nothing is addressed to it afterwards.
#include <errno.h>
#include <linux/netlink.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

#include "basalt.h"
#include "checks.h"
#include "dms.h"

namespace doctor {
namespace {

// Ids the doctor tries for itself when none is given, apart from the range
// dmsctl picks from (40000..59999).
constexpr uint32_t kIdBase = 60000;
// The process id spreads the first try over 60000..64999, so that doctors running side by side
// seldom start at the same id. Process 12345 starts at 62345 and may go on to 62360.
constexpr uint32_t kIdSpread = 5000;
constexpr int kIdTries = 16;
// In a netlink bind mask group n is bit n - 1, and these three mids serve as group numbers.
constexpr uint32_t kGroups = (1u << (DMS_MID_ADVERTISE - 1)) | (1u << (DMS_MID_LEAVE - 1)) |
                             (1u << (DMS_MID_PROBE - 1));

// Filled in two steps: open_bus sets the socket and protocol, bind_bus the id. Nothing closes the
// socket on destruction; check_bus does that.
struct Bus {
    int sock = -1;
    int protocol = 0;
    uint32_t id = 0;
};

// Endpoint id to its routed mids, sorted and without duplicates. The map's order makes the report
// list endpoints by rising id.
typedef std::map<uint32_t, std::vector<uint32_t> > Endpoints;

// An unset variable and an empty one both come back as "", which open_bus treats as no choice
// made.
std::string protocol_forced() {
    const char *v = getenv(DMS_NETLINK_PROTOCOL_ENV);
    return v ? v : "";
}

// Opens the protocol the library would: 30, or NETLINK_USERSOCK only where
// the kernel does not know 30. Reports the verdict; false when no socket.
bool open_bus(Report *report, Bus *bus) {
    // "2" skips protocol 30 altogether, "30" forbids the fallback, and any other value behaves as
    // if the variable were unset.
    std::string forced = protocol_forced();
    int err30 = 0;
    if (forced != "2") {
        bus->sock = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, DMS_NETLINK_PROTOCOL);
        if (bus->sock >= 0) {
            bus->protocol = DMS_NETLINK_PROTOCOL;
            return true;
        }
        // Kept at once, because the calls that build the report may change errno.
        err30 = errno;
        // Only EPROTONOSUPPORT says that the kernel lacks the protocol. Other errors, such as a
        // missing permission, must not lead to the fallback, or the doctor would look at a
        // different bus and hide the real trouble.
        if (err30 != EPROTONOSUPPORT || forced == "30") {
            report->fail("bus-protocol",
                         strf("netlink protocol %d: %s%s", DMS_NETLINK_PROTOCOL, strerror(err30),
                              forced == "30" ? " (" DMS_NETLINK_PROTOCOL_ENV "=30: no fallback)"
                                             : ""),
                         err30 == EPROTONOSUPPORT
                             ? "load the board's netlink relay for protocol 30"
                             : "the bus cannot open its socket: check the process's permissions "
                               "and the kernel's netlink support");
            return false;
        }
    }
    bus->sock = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_USERSOCK);
    if (bus->sock < 0) {
        report->fail("bus-protocol", sys_error("netlink protocol 30 missing, NETLINK_USERSOCK"),
                     "the kernel offers no netlink socket for the bus: build it with CONFIG_NET");
        return false;
    }
    bus->protocol = NETLINK_USERSOCK;
    return true;
}

// Binds the id the user gave, or walks up from a chosen one until a free id is found. On failure
// `why` holds the reason and names the last id tried.
bool bind_bus(const Options &opt, Bus *bus, std::string *why) {
    uint32_t first = opt.endpoint_id ? opt.endpoint_id : kIdBase + uint32_t(getpid()) % kIdSpread;
    // An id given by the user is tried once, since moving to its neighbour would ignore the
    // request.
    int tries = opt.endpoint_id ? 1 : kIdTries;
    for (int i = 0; i < tries; ++i) {
        bus->id = first + uint32_t(i);
        if (g_network_module.network_bind(bus->sock, bus->id, kGroups) == 0)
            return true;
        // Only a taken id is worth another try; other errors would come back for the next id as
        // well. Nothing may come between the bind and this test that could change errno.
        if (errno != EADDRINUSE)
            break;
    }
    *why = sys_error(strf("bind endpoint %u", bus->id));
    return false;
}

// Called once the socket is bound, as both texts name the bound endpoint. The fallback is a
// warning even when the variable asked for it, and the cause and the remedy are chosen by the same
// test so that they agree.
void report_protocol(const Bus &bus, Report *report) {
    if (bus.protocol == DMS_NETLINK_PROTOCOL) {
        report->ok("bus-protocol", strf("netlink protocol %d opened and bound (endpoint %u)",
                                        DMS_NETLINK_PROTOCOL, bus.id));
        return;
    }
    report->warn("bus-protocol",
                 strf("%s: the bus runs on the NETLINK_USERSOCK fallback (endpoint %u bound): "
                      "it works on this kernel alone, without the board's relay, and any process "
                      "may bind any endpoint id there",
                      protocol_forced() == "2" ? DMS_NETLINK_PROTOCOL_ENV "=2 is set"
                                               : "netlink protocol 30 is not registered",
                      bus.id),
                 protocol_forced() == "2" ? "unset " DMS_NETLINK_PROTOCOL_ENV
                                          : "load the board's netlink relay for protocol 30");
}

// The probe is a header without payload, sent to the probe group under the doctor's own id. The
// CRC is set last, after the header fields are in place.
bool send_probe(const Bus &bus) {
    unsigned char msg[DMS_MSG_LEN(0)];
    memset(msg, 0, sizeof msg);
    dms_msg_build_header(msg, bus.id, 0, DMS_MID_PROBE, 0);
    dms_msg_set_crc(msg);
    return g_network_module.network_send(bus.sock, msg, sizeof msg, 0,
                                         1u << (DMS_MID_PROBE - 1), bus.id) == 0;
}

// The monotonic clock keeps a change of the wall clock from stretching or cutting the listening
// window.
long now_ms() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return long(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// One received message into the table: advertisements add or replace an
// endpoint's routed mids, leaves remove it. Returns false for a datagram
// that fails the bus's checks.
bool take_message(unsigned char *buf, uint32_t len, Endpoints *heard) {
    // The code below does not compare msg_len with len again, so its reads rest on this check
    // coming first.
    if (dms_msg_sanity_check(buf, len) != 0)
        return false;
    dms_msg_hdr hdr;
    // Copied out because a byte buffer need not be aligned for the header struct.
    memcpy(&hdr, buf, sizeof hdr);
    if (hdr.mid == DMS_MID_LEAVE) {
        heard->erase(hdr.src);
    } else if (hdr.mid == DMS_MID_ADVERTISE) {
        // The entry is made even when no routed mid follows, so such an endpoint still counts as
        // heard. Clearing it lets a later advertisement replace the earlier one.
        std::vector<uint32_t> &mids = (*heard)[hdr.src];
        mids.clear();
        // Only whole 4-byte mids are read: a msg_len of 10 gives offsets 0 and 4, and the last 2
        // bytes are ignored.
        for (uint32_t off = 0; off + 4 <= hdr.msg_len; off += 4) {
            uint32_t mid;
            memcpy(&mid, buf + DMS_HDR_LEN + off, sizeof mid);
            if (mid > DMS_MID_RESERVED_MAX)
                mids.push_back(mid);
        }
        // unique drops only neighbouring duplicates, so the sort must come first: 40, 7, 40
        // becomes 7, 40.
        std::sort(mids.begin(), mids.end());
        mids.erase(std::unique(mids.begin(), mids.end()), mids.end());
    }
    return true;
}

// Listens window_ms for the answers; counts datagrams that failed.
void listen_bus(const Bus &bus, int window_ms, Endpoints *heard, int *bad) {
    static unsigned char buf[DMS_MAX_MSG_LEN];
    long end = now_ms() + window_ms;
    // The time left is worked out anew on each pass, so a message that ends poll early does not
    // restart the window. With a window of 0 the loop does not run and nothing is read.
    for (long left = window_ms; left > 0; left = end - now_ms()) {
        struct pollfd p;
        p.fd = bus.sock;
        p.events = POLLIN;
        p.revents = 0;
        if (poll(&p, 1, int(left)) <= 0)
            continue;
        uint32_t len = 0, sender = 0;
        // One wake-up may stand for several datagrams, so the queue is read until receive reports
        // no more. This needs the non-blocking mode that check_bus sets, or the last call would
        // wait past the window. A datagram longer than the buffer is counted as bad without being
        // parsed.
        while (g_network_module.network_receive(bus.sock, buf, sizeof buf, &len, &sender) == 0)
            if (len > sizeof buf || !take_message(buf, len, heard))
                ++*bad;
    }
}

std::string mid_list(const std::vector<uint32_t> &mids) {
    if (mids.empty())
        return "no routed mids";
    std::string s = "mids";
    for (size_t i = 0; i < mids.size(); ++i)
        s += strf(" %u", mids[i]);
    return s;
}

// Builds a list such as "700 (mids 99 1234), 5000 (mids 33 34)". Silence is judged before bad
// datagrams, so when both occur the advice is about missing endpoints and the count is only added
// to the text.
void report_endpoints(const Endpoints &heard, int bad, int window_ms, Report *report) {
    std::string list;
    for (Endpoints::const_iterator it = heard.begin(); it != heard.end(); ++it)
        list += strf("%s%u (", list.empty() ? "" : ", ", it->first) + mid_list(it->second) + ")";
    std::string badtext = bad ? strf("; %d datagram(s) failed the bus's checks", bad) : "";
    if (heard.empty())
        report->warn("bus-endpoints",
                     strf("no endpoint answered the probe within %d ms", window_ms) + badtext,
                     "start the applications, or give a longer --window (an endpoint "
                     "subscribed to no routed mid does not answer a probe)");
    else if (bad)
        report->warn("bus-endpoints", strf("%zu endpoint(s): ", heard.size()) + list + badtext,
                     "a sender on the bus writes malformed messages: look for an outdated "
                     "library");
    else
        report->ok("bus-endpoints", strf("%zu endpoint(s) within %d ms: ", heard.size(),
                                         window_ms) + list);
}

// The collector is known by its endpoint id alone, then checked for both log mids. take_message
// drops reserved mids, so the two are found only while they lie above DMS_MID_RESERVED_MAX.
void report_collector(const Endpoints &heard, Report *report) {
    Endpoints::const_iterator it = heard.find(DMS_LOG_COLLECTOR_ID);
    if (it == heard.end()) {
        report->warn("bus-log-collector",
                     strf("no log collector (endpoint %d) on the bus: log records are not sent",
                          DMS_LOG_COLLECTOR_ID),
                     strf("start the collector (endpoint %d), for instance dmsctl logd",
                          DMS_LOG_COLLECTOR_ID));
        return;
    }
    const std::vector<uint32_t> &m = it->second;
    // The warning below names the missing mid with a literal 33 or 34, which must be kept in step
    // with these constants.
    bool debug = std::find(m.begin(), m.end(), uint32_t(DMS_MID_DEBUG_LOG)) != m.end();
    bool push = std::find(m.begin(), m.end(), uint32_t(DMS_MID_PUSH_LOG)) != m.end();
    if (debug && push)
        report->ok("bus-log-collector",
                   strf("endpoint %d collects mids %d and %d", DMS_LOG_COLLECTOR_ID,
                        DMS_MID_DEBUG_LOG, DMS_MID_PUSH_LOG));
    else
        report->warn("bus-log-collector",
                     strf("endpoint %d is on the bus but not subscribed to %s", DMS_LOG_COLLECTOR_ID,
                          debug ? "34" : push ? "33" : "33 or 34"),
                     "records it does not subscribe to are not sent: check the collector");
}

// Gives the checks that could not run a finding of their own, so each path through check_bus
// reports the same three names.
void fail_rest(const char *why, Report *report) {
    report->fail("bus-endpoints", why, "see bus-protocol");
    report->fail("bus-log-collector", why, "see bus-protocol");
}

}  // namespace

// The order matters: the socket is bound to the groups before the probe goes out, so that no
// answer is missed, and the table is judged only after the window has closed. Each way out resets
// the log handler, or the checks that follow would run with their messages discarded.
void check_bus(const Options &opt, Report *report) {
    // The transport's own failure messages would only repeat the verdicts.
    basalt_set_log_handler(basalt_log_discard, nullptr);
    Bus bus;
    if (!open_bus(report, &bus)) {
        fail_rest("no bus socket", report);
        basalt_set_log_handler(nullptr, nullptr);
        return;
    }
    std::string why;
    // `why` is filled only by a failed bind, so if it is still empty below, the non-blocking step
    // was the one that failed.
    if (!bind_bus(opt, &bus, &why) || g_network_module.network_set_nonblocking(bus.sock) != 0) {
        report->fail("bus-protocol",
                     strf("netlink protocol %d opened, but ", bus.protocol) +
                         (why.empty() ? sys_error("O_NONBLOCK") : why),
                     opt.endpoint_id ? "give another --id" : "the bus's groups need the right "
                                                            "to bind them: run as root");
        fail_rest("no bound bus socket", report);
    } else {
        report_protocol(bus, report);
        Endpoints heard;
        int bad = 0;
        if (!send_probe(bus)) {
            report->fail("bus-endpoints", sys_error("probe not sent"),
                         "the bus refuses broadcasts: check the relay");
            report->fail("bus-log-collector", "not probed", "see bus-endpoints");
        } else {
            listen_bus(bus, opt.window_ms, &heard, &bad);
            report_endpoints(heard, bad, opt.window_ms, report);
            report_collector(heard, report);
        }
    }
    // Reached with the socket open whether or not the bind or the probe worked; the early return
    // above had none to close.
    close(bus.sock);
    basalt_set_log_handler(nullptr, nullptr);
}

}  // namespace doctor
