// dmsctl: talk to the message bus from a shell.
//
//   dmsctl send   [-i ID] [-w MS] [-x] [-r MS] -m MID [-e ENDPOINT] DATA
//   dmsctl listen [-i ID] [-c N] [-t S] -m MID [-m MID ...]
//   dmsctl logd   [-c N] [-t S]            the log collector, endpoint 5000
//   dmsctl log    [-i ID] [-w MS] [-d] [-l LEVEL] [-k CODE] MODULE TEXT
//   dmsctl capture [-i ID] [-c N] [-t S] -w FILE [MID ...]
//   dmsctl capture -r FILE
//
// send: to every subscriber of MID, or with -e to one endpoint (any mid);
// DATA is text, or hex with -x. It first listens -w ms (default 200) so the
// answers to its probe fill its neighbour table; a send that would reach no
// subscriber fails instead of vanishing. With -r it then waits up to MS ms
// on its endpoint for an answer, a message of any mid that another
// endpoint sends it, and prints it. listen prints each message of the
// given mids: mid, sender, length and a hex dump. logd prints every log
// record as it arrives, with the endpoint that sent it. log sends one record
// through the message box (pushed, or with -d a debug record that the box's
// filters apply to). capture writes every datagram its endpoint receives
// (the given mids, or every mid the others advertise) to a pcap file, and
// reads one back as text. Every option has a long form; see --help.
#include <errno.h>
#include <getopt.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "capture_file.h"
#include "cli.h"
#include "basalt.h"
#include "dms.h"
#include "log_record.h"

