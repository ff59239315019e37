// Netlink transport: one bus message per datagram behind a 16-byte header
// whose length field holds the payload length alone, plus the locks the
// handler layer serialises its sends with.
//
// Protocol 30 is registered on the device by a kernel component of its own.
// Where the kernel does not know it, NETLINK_USERSOCK offers the same three
// properties (bind to a chosen port id and group mask, group broadcast,
// unicast to a port with the sender's port as source). On NETLINK_USERSOCK a
// group send is delivered and sendto then reports ECONNREFUSED, because no
// kernel socket sits at port 0: after a group send that error means sent.
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#include "dms_internal.h"

namespace {

static_assert(sizeof(nlmsghdr) == kNetlinkHdrLen, "netlink header is 16 bytes");
static_assert(offsetof(dms_frame, msg) == kNetlinkHdrLen, "the message follows the header");

// Set once protocol 30 was refused, so later sockets skip the failing call.
std::atomic<bool> g_proto30_missing{false};

// strerror_r comes in a GNU and an XSI flavour; accept either.
__attribute__((unused)) const char *pick_error_text(int rc, const char *buf) {
    return rc == 0 ? buf : "Unknown error";
}
__attribute__((unused)) const char *pick_error_text(const char *text, const char *) { return text; }

// "[func()]:[line]: step: error text\n"; errno survives the report.
void report(const char *func, int line, const char *step) {
    int saved = errno;
    char buf[128] = "";
    basalt_log(BASALT_LOG_ERR, "[%s()]:[%d]: %s: %s\n", func, line, step,
           pick_error_text(strerror_r(saved, buf, sizeof buf), buf));
    errno = saved;
}
#define NL_FAIL(step) report(__func__, __LINE__, step)

// 30, 2 or 0 (choose) from the environment.
int forced_protocol() {
    const char *v = getenv(DMS_NETLINK_PROTOCOL_ENV);
    if (!v)
        return 0;
    if (strcmp(v, "30") == 0)
        return DMS_NETLINK_PROTOCOL;
    if (strcmp(v, "2") == 0)
        return NETLINK_USERSOCK;
    return 0;
}

bool is_usersock(int sock) {
    int proto = -1;
    socklen_t len = sizeof proto;
    return getsockopt(sock, SOL_SOCKET, SO_PROTOCOL, &proto, &len) == 0 &&
           proto == NETLINK_USERSOCK;
}

sockaddr_nl nl_addr(uint32_t port, uint32_t groups) {
    sockaddr_nl a;
    memset(&a, 0, sizeof a);
    a.nl_family = AF_NETLINK;
    a.nl_pid = port;
    a.nl_groups = groups;
    return a;
}

msghdr datagram(sockaddr_nl *addr, iovec *iov, size_t iov_count) {
    msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_name = addr;
    m.msg_namelen = sizeof *addr;
    m.msg_iov = iov;
    m.msg_iovlen = iov_count;
    return m;
}

}  // namespace

