// The handler itself: creation, its sockets and their ports, destruction,
// and the accessors. Subscriptions and dispatch live in dispatch.cpp, the
// neighbour table in neighbors.cpp, the sends in route.cpp.
#include <stdarg.h>
#include <stdlib.h>

#include "endpoint.h"

namespace bus {

const network_module &net = g_network_module;

// Helpers report in the name of the public function that called them.
void report_at(const char *func, int line, const char *fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    basalt_log(BASALT_LOG_ERR, "[%s()]:[%d]: %s", func, line, text);
}

namespace {

constexpr int kRcvBufBytes = 131072;
constexpr int kSendTimeoutMs = 10;

// An unbound netlink socket is bound by the kernel at its first send, to the
// process id when that port is free. Process ids and endpoint ids share one
// range, so a send-only socket could take the port that another endpoint
// (the log collector's 5000, say) needs later, and that endpoint could then
// not be opened. The two send-only sockets therefore take ports of their own,
// derived from the endpoint id and above the range of endpoint ids; only if
// that port is taken (ids of 2^30 and more) is the kernel left to choose.
constexpr uint32_t kSenderPortBase = 0x80000000u;

uint32_t sender_port(uint32_t id, uint32_t which) {
    return kSenderPortBase | ((id << 1) & ~kSenderPortBase) | which;
}

int bind_sender(int sock, uint32_t id, uint32_t which) {
    if (net.network_bind(sock, sender_port(id, which), 0) == 0)
        return 0;
    return net.network_bind(sock, 0, 0);
}

void close_if_open(int32_t *fd) {
    if (*fd >= 0)
        net.network_release(*fd);
    *fd = -1;
}

dms_handler *abandon(dms_handler *h, int unbound_fd) {
    if (unbound_fd >= 0)
        net.network_release(unbound_fd);
    dms_destroy_handler(h);
    return nullptr;
}

}  // namespace

}  // namespace bus

using namespace bus;

extern "C" {

dms_handler *dms_handler_alloc(uint32_t id) {
    dms_handler *h = static_cast<dms_handler *>(calloc(1, sizeof(dms_handler)));
    if (!h) {
        DMS_PRINT("dms_handler malloc fail.\n");
        return nullptr;
    }
    h->fd = h->ls_fd = h->log_fd = -1;
    h->id = id;
    INIT_LIST_HEAD(&h->events);
    INIT_LIST_HEAD(&h->neighbors);
    INIT_LIST_HEAD(&h->former);
    h->age_period_us = int64_t(DMS_NEIGHBOR_AGE_SECONDS) * 1000000;
    h->next_age_us = age_clock_us() + h->age_period_us;
    if (net.init_mutex(&h->mutex) != 0) {
        DMS_PRINT("dms init mutex fail.\n");
        return abandon(h, -1);
    }
    if (net.init_mutex(&h->log_mutex) != 0) {
        DMS_PRINT("dms init log_mutex fail.\n");
        return abandon(h, -1);
    }
    if (dms_attach_event(h, DMS_MID_PROBE, dms_probe_cb) != 0 ||
        dms_attach_event(h, DMS_MID_ADVERTISE, dms_advertise_cb) != 0 ||
        dms_attach_event(h, DMS_MID_LEAVE, dms_delete_neighbor) != 0)
        return abandon(h, -1);
    h->recv_frame = static_cast<dms_frame *>(malloc(sizeof(dms_frame)));
    if (!h->recv_frame) {
        DMS_PRINT("dms receive buffer alloc fail.\n");
        return abandon(h, -1);
    }
    h->recv_buf = h->recv_frame->msg;
    return h;
}

// Id 0 is the broadcast address of reserved messages, and binding port 0
// would make the kernel choose another port: no endpoint can have it.
DMS_API dms_handler *dms_create_handler(uint32_t id) {
    if (id == 0) {
        DMS_PRINT("params sanity check failed.\n");
        return nullptr;
    }
    dms_handler *h = dms_handler_alloc(id);
    if (!h)
        return nullptr;
    int fd = net.network_init();
    if (fd < 0) {
        DMS_PRINT("sock_create_netlink fail.\n");
        return abandon(h, -1);
    }
    h->ls_fd = net.network_init();
    if (h->ls_fd < 0) {
        DMS_PRINT("create local send sock fail.\n");
        return abandon(h, fd);
    }
    h->log_fd = net.network_init();
    if (h->log_fd < 0) {
        DMS_PRINT("create log send sock fail.\n");
        return abandon(h, fd);
    }
    if (net.network_set_rcvbuf(fd, kRcvBufBytes) != 0) {
        DMS_PRINT("fd sock_set_rcvbuf fail.\n");
        return abandon(h, fd);
    }
    if (net.network_set_nonblocking(fd) != 0) {
        DMS_PRINT("fd sock set_non_blocking fail.\n");
        return abandon(h, fd);
    }
    if (net.network_set_sndtimeo(fd, kSendTimeoutMs) != 0) {
        DMS_PRINT("fd sock_set_sndtimeo fail.\n");
        return abandon(h, fd);
    }
    if (net.network_set_sndtimeo(h->ls_fd, kSendTimeoutMs) != 0) {
        DMS_PRINT("ls_fd sock_set_sndtimeo fail.\n");
        return abandon(h, fd);
    }
    if (net.network_set_sndtimeo(h->log_fd, kSendTimeoutMs) != 0) {
        DMS_PRINT("log_fd sock_set_sndtimeo fail.\n");
        return abandon(h, fd);
    }
    if (net.network_bind(fd, id, h->groups) != 0)
        return abandon(h, fd);
    if (bind_sender(h->ls_fd, id, 0) != 0 || bind_sender(h->log_fd, id, 1) != 0)
        return abandon(h, fd);
    h->fd = fd;
    dms_advertise(h);
    dms_send_reserved(h, DMS_MID_PROBE, nullptr, 0);
    return h;
}

DMS_API void dms_destroy_handler(dms_handler *h) {
    if (!h)
        return;
    if (dms_is_open(h))
        dms_send_reserved(h, DMS_MID_LEAVE, nullptr, 0);
    close_if_open(&h->fd);
    close_if_open(&h->ls_fd);
    close_if_open(&h->log_fd);
    free(h->recv_frame);
    while (!list_empty(&h->events)) {
        list_head *p = h->events.next;
        list_del(p);
        free(as_event(p));
    }
    forget_neighbors(h);
    if (h->mutex)
        net.destroy_mutex(&h->mutex);
    if (h->log_mutex)
        net.destroy_mutex(&h->log_mutex);
    free(h);
}

DMS_API int dms_get_uid(dms_handler *h) {
    if (!h) {
        DMS_PRINT("params sanity check failed.\n");
        return DMS_ERR_PARAM;
    }
    return static_cast<int>(h->id);
}

DMS_API int dms_get_sockfd(dms_handler *h) {
    if (!h) {
        DMS_PRINT("params sanity check failed.\n");
        return DMS_ERR_PARAM;
    }
    return h->fd;
}

DMS_API int dms_get_log_sockfd(dms_handler *h) {
    if (!h) {
        DMS_PRINT("params sanity check failed.\n");
        return DMS_ERR_PARAM;
    }
    return h->log_fd;
}

}  // extern "C"