namespace {

// A mid travels in a 16-bit header field; endpoint ids are netlink ports.
constexpr unsigned long kMidMax = std::numeric_limits<decltype(dms_msg_hdr::mid)>::max();
constexpr unsigned long kIdMax = std::numeric_limits<uint32_t>::max();
constexpr unsigned long kWaitMsMax = std::numeric_limits<int>::max();
constexpr unsigned long kCountMax = std::numeric_limits<long>::max();
constexpr unsigned long kU32Max = std::numeric_limits<uint32_t>::max();
constexpr int kDefaultWaitMs = 200;
constexpr uint32_t kDefaultLevel = 2;
// A callback does not learn its mid, so listen binds one callback per slot.
constexpr int kMaxMids = 32;
// Mids a capture subscribes to at most, given or learned.
constexpr size_t kCaptureMidsMax = 1024;
// Room for any netlink datagram of the bus (a longer one is cut here).
constexpr size_t kDatagramMax = 65536;

volatile sig_atomic_t g_stop = 0;
long g_left = -1;  // messages still to print (-1: no limit)

void on_signal(int) { g_stop = 1; }

const char kTool[] = "dmsctl";

void print_help() {
    printf("usage: dmsctl send   [-i ID] [-w MS] [-x] [-r MS] -m MID [-e ENDPOINT] DATA\n"
           "       dmsctl listen [-i ID] [-c N] [-t S] -m MID [-m MID ...]\n"
           "       dmsctl logd   [-c N] [-t S]\n"
           "       dmsctl log    [-i ID] [-w MS] [-d] [-l LEVEL] [-k CODE] MODULE TEXT\n"
           "       dmsctl capture [-i ID] [-c N] [-t S] -w FILE [MID ...]\n"
           "       dmsctl capture -r FILE\n"
           "Sends and receives messages on the device's message bus.\n"
           "\n"
           "Commands:\n"
           "  send    DATA to every subscriber of MID, or with -e to one endpoint\n"
           "  listen  print each message of the given mids (mid, sender, length, hex dump)\n"
           "  logd    the log collector (endpoint %d): print every log record\n"
           "  log     send one log record to the collector through the message box\n"
           "  capture write every message the endpoint receives to a pcap file (the\n"
           "          given mids, or each mid the others advertise; as endpoint %d\n"
           "          also the log records), or with -r print a capture, a line each\n"
           "\n"
           "Options:\n"
           "  -i, --id ID            own endpoint id (1..%lu; default 40000 + pid %% 20000)\n"
           "  -m, --mid MID          message id (%d..%lu; listen takes up to %d)\n"
           "  -e, --endpoint ID      send: to this endpoint only, whatever it subscribed\n"
           "  -x, --hex              send: DATA is hex bytes (\"de ad be ef\", \"de:ad\")\n"
           "  -w, --wait MS          send, log: listen MS ms first for the others (default %d)\n"
           "  -r, --reply MS         send: then wait MS ms for an answer to this endpoint and\n"
           "                         print it (text as it is, other bytes as a hex dump)\n"
           "  -c, --count N          listen, logd, capture: stop after N messages\n"
           "  -t, --timeout S        listen, logd, capture: stop after S seconds (0: never)\n"
           "  -d, --debug            log: a debug record, filtered by level and keywords\n"
           "  -l, --level LEVEL      log: the record's level (default %u)\n"
           "  -k, --code CODE        log: the record's code (default 0)\n"
           "  -w, --write FILE       capture: write the capture to FILE\n"
           "  -r, --read FILE        capture: print the capture in FILE\n"
           "  -h, --help             print this help and exit\n"
           "  -V, --version          print the version and exit\n"
           "\n"
           "Exit status: 0 done, 1 the bus failed or nobody received, 2 a usage error.\n",
           DMS_LOG_COLLECTOR_ID, DMS_LOG_COLLECTOR_ID, kIdMax, DMS_MID_RESERVED_MAX + 1, kMidMax, kMaxMids, kDefaultWaitMs,
           kDefaultLevel);
}

// The bus's failure, on stderr; returns kExitFailed.
void vbus_error(const char *fmt, va_list ap) {
    fprintf(stderr, "%s: ", kTool);
    vfprintf(stderr, fmt, ap);
}

__attribute__((format(printf, 1, 2))) int bus_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vbus_error(fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    return cli::kExitFailed;
}

// bus_error for a failed bus call, its result rc named after the text.
__attribute__((format(printf, 2, 3))) int bus_failed(int rc, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vbus_error(fmt, ap);
    va_end(ap);
    fprintf(stderr, ": %s (%d)\n", dms_strerror(rc), rc);
    return cli::kExitFailed;
}

uint32_t default_id() { return 40000u + uint32_t(getpid()) % 20000u; }

bool parse_hex(const char *s, std::string *out) {
    out->clear();
    std::string digits;
    for (; *s; ++s)
        if (!strchr(" :-", *s)) digits += *s;
    if (digits.size() % 2)
        return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        char *end;
        std::string byte = digits.substr(i, 2);
        long v = strtol(byte.c_str(), &end, 16);
        if (*end)
            return false;
        out->push_back(char(v));
    }
    return true;
}

void hexdump(const uint8_t *p, uint32_t len) {
    for (uint32_t off = 0; off < len; off += 16) {
        printf("  %04x ", off);
        for (uint32_t i = off; i < off + 16; ++i)
            i < len ? printf(" %02x", p[i]) : printf("   ");
        printf("  |");
        for (uint32_t i = off; i < off + 16 && i < len; ++i)
            putchar(p[i] >= 32 && p[i] < 127 ? p[i] : '.');
        printf("|\n");
    }
}

void drain_plain(dms_handler *h) {
    while (!g_stop && g_left != 0 && dms_receive(h) != DMS_ERR_RECV) {
    }
}

// Receives (drain empties the socket) until stopped, the count is reached
// or the time runs out (seconds; 0 forever). Returns 0, or 1 on a time-out
// with a count.
int run(dms_handler *h, double seconds, void (*drain)(dms_handler *) = drain_plain) {
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!g_stop && g_left != 0) {
        int wait = 200;
        if (seconds > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return g_left > 0 ? 1 : 0;
            wait = int(std::min<long>(left.count(), 200));
        }
        pollfd p{dms_get_sockfd(h), POLLIN, 0};
        if (poll(&p, 1, wait) > 0)
            drain(h);
    }
    return 0;
}