extern "C" {

int network_check_datagram(const void *hdr, long received, uint32_t *out_len) {
    nlmsghdr nh;
    memcpy(&nh, hdr, sizeof nh);
    *out_len = nh.nlmsg_len;
    if (received < static_cast<long>(kNetlinkHdrLen) ||
        dms_nl_space(nh.nlmsg_len) != static_cast<uint64_t>(received)) {
        errno = EPROTO;
        // Reported as the receive it belongs to (the fuzzer calls it alone).
        report("network_receive", __LINE__, "recv_len != NLMSG_SPACE(*recv_buflen)");
        return -1;
    }
    return 0;
}

// A refused protocol says where the bus can run: user-mode emulators
// (qemu-user) refuse netlink sockets of both protocols without asking the
// kernel.
static void report_socket_failure(int proto, bool forced) {
    NL_FAIL("socket");
    if (errno != EPROTONOSUPPORT)
        return;
    int saved = errno;
    DMS_PRINT("netlink protocol %d is not supported here%s: the bus needs netlink protocol %d "
              "or NETLINK_USERSOCK (user-mode emulation such as qemu-user offers neither); "
              "run it in a guest system or on the board\n",
              proto, forced ? " (" DMS_NETLINK_PROTOCOL_ENV " asks for it)" : "",
              DMS_NETLINK_PROTOCOL);
    errno = saved;
}

static int network_init() {
    int proto = forced_protocol();
    if (proto != 0) {
        int s = socket(AF_NETLINK, SOCK_DGRAM, proto);
        if (s < 0)
            report_socket_failure(proto, true);
        return s;
    }
    if (!g_proto30_missing.load(std::memory_order_relaxed)) {
        int s = socket(AF_NETLINK, SOCK_DGRAM, DMS_NETLINK_PROTOCOL);
        if (s >= 0 || errno != EPROTONOSUPPORT) {
            if (s < 0)
                NL_FAIL("socket");
            return s;
        }
        g_proto30_missing.store(true, std::memory_order_relaxed);
    }
    int s = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_USERSOCK);
    if (s < 0)
        report_socket_failure(NETLINK_USERSOCK, false);
    return s;
}

int network_pass_credentials(int sock) {
    int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) < 0) {
        NL_FAIL("setsockopt SO_PASSCRED");
        return -1;
    }
    return 0;
}

static int network_set_nonblocking(int sock) {
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0) {
        NL_FAIL("fcntl F_GETFL");
        return -1;
    }
    if (fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        NL_FAIL("fcntl F_SETFL O_NONBLOCK");
        return -1;
    }
    return 0;
}

static int network_set_rcvbuf(int sock, int size) {
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) < 0) {
        NL_FAIL("setsockopt SO_RCVBUF");
        return -1;
    }
    return 0;
}

static int network_set_sndtimeo(int sock, int timeout_ms) {
    timeval tv;
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (static_cast<int64_t>(timeout_ms) * 1000) % 1000000;
    if (setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0) {
        NL_FAIL("setsockopt SO_SNDTIMEO");
        return -1;
    }
    return 0;
}

static int network_bind(int sock, uint32_t port_id, uint32_t groups) {
    sockaddr_nl a = nl_addr(port_id, groups);
    if (bind(sock, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        NL_FAIL("bind");
        return -1;
    }
    return 0;
}

}  // extern "C"

namespace {

// The sends report as the operation of the table they implement.
constexpr const char *kSendName = "network_send";

bool quiet(int flags) { return (flags & MSG_DONTWAIT) != 0; }

// What a send of a datagram of total bytes gave: 0, or -1 after its report.
// A send that was asked not to wait fails silently: its callers count or
// retry those.
int sent(ssize_t r, uint64_t total, int sock, uint32_t dst_port, uint32_t dst_groups, int flags) {
    if (r < 0 && errno == ECONNREFUSED && dst_port == 0 && dst_groups != 0 && is_usersock(sock))
        return 0;
    if (r < 0) {
        if (!quiet(flags))
            report(kSendName, __LINE__, "sendto error");
        return -1;
    }
    if (static_cast<uint64_t>(r) < total) {
        basalt_log(BASALT_LOG_ERR, "[%s()]:[%d]: sendto return %d, buflen:%u \n", kSendName,
                   __LINE__, static_cast<int>(r), static_cast<unsigned>(total));
        errno = EMSGSIZE;
        report(kSendName, __LINE__, "sendto unfinished");
        return -1;
    }
    return 0;
}

bool send_args_valid(int sock, const void *data) {
    if (sock >= 0 && data)
        return true;
    errno = EINVAL;
    report(kSendName, __LINE__, "sock_send_netlink(): invalid parameter");
    return false;
}

nlmsghdr datagram_header(uint32_t len, uint32_t sender_id) {
    nlmsghdr nh;
    memset(&nh, 0, sizeof nh);
    nh.nlmsg_len = len;
    nh.nlmsg_pid = sender_id;
    return nh;
}

}  // namespace

