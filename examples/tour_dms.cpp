// Message bus: the process's message box on the event loop, a second endpoint
// and the log collector on a thread of their own; discovery, a message by mid
// and an answer by endpoint, a local mid, and remote log records.
#include <poll.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include "basalt.h"
#include "dms.h"
#include "tour.h"

namespace {

constexpr uint32_t kBoxId = 4001, kPeerId = 4002;
constexpr uint32_t kMidToPeer = 600, kMidToBox = 500, kMidLocal = 30000;

std::atomic<int> g_peer_got{0}, g_box_got{0}, g_logs{0};
std::atomic<bool> g_stop{false};

std::string text_of(const void *p, uint32_t len) { return std::string(static_cast<const char *>(p), len); }

// The peer answers every message by endpoint, straight from its callback.
int peer_cb(dms_handler *h, void *p, uint32_t len, uint32_t from) {
    g_peer_got++;
    printf("  peer %u: mid %u from %u: \"%s\"\n", kPeerId, kMidToPeer, from, text_of(p, len).c_str());
    const char reply[] = "reply by endpoint";
    dms_sendto(h, dms_get_sockfd(h), kMidToBox, reply, sizeof reply - 1, from);
    return 0;
}

int box_cb(dms_handler *, void *p, uint32_t len, uint32_t from) {
    g_box_got++;
    printf("  box %u (loop thread): mid %u from %u: \"%s\"\n", kBoxId, kMidToBox, from,
               text_of(p, len).c_str());
    return 0;
}

int local_cb(dms_handler *, void *p, uint32_t len, uint32_t) {
    printf("  box %u: local mid %u: \"%s\" (never leaves this endpoint)\n", kBoxId, kMidLocal,
           text_of(p, len).c_str());
    return 0;
}

int collector_cb(dms_handler *, void *p, uint32_t len, uint32_t) {
    dms_log_record r;
    memcpy(&r, p, len < sizeof r ? len : sizeof r);
    printf("  collector %d: %u-byte record: level %u code 0x%x module \"%s\" text \"%s\"\n",
           DMS_LOG_COLLECTOR_ID, len, r.level, r.code, r.module, r.text);
    g_logs++;
    return 0;
}

void on_box_readable(int fd) { msg_recv_handler(fd); }

// The peer and the collector: two endpoints served by one plain poll loop.
void peer_thread(dms_handler *peer, dms_handler *collector) {
    while (!g_stop) {
        pollfd p[2] = {{dms_get_sockfd(peer), POLLIN, 0}, {dms_get_sockfd(collector), POLLIN, 0}};
        poll(p, 2, 20);
        while (dms_receive(peer) != DMS_ERR_RECV) {
        }
        while (dms_receive(collector) != DMS_ERR_RECV) {
        }
    }
}

template <typename Pred>
bool wait_until(Pred pred) {
    for (int i = 0; i < 500 && !pred(); ++i) tour::pause_ms(10);
    return pred();
}

int run() {
    if (!tour::isolated()) {
        printf("  skipped: the bus needs the demo's own network namespace\n");
        return 0;
    }
    tour::start_loop();
    if (msg_box_init(kBoxId) != 0)
        return 1;
    msg_attach_handler(kMidToBox, box_cb);
    msg_attach_handler(kMidLocal, local_cb);
    int watcher = inet_add_socket(msg_get_fd(), on_box_readable, nullptr, nullptr);
    printf("  message box: endpoint %u, socket %d watched by the event loop (watcher %d)\n", kBoxId,
           msg_get_fd(), watcher);

    dms_handler *peer = dms_create_handler(kPeerId);
    dms_handler *collector = dms_create_handler(DMS_LOG_COLLECTOR_ID);
    if (!peer || !collector)
        return 1;
    dms_attach_event(peer, kMidToPeer, peer_cb);
    dms_attach_event(collector, DMS_MID_DEBUG_LOG, collector_cb);
    dms_attach_event(collector, DMS_MID_PUSH_LOG, collector_cb);
    printf("  endpoint %u subscribes to mid %u; the collector %d to mids %d and %d\n", kPeerId,
           kMidToPeer, DMS_LOG_COLLECTOR_ID, DMS_MID_DEBUG_LOG, DMS_MID_PUSH_LOG);
    std::thread served(peer_thread, peer, collector);

    // Advertises and probe answers cross; until then a send by mid finds no one.
    bool met = false;
    for (int i = 0; i < 50 && !met; ++i) {
        msg_send(kMidToPeer, "hello by mid", 12);
        for (int j = 0; j < 10 && !(met = g_box_got.load() > 0); ++j) tour::pause_ms(10);
    }
    printf("  found each other by advertise and probe, routed by mid: %s\n", met ? "yes" : "no");

    bool answered = met;
    msg_sendto(kMidLocal, "to myself", 9, kBoxId);
    tour::pause_ms(50);

    msg_push_log(1, "tour", 0x42, "pan %d, tilt %d", 10, -5);
    msg_add_debug_keywords("motor");
    msg_debug(2, "tour", 7, "lens focus done");  // no keyword: filtered out
    msg_debug(2, "tour", 8, "motor x reached its target");
    msg_debug(1, "tour", 9, "motor below the threshold");  // level 1 < 2
    bool logged = wait_until([] { return g_logs.load() >= 2; });
    msg_reset_debug_keywords();

    inet_del_socket(watcher);
    g_stop = true;
    served.join();
    dms_destroy_handler(peer);  // both announce their leave
    dms_destroy_handler(collector);
    printf("  endpoints %u and %d left the bus\n", kPeerId, DMS_LOG_COLLECTOR_ID);
    return met && answered && logged ? 0 : 1;
}

}  // namespace

TOUR(70, "message bus: endpoints, discovery, routing and remote logs", run)