void pump_for(dms_handler *h, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{dms_get_sockfd(h), POLLIN, 0};
        if (poll(&p, 1, 10) > 0)
            while (dms_receive(h) != DMS_ERR_RECV) {
            }
    }
}

uint32_t g_slot_mid[kMaxMids];

template <int N>
int print_message(dms_handler *, void *payload, uint32_t len, uint32_t sender) {
    if (g_left == 0)
        return 0;
    printf("mid %u from %u len %u\n", g_slot_mid[N], sender, len);
    hexdump(static_cast<const uint8_t *>(payload), len);
    fflush(stdout);
    if (g_left > 0)
        g_left--;
    return 0;
}

template <size_t... I>
struct Slots {
    static constexpr dms_event_cb table[sizeof...(I)] = {print_message<int(I)>...};
};
// C++11 wants the odr-used member defined once outside the class.
template <size_t... I>
constexpr dms_event_cb Slots<I...>::table[sizeof...(I)];
using AllSlots = Slots<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                       21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31>;

// Records come from the sender's log socket, whose port is not its endpoint
// id: the id is the one the message's header names.
int print_record(dms_handler *h, void *payload, uint32_t len, uint32_t sender) {
    if (g_left == 0)
        return 0;
    uint32_t from = sender;
    dms_message_source(h, payload, &from);
    char line[dmsctl::kLogLineMax];
    dmsctl::format_log_record(payload, len, from, line, sizeof line);
    printf("%s\n", line);
    fflush(stdout);
    if (g_left > 0)
        g_left--;
    return 0;
}

struct Options {
    uint32_t id = 0;
    std::vector<uint32_t> mids;
    uint32_t endpoint = 0;
    bool to_endpoint = false, hex = false, debug = false;
    int wait_ms = kDefaultWaitMs;
    int reply_ms = -1;  // -1: no answer awaited
    double seconds = 0;
    uint32_t level = kDefaultLevel, code = 0;
    const char *write_path = nullptr, *read_path = nullptr;
    int nargs = 0;
};

struct CommandDef {
    const char *name;
    const char *options;  // the short options it takes
    int args;             // positional arguments (-1: any number)
    int (*run)(const Options &, char **args);
};

int cmd_send(const Options &o, char **argv);
int cmd_listen(const Options &o, char **argv);
int cmd_logd(const Options &o, char **argv);
int cmd_log(const Options &o, char **argv);
int cmd_capture(const Options &o, char **argv);

const CommandDef kCommands[] = {
    {"send", "iwxmeR", 1, cmd_send},
    {"listen", "imct", 0, cmd_listen},
    {"logd", "ct", 0, cmd_logd},
    {"log", "iwdlk", 2, cmd_log},
    {"capture", "iWrct", -1, cmd_capture},
};