extern "C" {

// A caller's message goes out behind the header from three pieces (header,
// message, padding), so it is never copied.
static int network_send(int sock, const void *data, uint32_t len, uint32_t dst_port,
                        uint32_t dst_groups, uint32_t sender_id) {
    if (!send_args_valid(sock, data))
        return -1;
    uint64_t total = dms_nl_space(len);
    nlmsghdr nh = datagram_header(len, sender_id);
    static const uint8_t kPad[3] = {0, 0, 0};
    iovec iov[3] = {{&nh, kNetlinkHdrLen},
                    {const_cast<void *>(data), len},
                    {const_cast<uint8_t *>(kPad), static_cast<size_t>(total - kNetlinkHdrLen - len)}};
    sockaddr_nl to = nl_addr(dst_port, dst_groups);
    msghdr m = datagram(&to, iov, 3);
    return sent(sendmsg(sock, &m, 0), total, sock, dst_port, dst_groups, 0);
}

// The endpoints' own buffers have room for the header and the padding: one
// contiguous sendto, which costs the kernel less than gathering pieces.
int network_send_frame(int sock, uint8_t *frame, uint32_t len, uint32_t dst_port,
                       uint32_t dst_groups, uint32_t sender_id, int flags) {
    if (!send_args_valid(sock, frame))
        return -1;
    uint64_t total = dms_nl_space(len);
    nlmsghdr nh = datagram_header(len, sender_id);
    memcpy(frame, &nh, sizeof nh);
    memset(frame + kNetlinkHdrLen + len, 0, static_cast<size_t>(total - kNetlinkHdrLen - len));
    sockaddr_nl to = nl_addr(dst_port, dst_groups);
    ssize_t r = sendto(sock, frame, static_cast<size_t>(total), flags,
                       reinterpret_cast<sockaddr *>(&to), sizeof to);
    return sent(r, total, sock, dst_port, dst_groups, flags);
}

}  // extern "C"

namespace {

// The uid of the SCM_CREDENTIALS record in m, if there is one.
void read_credentials(msghdr *m, dms_sender_cred *cred) {
    cred->known = false;
    for (cmsghdr *c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred u;
            memcpy(&u, CMSG_DATA(c), sizeof u);
            cred->known = true;
            cred->uid = u.uid;
        }
    }
}

// A receive that gave r with a sender address of namelen bytes, and the
// datagram's header nl: 0 with the length field in out_len, or -1 (silent
// on an empty non-blocking socket, reported otherwise).
int received(ssize_t r, socklen_t namelen, const void *nl, uint32_t *out_len) {
    if (r < 0 || namelen != sizeof(sockaddr_nl)) {
        if (r >= 0)
            errno = EPROTO;
        if (errno == EAGAIN)
            return -1;
        report("network_receive", __LINE__, "recv");
        return -1;
    }
    return network_check_datagram(nl, r, out_len);
}

bool receive_args_valid(int sock, const void *buf, const void *out_len, const void *out_sender) {
    if (sock >= 0 && buf && out_len && out_sender)
        return true;
    errno = EINVAL;
    report("network_receive", __LINE__, "sock_receive_netlink(): invalid parameter");
    return false;
}

}  // namespace

