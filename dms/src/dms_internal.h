// Records and routines shared by the bus sources (and their white-box tests).
#pragma once

#include <pthread.h>

#include <atomic>
#include <stdint.h>
#include <stdio.h>

#include "basalt.h"
#include "dms.h"

// Every message of the bus starts with the reporting function and line:
// "[func()]:[line]: " and the formatted text (log.cpp). The format travels
// inside the variable arguments, so a message without arguments is plain
// C++11.
void dms_log_at(int level, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define DMS_LOG(level, ...) dms_log_at(level, __func__, __LINE__, __VA_ARGS__)
#define DMS_PRINT(...) DMS_LOG(BASALT_LOG_ERR, __VA_ARGS__)
#define DMS_INFO(...) DMS_LOG(BASALT_LOG_INFO, __VA_ARGS__)

// One prober's allowance of answers: a virtual clock that each answer
// advances by one interval (a generic cell rate check).
struct dms_probe_budget {
    uint32_t id;
    int64_t next_us;  // when its allowance is whole again
};

// Probers whose allowance is remembered; beyond them the least throttled
// one is forgotten.
constexpr int kProbeBudgetSlots = 16;

// The transport's header in front of every bus message on the wire.
constexpr uint32_t kNetlinkHdrLen = 16;

// Size of the datagram that carries a message of msg_len bytes: header,
// message and padding to a multiple of 4.
inline uint64_t dms_nl_space(uint64_t msg_len) { return (msg_len + kNetlinkHdrLen + 3) & ~uint64_t(3); }

// A datagram in memory: room for the transport's header right in front of
// the message, so that it goes out with one sendto and comes in with one
// recvfrom, without gathering or scattering pieces. A message that is not
// a multiple of 4 long leaves room for its padding within msg.
struct dms_frame {
    uint8_t nl[kNetlinkHdrLen];
    uint8_t msg[DMS_MAX_MSG_LEN];
};
static_assert(DMS_MAX_MSG_LEN % 4 == 0, "the padding of any message fits its buffer");

inline uint8_t *dms_frame_bytes(dms_frame *f) { return reinterpret_cast<uint8_t *>(f); }

// The sender of a received datagram as the kernel reports it.
struct dms_sender_cred {
    bool known;
    uid_t uid;
};

struct dms_handler {
    int32_t fd;     // main socket; -1 until bound: the handler is then "closed"
    int32_t ls_fd;  // send-only, for local delivery to the handler itself
    uint32_t id;
    uint32_t groups;  // bit (mid - 1) for every reserved mid attached
    dms_frame *recv_frame;  // the received datagram
    uint8_t *recv_buf;      // recv_frame->msg
    list_head events;  // dms_event entries, newest first
    int32_t event_count;
    list_head neighbors;  // dms_neighbor entries, newest first
    int32_t neighbor_count;
    pthread_mutex_t *mutex;  // send lock: lists, counts, send_frame
    alignas(4) dms_frame send_frame;
    int32_t log_fd;  // send-only, for log records
    pthread_mutex_t *log_mutex;  // guards log_frame; taken before mutex
    alignas(4) dms_frame log_frame;
    uint32_t overruns;    // receive queue overflows seen on fd
    bool resync_pending;  // an overflow lost datagrams: probe once drained
    int64_t rebuild_until_us;  // table forgotten at an overflow: incomplete until then
    list_head former;          // entries known before that overflow, until then (send lock)
    int32_t suspended;         // neighbours left out of rounds (send lock)
    bool log_congested;        // a log message timed out: send the next without waiting
    uint32_t log_dropped;      // log messages that found no room (log lock)
    int64_t age_period_us;     // how often every neighbour is probed (ageing)
    int64_t next_age_us;       // the next of those rounds
    bool table_full_told;      // the full table was reported (cleared when room returns)
    dms_probe_budget probe_budget[kProbeBudgetSlots];  // answers owed to probers (send lock)
    uid_t allowed_uids[DMS_ALLOWED_UIDS_MAX];  // sender check (send lock)
    // 0: every sender is taken. Written under the send lock; read without
    // it too, so that a receive with the check off takes no lock for it.
    std::atomic<uint32_t> allowed_count;
    bool credentials_asked;  // fd reports senders' credentials (send lock)
    uint32_t sender_dropped;                   // datagrams the check refused (send lock)
};

struct dms_event {
    list_head link;
    uint32_t mid;
    int32_t busy;  // dispatches currently inside cb
    dms_event_cb cb;
    pthread_t dispatcher;  // thread running cb while busy
    bool detached;         // detached from inside its own callback; freed after it
};

struct dms_neighbor {
    list_head link;
    uint32_t id;
    uint32_t *mids;
    uint32_t mid_count;
    uint32_t failures;  // sends to it that failed in a row
    uint32_t unanswered;  // ageing probes sent since it last advertised
};

static_assert(sizeof(dms_msg_hdr) == DMS_HDR_LEN, "message header is 20 bytes");
static_assert(DMS_MSG_LEN(0) == 24, "smallest message is 24 bytes");
static_assert(DMS_MAX_MSG_LEN == 8216, "largest message is 8216 bytes");
static_assert(sizeof(dms_log_record) == 204, "log record is 204 bytes");

static inline bool dms_is_open(const dms_handler *h) { return h->fd >= 0; }

extern "C" {
int dms_pack_msg(void *buf, uint32_t src, uint32_t mid, const void *payload, uint32_t len,
                 uint32_t dst);
uint32_t dms_crc32(const void *data, size_t len);
// Allows or forbids the processor's carry-less multiplication for the CRC
// (for tests comparing it with the tables); 1 when it will now be used.
int dms_crc_allow_fast_path(int allow);
uint32_t dms_crc_readdress_factor(uint32_t msg_len);
void dms_msg_readdress(void *msg, uint32_t dst, uint32_t factor);

int dms_send_reserved(dms_handler *h, uint32_t mid, const void *payload, uint32_t len);
int dms_advertise(dms_handler *h);
int dms_advertise_cb(dms_handler *h, void *payload, uint32_t len, uint32_t sender);
int dms_probe_cb(dms_handler *h, void *payload, uint32_t len, uint32_t sender);
int dms_delete_neighbor(dms_handler *h, void *payload, uint32_t len, uint32_t sender);
int dms_neighbor_find_mid(const dms_neighbor *n, uint32_t mid);

// Steps 1-4 of creation: a closed handler with its reserved subscriptions.
dms_handler *dms_handler_alloc(uint32_t id);
// Checks a message of len bytes in recv_buf and runs the callbacks of its mid.
int dms_dispatch(dms_handler *h, uint32_t len, uint32_t sender);

// The transport's check of one received datagram: hdr holds its first 16
// bytes, received its real size. Reports the length field through out_len.
int network_check_datagram(const void *hdr, long received, uint32_t *out_len);
// Receives one datagram into f; the sender's credentials too when cred is
// not null (cred->known false when the datagram carried none). The length
// field goes to out_len, the sender's port to out_sender.
int network_receive_frame(int sock, dms_frame *f, uint32_t *out_len, uint32_t *out_sender,
                          dms_sender_cred *cred);
// Asks the kernel to report each datagram's sender credentials on sock.
int network_pass_credentials(int sock);
// network_send for a message of len bytes at frame + kNetlinkHdrLen: the
// header is written in front of it and the padding behind it, and the
// datagram goes out in one piece. With MSG_DONTWAIT in flags a failure is
// silent (errno EAGAIN: the receiver's queue is full), the caller handles it.
int network_send_frame(int sock, uint8_t *frame, uint32_t len, uint32_t dst_port,
                       uint32_t dst_groups, uint32_t sender_id, int flags);
}