const option kLongOptions[] = {
    {"id", required_argument, nullptr, 'i'},    {"mid", required_argument, nullptr, 'm'},
    {"endpoint", required_argument, nullptr, 'e'}, {"wait", required_argument, nullptr, 'w'},
    {"count", required_argument, nullptr, 'c'}, {"timeout", required_argument, nullptr, 't'},
    {"level", required_argument, nullptr, 'l'}, {"code", required_argument, nullptr, 'k'},
    {"hex", no_argument, nullptr, 'x'},         {"debug", no_argument, nullptr, 'd'},
    {"write", required_argument, nullptr, 'W'}, {"read", required_argument, nullptr, 'r'},
    {"reply", required_argument, nullptr, 'R'},
    {"help", no_argument, nullptr, 'h'},        {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

const char *long_name(int ch) {
    for (const option *o = kLongOptions; o->name; ++o)
        if (o->val == ch)
            return o->name;
    return "?";
}

// Checks one option's value and stores it; kExitOk or kExitUsage.
int take_option(int ch, const char *arg, Options *o) {
    unsigned long v = 0;
    std::string what = std::string("--") + long_name(ch);
    switch (ch) {
    case 'i':
    case 'e':
        if (!cli::parse_ulong(arg, kIdMax, &v) || v == 0)
            return cli::usage_error(kTool, "%s: '%s' is not an endpoint id in 1..%lu", what.c_str(), arg, kIdMax);
        (ch == 'i' ? o->id : o->endpoint) = uint32_t(v);
        o->to_endpoint |= ch == 'e';
        return cli::kExitOk;
    case 'm':
        if (!cli::parse_ulong(arg, kMidMax, &v))
            return cli::urange_error(kTool, what.c_str(), arg, kMidMax);
        o->mids.push_back(uint32_t(v));
        return cli::kExitOk;
    case 'w':
    case 'R':
        if (!cli::parse_ulong(arg, kWaitMsMax, &v))
            return cli::urange_error(kTool, what.c_str(), arg, kWaitMsMax);
        (ch == 'w' ? o->wait_ms : o->reply_ms) = int(v);
        return cli::kExitOk;
    case 'c':
        if (!cli::parse_ulong(arg, kCountMax, &v))
            return cli::urange_error(kTool, what.c_str(), arg, kCountMax);
        g_left = long(v);
        return cli::kExitOk;
    case 't': {
        char *end = nullptr;
        errno = 0;
        double t = strtod(arg, &end);
        if (errno || end == arg || *end || !(t >= 0) || t > double(kWaitMsMax))
            return cli::usage_error(kTool, "%s: '%s' is not a number of seconds (0: no limit)", what.c_str(), arg);
        o->seconds = t;
        return cli::kExitOk;
    }
    case 'l':
    case 'k':
        if (!cli::parse_ulong(arg, kU32Max, &v))
            return cli::urange_error(kTool, what.c_str(), arg, kU32Max);
        (ch == 'l' ? o->level : o->code) = uint32_t(v);
        return cli::kExitOk;
    case 'W': o->write_path = arg; return cli::kExitOk;
    case 'r': o->read_path = arg; return cli::kExitOk;
    case 'x': o->hex = true; return cli::kExitOk;
    case 'd': o->debug = true; return cli::kExitOk;
    default: return cli::kExitUsage;
    }
}

// Returns -1 to go on with *def, or the exit status.
int parse(int argc, char **argv, Options *o, const CommandDef **def, char ***args) {
    if (argc < 2)
        return cli::usage_error(kTool, "a command is missing");
    const char *cmd = argv[1];
    *def = nullptr;
    for (auto &d : kCommands)
        if (strcmp(cmd, d.name) == 0)
            *def = &d;
    opterr = 0;  // our own one-line messages
    optind = 1;
    // Without a command only --help and --version; the command stands in
    // for the program name, so its options start at argv[2].
    int first = *def ? 1 : 0;
    int ch;
    // '+': options before the arguments, the same on every C library.
    int longindex = -1;
    while ((ch = getopt_long(argc - first, argv + first, "+:i:m:e:w:c:t:l:k:r:xdhV", kLongOptions,
                             &longindex)) != -1) {
        const char *tok = argv[first + optind - 1];
        // capture's -w names the file it writes; its --wait is still wrong.
        if (ch == 'w' && longindex < 0 && *def && (*def)->run == cmd_capture)
            ch = 'W';
        // send's -r awaits the reply; its --read is still wrong.
        if (ch == 'r' && longindex < 0 && *def && (*def)->run == cmd_send)
            ch = 'R';
        longindex = -1;
        if (ch == 'h') {
            print_help();
            return cli::kExitOk;
        }
        if (ch == 'V')
            return cli::version(kTool);
        if (ch == ':')
            return cli::usage_error(kTool, "'%s' needs a value", tok);
        if (ch == '?')
            return cli::usage_error(kTool, "'%s': unknown option", tok);
        // Named by its long form: an option's value may have moved optind.
        std::string name = std::string("--") + long_name(ch);
        if (!*def)
            return cli::usage_error(kTool, "'%s': the command comes first", name.c_str());
        if (!strchr((*def)->options, ch))
            return cli::usage_error(kTool, "%s: '%s' is not an option of this command", cmd, name.c_str());
        int rc = take_option(ch, optarg, o);
        if (rc)
            return rc;
    }
    if (!*def)
        return cli::usage_error(kTool, "'%s': unknown command", cmd);
    int rest = argc - first - optind;
    *args = argv + first + optind;
    o->nargs = rest;
    if ((*def)->args >= 0 && rest != (*def)->args)
        return cli::usage_error(kTool, "%s: takes %d argument%s, not %d", cmd, (*def)->args,
                                (*def)->args == 1 ? "" : "s", rest);
    bool wants_mid = strchr((*def)->options, 'm') != nullptr;
    if (wants_mid && o->mids.empty())
        return cli::usage_error(kTool, "%s: '--mid MID' is missing", cmd);
    if (!strcmp(cmd, "send") && o->mids.size() > 1)
        return cli::usage_error(kTool, "send: one '--mid', not %zu", o->mids.size());
    if (o->mids.size() > size_t(kMaxMids))
        return cli::usage_error(kTool, "listen: at most %d mids, not %zu", kMaxMids, o->mids.size());
    if ((*def)->run == cmd_capture && !o->write_path == !o->read_path)
        return cli::usage_error(kTool, "capture: one of '-w FILE' and '-r FILE'");
    if (o->read_path && rest)
        return cli::usage_error(kTool, "capture: '-r FILE' takes no mids");
    if (!o->id)
        o->id = default_id();
    return -1;
}

// The bus's own mids are never sent from here: a forged leave or advertise
// would corrupt the others' neighbour tables.
// A mid no command here may use is a usage error: the reserved ones carry
// the bus's own advertise, probe and leave (a forged one would corrupt the
// other endpoints' neighbour tables), and a local one never crosses to
// another process unless sent to an endpoint.
int refuse_mid(const char *cmd, uint32_t mid, bool local_ok) {
    if (mid <= DMS_MID_RESERVED_MAX)
        return cli::usage_error(kTool, "%s: mid %u is reserved for the bus itself (0..%d)", cmd, mid,
                                DMS_MID_RESERVED_MAX);
    if (!local_ok && mid > DMS_MID_ROUTED_MAX)
        return cli::usage_error(kTool, "%s: mid %u is local to a process (above %d): no other process reaches it",
                                cmd, mid, DMS_MID_ROUTED_MAX);
    return 0;
}

// The answer send -r waits for: the first message from another endpoint.
// A message is dispatched only to a mid its receiver subscribes to, so the
// mid of each datagram is read before the bus takes it, and subscribed to.
struct Reply {
    uint32_t mid = 0;  // of the datagram being received
    bool seen = false;
    std::vector<uint32_t> subscribed;
};
Reply g_reply;

bool printable(const uint8_t *p, uint32_t len) {
    for (uint32_t i = 0; i < len; ++i)
        if ((p[i] < 32 || p[i] > 126) && p[i] != '\n' && p[i] != '\t')
            return false;
    return len > 0;
}

int print_reply(dms_handler *h, void *payload, uint32_t len, uint32_t sender) {
    uint32_t from = sender;
    dms_message_source(h, payload, &from);
    if (g_reply.seen || from == uint32_t(dms_get_uid(h)))
        return 0;
    g_reply.seen = true;
    printf("reply mid %u from %u len %u\n", g_reply.mid, from, len);
    const uint8_t *p = static_cast<const uint8_t *>(payload);
    if (printable(p, len)) {
        std::string text(reinterpret_cast<const char *>(p), len);
        if (text.back() == '\n')
            text.pop_back();
        size_t at = 0;
        for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            printf("  %s\n", text.substr(at, nl - at).c_str());
        printf("  %s\n", text.substr(at).c_str());
    } else {
        hexdump(p, len);
    }
    fflush(stdout);
    return 0;
}

// Reads the mid of the next waiting datagram without taking it; false when
// none waits.
bool peek_mid(int fd, uint32_t *mid) {
    uint8_t buf[sizeof(nlmsghdr) + DMS_HDR_LEN];
    ssize_t n;
    do {
        n = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return errno == ENOBUFS;  // the bus takes the overflow error itself
    dms_msg_hdr hdr{};
    if (size_t(n) >= sizeof buf)
        memcpy(&hdr, buf + sizeof(nlmsghdr), sizeof hdr);
    *mid = hdr.mid;
    return true;
}

bool await_reply(dms_handler *h, int ms) {
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    int fd = dms_get_sockfd(h);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!g_reply.seen && !g_stop) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() < 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(std::min<long>(left.count(), 200))) <= 0)
            continue;
        uint32_t mid = 0;
        while (!g_reply.seen && peek_mid(fd, &mid)) {
            std::vector<uint32_t> &m = g_reply.subscribed;
            if (mid > DMS_MID_RESERVED_MAX && std::find(m.begin(), m.end(), mid) == m.end() &&
                dms_attach_event(h, mid, print_reply) == 0)
                m.push_back(mid);
            g_reply.mid = mid;
            if (dms_receive(h) == DMS_ERR_RECV)
                break;
        }
    }
    return g_reply.seen;
}