extern "C" {

// The payload lands straight in the caller's buffer; MSG_TRUNC makes the
// result the datagram's real size, so a datagram longer than the buffer is
// cut there and reported through its length field.
static int network_receive(int sock, void *buf, uint32_t size, uint32_t *out_len,
                           uint32_t *out_sender) {
    if (!receive_args_valid(sock, buf, out_len, out_sender))
        return -1;
    nlmsghdr nh;
    memset(&nh, 0, sizeof nh);
    iovec iov[2] = {{&nh, kNetlinkHdrLen}, {buf, size}};
    sockaddr_nl from = nl_addr(0, 0);
    msghdr m = datagram(&from, iov, 2);
    if (received(recvmsg(sock, &m, MSG_TRUNC), m.msg_namelen, &nh, out_len) != 0)
        return -1;
    *out_sender = from.nl_pid;
    return 0;
}

// Into an endpoint's own frame: one recvfrom, or with credentials a
// recvmsg of one piece. As above, a longer datagram is cut at the frame's
// end and reported through its length field.
int network_receive_frame(int sock, dms_frame *f, uint32_t *out_len, uint32_t *out_sender,
                          dms_sender_cred *cred) {
    if (!receive_args_valid(sock, f, out_len, out_sender))
        return -1;
    sockaddr_nl from = nl_addr(0, 0);
    socklen_t namelen = sizeof from;
    ssize_t r;
    msghdr m;
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(ucred))];
    if (cred) {
        iovec iov = {f, sizeof *f};
        m = datagram(&from, &iov, 1);
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        r = recvmsg(sock, &m, MSG_TRUNC);
        namelen = m.msg_namelen;
    } else {
        r = recvfrom(sock, f, sizeof *f, MSG_TRUNC, reinterpret_cast<sockaddr *>(&from), &namelen);
    }
    if (received(r, namelen, f->nl, out_len) != 0)
        return -1;
    *out_sender = from.nl_pid;
    if (cred)
        read_credentials(&m, cred);
    return 0;
}

static int network_release(int sock) { return close(sock); }

static int init_mutex(pthread_mutex_t **slot) {
    if (!slot) {
        DMS_PRINT("mutex is null!\n");
        return -1;
    }
    if (*slot) {
        DMS_PRINT("mutex cannot be initialized twice!\n");
        return -1;
    }
    pthread_mutex_t *m = static_cast<pthread_mutex_t *>(malloc(sizeof *m));
    if (!m) {
        NL_FAIL("malloc pthread_mutex_t");
        return -1;
    }
    int rc = pthread_mutex_init(m, nullptr);
    if (rc != 0) {
        errno = rc;
        NL_FAIL("pthread_mutex_init");
        free(m);
        return -1;
    }
    *slot = m;
    return 0;
}

static int destroy_mutex(pthread_mutex_t **slot) {
    if (!slot) {
        DMS_PRINT("mutex is null!\n");
        return -1;
    }
    if (!*slot) {
        errno = EINVAL;
        NL_FAIL("pthread_mutex_t is null");
        return -1;
    }
    int rc = pthread_mutex_destroy(*slot);
    if (rc != 0) {
        errno = rc;
        NL_FAIL("pthread_mutex_destroy");
        return -1;
    }
    free(*slot);
    *slot = nullptr;
    return 0;
}

static int send_mutex_lock(pthread_mutex_t *mutex) {
    if (!mutex) {
        DMS_PRINT("mutex is null!\n");
        return -1;
    }
    // The thread's log lines wait while it holds a bus lock, so a log
    // handler that forwards lines to the bus never meets its own lock.
    basalt_log_hold();
    int rc = pthread_mutex_lock(mutex);
    if (rc != 0)
        basalt_log_release();
    return rc;
}

static int send_mutex_unlock(pthread_mutex_t *mutex) {
    if (!mutex) {
        DMS_PRINT("mutex is null!\n");
        return -1;
    }
    int rc = pthread_mutex_unlock(mutex);
    if (rc == 0)
        basalt_log_release();
    return rc;
}

static_assert(sizeof(network_module) == 12 * sizeof(void (*)()), "twelve operations");

const network_module g_network_module = {
    network_init,      network_set_nonblocking, network_set_rcvbuf, network_set_sndtimeo,
    network_bind,      network_send,            network_receive,    network_release,
    init_mutex,        destroy_mutex,           send_mutex_lock,    send_mutex_unlock,
};

}  // extern "C"
