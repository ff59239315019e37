// dmsctl: talk to the message bus from a shell.
//
//   dmsctl send   [-i ID] [-w MS] [-x] -m MID [-e ENDPOINT] DATA
//   dmsctl listen [-i ID] [-c N] [-t S] -m MID [-m MID ...]
//   dmsctl logd   [-c N] [-t S]            the log collector, endpoint 5000
//   dmsctl log    [-i ID] [-w MS] [-d] [-l LEVEL] [-k CODE] MODULE TEXT
//
// send: to every subscriber of MID, or with -e to one endpoint (any mid);
// DATA is text, or hex with -x. It first listens -w ms (default 200) so the
// answers to its probe fill its neighbour table. listen prints each message
// of the given mids: mid, sender, length and a hex dump. logd prints every
// log record as it arrives. log sends one record through the message box
// (pushed, or with -d a debug record that the box's filters apply to).
#include <errno.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "dms.h"

namespace {

volatile sig_atomic_t g_stop = 0;
long g_left = -1;  // messages still to print (-1: no limit)

void on_signal(int) { g_stop = 1; }

int usage() {
    fprintf(stderr,
            "usage: dmsctl send [-i ID] [-w MS] [-x] -m MID [-e ENDPOINT] DATA\n"
            "       dmsctl listen [-i ID] [-c N] [-t S] -m MID [-m MID ...]\n"
            "       dmsctl logd [-c N] [-t S]\n"
            "       dmsctl log [-i ID] [-w MS] [-d] [-l LEVEL] [-k CODE] MODULE TEXT\n");
    return 2;
}

uint32_t default_id() { return 40000u + uint32_t(getpid()) % 20000u; }

bool parse_u32(const char *s, uint32_t *out) {
    char *end;
    errno = 0;
    unsigned long v = strtoul(s, &end, 0);
    if (errno || *end || end == s || v > UINT32_MAX)
        return false;
    *out = uint32_t(v);
    return true;
}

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

// Receives and dispatches until stopped, the count is reached or the time
// runs out (seconds; 0 forever). Returns 0, or 1 on a time-out with a count.
int run(dms_handler *h, double seconds) {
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
            while (!g_stop && g_left != 0 && dms_receive(h) != DMS_ERR_RECV) {
            }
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

// A callback does not learn its mid, so listen binds one callback per slot.
constexpr int kMaxMids = 32;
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
using AllSlots = Slots<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                       21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31>;

int print_record(dms_handler *, void *payload, uint32_t len, uint32_t sender) {
    if (g_left == 0)
        return 0;
    dms_log_record r;
    memset(&r, 0, sizeof r);
    memcpy(&r, payload, len < sizeof r ? len : sizeof r);
    r.module[sizeof r.module - 1] = 0;
    r.text[sizeof r.text - 1] = 0;
    time_t t = time_t(r.time);
    struct tm tm;
    char when[32] = "?";
    if (localtime_r(&t, &tm))
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    printf("%s level %u code 0x%08x %s: %s%s (from %u, %u bytes)\n", when, r.level, r.code,
           r.module, r.text, len == sizeof r ? "" : " [short record]", sender, len);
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
    int wait_ms = 200;
    double seconds = 0;
    uint32_t level = 2, code = 0;
};

bool parse(int argc, char **argv, Options *o) {
    int c;
    uint32_t v;
    while ((c = getopt(argc, argv, "i:m:e:w:c:t:l:k:xd")) != -1) {
        switch (c) {
        case 'i': if (!parse_u32(optarg, &o->id) || !o->id) return false; break;
        case 'm': if (!parse_u32(optarg, &v)) return false; o->mids.push_back(v); break;
        case 'e': if (!parse_u32(optarg, &o->endpoint)) return false; o->to_endpoint = true; break;
        case 'w': if (!parse_u32(optarg, &v)) return false; o->wait_ms = int(v); break;
        case 'c': if (!parse_u32(optarg, &v)) return false; g_left = long(v); break;
        case 't': o->seconds = atof(optarg); break;
        case 'l': if (!parse_u32(optarg, &o->level)) return false; break;
        case 'k': if (!parse_u32(optarg, &o->code)) return false; break;
        case 'x': o->hex = true; break;
        case 'd': o->debug = true; break;
        default: return false;
        }
    }
    if (!o->id)
        o->id = default_id();
    return true;
}

int cmd_send(const Options &o, int argc, char **argv) {
    if (o.mids.size() != 1 || argc != 1)
        return usage();
    std::string data = argv[0];
    if (o.hex && !parse_hex(argv[0], &data)) {
        fprintf(stderr, "dmsctl: bad hex data\n");
        return 2;
    }
    dms_handler *h = dms_create_handler(o.id);
    if (!h) {
        fprintf(stderr, "dmsctl: cannot open endpoint %u\n", o.id);
        return 1;
    }
    int rc;
    if (o.to_endpoint) {
        rc = dms_sendto(h, dms_get_sockfd(h), o.mids[0], data.data(), uint32_t(data.size()),
                        o.endpoint);
    } else {
        pump_for(h, o.wait_ms);
        rc = dms_send(h, o.mids[0], data.data(), uint32_t(data.size()));
    }
    printf("sent mid %u (%zu bytes) from %u: %d\n", o.mids[0], data.size(), o.id, rc);
    dms_destroy_handler(h);
    return rc == 0 ? 0 : 1;
}

int cmd_listen(const Options &o) {
    if (o.mids.empty() || o.mids.size() > size_t(kMaxMids))
        return usage();
    dms_handler *h = dms_create_handler(o.id);
    if (!h) {
        fprintf(stderr, "dmsctl: cannot open endpoint %u\n", o.id);
        return 1;
    }
    for (size_t i = 0; i < o.mids.size(); ++i) {
        g_slot_mid[i] = o.mids[i];
        if (dms_attach_event(h, o.mids[i], AllSlots::table[i]) != 0)
            fprintf(stderr, "dmsctl: cannot subscribe to mid %u\n", o.mids[i]);
    }
    printf("listening as endpoint %u\n", o.id);
    fflush(stdout);
    int rc = run(h, o.seconds);
    dms_destroy_handler(h);
    return rc;
}

int cmd_logd(const Options &o) {
    dms_handler *h = dms_create_handler(DMS_LOG_COLLECTOR_ID);
    if (!h) {
        fprintf(stderr, "dmsctl: cannot open the collector endpoint %d\n", DMS_LOG_COLLECTOR_ID);
        return 1;
    }
    dms_attach_event(h, DMS_MID_DEBUG_LOG, print_record);
    dms_attach_event(h, DMS_MID_PUSH_LOG, print_record);
    printf("collecting log records as endpoint %d\n", DMS_LOG_COLLECTOR_ID);
    fflush(stdout);
    int rc = run(h, o.seconds);
    dms_destroy_handler(h);
    return rc;
}

int cmd_log(const Options &o, int argc, char **argv) {
    if (argc != 2)
        return usage();
    if (msg_box_init(o.id) != 0) {
        fprintf(stderr, "dmsctl: cannot open endpoint %u\n", o.id);
        return 1;
    }
    pump_for(g_msg_box_handler, o.wait_ms);  // learn whether a collector listens
    int rc = o.debug ? msg_debug(o.level, argv[0], o.code, "%s", argv[1])
                     : msg_push_log(o.level, argv[0], o.code, "%s", argv[1]);
    dms_destroy_handler(g_msg_box_handler);  // announces the leave
    g_msg_box_handler = nullptr;
    return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2)
        return usage();
    std::string cmd = argv[1];
    Options o;
    if (!parse(argc - 1, argv + 1, &o))
        return usage();
    int rest = argc - 1 - optind;
    char **args = argv + 1 + optind;
    if (cmd == "send") return cmd_send(o, rest, args);
    if (cmd == "listen") return cmd_listen(o);
    if (cmd == "logd") return cmd_logd(o);
    if (cmd == "log") return cmd_log(o, rest, args);
    return usage();
}