int cmd_send(const Options &o, char **argv) {
    uint32_t mid = o.mids[0];
    std::string data = argv[0];
    if (o.hex && !parse_hex(argv[0], &data))
        return cli::usage_error(kTool, "send: '%s' is not hex bytes", argv[0]);
    if (data.size() > DMS_MAX_PAYLOAD)
        return cli::usage_error(kTool, "send: DATA is %zu bytes, more than %d", data.size(), DMS_MAX_PAYLOAD);
    if (int rc = refuse_mid("send", mid, o.to_endpoint))
        return rc;
    dms_handler *h = dms_create_handler(o.id);
    if (!h)
        return bus_error("cannot open endpoint %u", o.id);
    int rc;
    int known = 0, reached = 0;
    if (o.to_endpoint) {
        rc = dms_sendto(h, dms_get_sockfd(h), mid, data.data(), uint32_t(data.size()), o.endpoint);
    } else {
        pump_for(h, o.wait_ms);
        known = dms_subscriber_count(h, mid);
        if (known <= 0) {
            dms_destroy_handler(h);
            return bus_error("no endpoint subscribes to mid %u (listened %d ms): not sent", mid, o.wait_ms);
        }
        // Subscribers known a moment ago may still not be reached.
        reached = dms_send_count(h, mid, data.data(), uint32_t(data.size()));
        rc = reached > 0 ? 0 : reached;
    }
    bool replied = rc == 0 && reached >= known && o.reply_ms >= 0;
    if (replied) {
        printf("sent mid %u (%zu bytes) from %u\n", mid, data.size(), o.id);
        fflush(stdout);
        replied = await_reply(h, o.reply_ms);
    }
    dms_destroy_handler(h);
    if (o.reply_ms >= 0 && rc == 0 && reached >= known)
        return replied ? cli::kExitOk : bus_error("no reply to mid %u within %d ms", mid, o.reply_ms);
    if (rc == DMS_ERR_NOBODY)
        return bus_error("sending mid %u reached no endpoint: %s", mid, dms_strerror(rc));
    if (rc != 0) {
        if (o.to_endpoint)
            return bus_failed(rc, "sending mid %u to endpoint %u failed", mid, o.endpoint);
        return bus_failed(rc, "sending mid %u failed", mid);
    }
    if (reached < known)
        return bus_failed(DMS_ERR_PARTIAL, "sending mid %u reached %d of its %d subscribers", mid,
                          reached, known);
    printf("sent mid %u (%zu bytes) from %u\n", mid, data.size(), o.id);
    return cli::kExitOk;
}

int cmd_listen(const Options &o, char **) {
    for (uint32_t mid : o.mids)
        if (int rc = refuse_mid("listen", mid, false))
            return rc;
    dms_handler *h = dms_create_handler(o.id);
    if (!h)
        return bus_error("cannot open endpoint %u", o.id);
    for (size_t i = 0; i < o.mids.size(); ++i) {
        g_slot_mid[i] = o.mids[i];
        int rc = dms_attach_event(h, o.mids[i], AllSlots::table[i]);
        if (rc != 0 && rc != DMS_ERR_EXISTS) {
            dms_destroy_handler(h);
            return bus_failed(rc, "cannot subscribe to mid %u", o.mids[i]);
        }
    }
    printf("listening as endpoint %u\n", o.id);
    fflush(stdout);
    int rc = run(h, o.seconds);
    dms_destroy_handler(h);
    return rc;
}

int cmd_logd(const Options &o, char **) {
    dms_handler *h = dms_create_handler(DMS_LOG_COLLECTOR_ID);
    if (!h)
        return bus_error("cannot open the collector endpoint %d", DMS_LOG_COLLECTOR_ID);
    dms_attach_event(h, DMS_MID_DEBUG_LOG, print_record);
    dms_attach_event(h, DMS_MID_PUSH_LOG, print_record);
    printf("collecting log records as endpoint %d\n", DMS_LOG_COLLECTOR_ID);
    fflush(stdout);
    int rc = run(h, o.seconds);
    dms_destroy_handler(h);
    return rc;
}

int cmd_log(const Options &o, char **argv) {
    if (msg_box_init(o.id) != 0)
        return bus_error("cannot open endpoint %u", o.id);
    pump_for(g_msg_box_handler, o.wait_ms);  // learn whether a collector listens
    uint32_t mid = o.debug ? DMS_MID_DEBUG_LOG : DMS_MID_PUSH_LOG;
    int rc;
    if (dms_subscriber_count(g_msg_box_handler, mid) <= 0) {
        rc = bus_error("no log collector listens (mid %u; listened %d ms): not sent", mid, o.wait_ms);
    } else {
        int r = o.debug ? msg_debug(o.level, argv[0], o.code, "%s", argv[1])
                        : msg_push_log(o.level, argv[0], o.code, "%s", argv[1]);
        rc = r == 0 ? cli::kExitOk : bus_failed(r, "sending the log record failed");
    }
    dms_destroy_handler(g_msg_box_handler);  // announces the leave
    g_msg_box_handler = nullptr;
    return rc;
}

// The capture's state: its file, the netlink protocol it records, the mids
// it subscribes to, and whether it learns more from the advertisements.
struct Capture {
    FILE *file = nullptr;
    uint16_t proto = 0;
    bool learn = false;
    bool failed = false;
    std::vector<uint32_t> mids;
};
Capture g_capture;

int ignore_message(dms_handler *, void *, uint32_t, uint32_t) { return 0; }

// Subscribes the capture to mid once; false when the bus refused it.
bool capture_subscribe(dms_handler *h, uint32_t mid) {
    std::vector<uint32_t> &m = g_capture.mids;
    if (std::find(m.begin(), m.end(), mid) != m.end() || m.size() >= kCaptureMidsMax)
        return true;
    int rc = dms_attach_event(h, mid, ignore_message);
    if (rc != 0 && rc != DMS_ERR_EXISTS) {
        bus_failed(rc, "cannot subscribe to mid %u", mid);
        return false;
    }
    m.push_back(mid);
    printf("subscribed to mid %u\n", mid);
    fflush(stdout);
    return true;
}

// After the bus took an advertisement (its CRC and length are right): the
// routed mids in its payload, the others' subscriptions, become the
// capture's too.
void learn_mids(dms_handler *h, const uint8_t *datagram, size_t n) {
    constexpr size_t kNlHdrLen = sizeof(nlmsghdr);
    if (n < kNlHdrLen + DMS_HDR_LEN)
        return;
    dms_msg_hdr hdr;
    memcpy(&hdr, datagram + kNlHdrLen, sizeof hdr);
    if (hdr.mid != DMS_MID_ADVERTISE || n < kNlHdrLen + DMS_MSG_LEN(hdr.msg_len))
        return;
    const uint8_t *p = datagram + kNlHdrLen + DMS_HDR_LEN;
    for (uint32_t off = 0; off + sizeof(uint32_t) <= hdr.msg_len; off += sizeof(uint32_t)) {
        uint32_t mid;
        memcpy(&mid, p + off, sizeof mid);
        if (mid > DMS_MID_RESERVED_MAX && mid <= DMS_MID_ROUTED_MAX)
            capture_subscribe(h, mid);
    }
}

// Each waiting datagram is first read without taking it, to be recorded
// whole (netlink header and all, good or bad), then the bus takes it: it
// answers probes and keeps the neighbour table as any endpoint.
void drain_capture(dms_handler *h) {
    static uint8_t buf[kDatagramMax];
    int fd = dms_get_sockfd(h);
    while (!g_stop && g_left != 0) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == ENOBUFS) {
            fprintf(stderr, "%s: the receive queue overflowed: messages were lost\n", kTool);
            dms_receive(h);  // takes the error and rebuilds the neighbour table
            continue;
        }
        if (n < 0)
            return;
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        size_t kept = std::min(size_t(n), sizeof buf);
        if (!dmsctl::pcap_write_record(g_capture.file, now, g_capture.proto, buf, kept)) {
            bus_error("writing the capture failed: %s", strerror(errno));
            g_capture.failed = true;
            g_stop = 1;
            return;
        }
        if (g_left > 0)
            g_left--;
        if (dms_receive(h) == 0 && g_capture.learn)
            learn_mids(h, buf, kept);
    }
}

int capture_read(const char *path) {
    FILE *f = fopen(path, "rb");
    if (!f)
        return bus_error("cannot open %s: %s", path, strerror(errno));
    // The verdicts are in the lines: the bus's own complaints stay out.
    basalt_set_log_handler(basalt_log_discard, nullptr);
    int rc = dmsctl::print_capture(f, stdout, stderr);
    fclose(f);
    return rc;
}

int cmd_capture(const Options &o, char **argv) {
    if (o.read_path)
        return capture_read(o.read_path);
    std::vector<uint32_t> given;
    for (int i = 0; i < o.nargs; ++i) {
        unsigned long v = 0;
        if (!cli::parse_ulong(argv[i], kMidMax, &v))
            return cli::urange_error(kTool, "capture: MID", argv[i], kMidMax);
        if (int rc = refuse_mid("capture", uint32_t(v), false))
            return rc;
        given.push_back(uint32_t(v));
    }
    FILE *f = fopen(o.write_path, "wb");
    if (!f)
        return bus_error("cannot create %s: %s", o.write_path, strerror(errno));
    dms_handler *h = dms_create_handler(o.id);
    if (!h) {
        fclose(f);
        return bus_error("cannot open endpoint %u", o.id);
    }
    int proto = 0;
    socklen_t len = sizeof proto;
    getsockopt(dms_get_sockfd(h), SOL_SOCKET, SO_PROTOCOL, &proto, &len);
    g_capture.file = f;
    g_capture.proto = uint16_t(proto);
    g_capture.learn = given.empty();
    // The collector's id is the one log records are sent to.
    if (given.empty() && o.id == DMS_LOG_COLLECTOR_ID) {
        given.push_back(DMS_MID_DEBUG_LOG);
        given.push_back(DMS_MID_PUSH_LOG);
    }
    int rc = dmsctl::pcap_write_header(f) ? cli::kExitOk : bus_error("writing %s failed", o.write_path);
    for (size_t i = 0; rc == cli::kExitOk && i < given.size(); ++i)
        if (!capture_subscribe(h, given[i]))
            rc = cli::kExitFailed;
    if (rc == cli::kExitOk) {
        printf("capturing as endpoint %u to %s\n", o.id, o.write_path);
        fflush(stdout);
        rc = run(h, o.seconds, drain_capture);
        if (g_capture.failed)
            rc = cli::kExitFailed;
    }
    dms_destroy_handler(h);
    if (fclose(f) != 0 && rc == cli::kExitOk)
        rc = bus_error("writing %s failed", o.write_path);
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    const CommandDef *def = nullptr;
    char **args = nullptr;
    int rc = parse(argc, argv, &o, &def, &args);
    return rc >= 0 ? rc : def->run(o, args);
}
