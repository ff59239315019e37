/** \file
 * libdms: the device's message bus. Processes exchange framed, CRC-checked
 * messages over netlink datagrams, addressed by message id (mid) to every
 * endpoint that subscribed to it, or to one endpoint directly. Endpoints
 * find each other with reserved broadcasts (advertise, probe, leave); the
 * message box is one process-wide endpoint with a simple function set and
 * remote logging to the collector endpoint 5000.
 *
 * The bus starts no thread: the application watches dms_get_sockfd() (or
 * msg_get_fd()), for instance with inet_add_socket(), and calls
 * dms_receive() (or msg_recv_handler()) when it is readable or has an error
 * pending: a queue that overflowed can be empty with the error alone, and
 * takes no datagram until that is read (select() counts both as readable;
 * with poll() watch POLLIN and POLLERR). Their int
 * results do not fit inet_socket_cb, which returns void: wrap them, as in
 * static void on_bus(int fd) { msg_recv_handler(fd); }
 *
 * Plain C: compiles as C99 and as C++. All multi-byte fields are in host
 * byte order; the bus never leaves the host. Messages the bus prints go
 * through basalt_log ("[function()]:[line]: text").
 *
 * Locks: each handler has a send lock (its subscriptions, neighbour table
 * and send buffer) and a log lock (its log buffer, taken before the send
 * lock); the message box adds one for its debug filter. Callbacks run with
 * none of them held.
 */
#ifndef DMS_H
#define DMS_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include "dms_version.h"

#if defined(DMS_BUILD)
#define DMS_API __attribute__((visibility("default")))
#else
#define DMS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** The version of the library the program runs with ("1.2.3"); compare with
 * DMS_VERSION_STRING, the version it was compiled against. */
DMS_API const char *dms_version(void);

/* ------------------------------------------------------ message format */
/** \defgroup dms_msg libdms: message format
 * @{ */
/** A message: dms_msg_hdr (magic, version), the payload, then a CRC-32 over
 * header and payload with the CRC field zero. @{ */
#define DMS_MAGIC 0x20180921u
#define DMS_VERSION 1
#define DMS_HDR_LEN 20
#define DMS_CRC_LEN 4
#define DMS_MAX_PAYLOAD 8192 /**< bytes of payload at most */
/** @} */
/** Whole message: header, payload and CRC trailer. */
#define DMS_MSG_LEN(payload_len) ((payload_len) + DMS_HDR_LEN + DMS_CRC_LEN)
/** 8216: the largest message and the size of every send/receive buffer. */
#define DMS_MAX_MSG_LEN DMS_MSG_LEN(DMS_MAX_PAYLOAD)

/** \name Result codes (0 is success); texts: dms_strerror.
 * @{ */
#define DMS_ERR_FAIL (-1)     /**< local delivery, unknown leave, refused, transport */
#define DMS_ERR_PARAM (-2)    /**< null handler/callback/message, bad reserved mid */
#define DMS_ERR_EXISTS (-3)   /**< mid and callback attached already */
#define DMS_ERR_NOMEM (-4)    /**< out of memory */
#define DMS_ERR_RECV (-6)     /**< nothing could be received */
#define DMS_ERR_LENGTH (-7)   /**< payload too long or inconsistent length */
#define DMS_ERR_FORMAT (-8)   /**< bad magic or version; zero mid in an advertise */
#define DMS_ERR_CRC (-9)      /**< CRC mismatch */
#define DMS_ERR_NOBODY (-10)  /**< the message reached no endpoint (see dms_send_count) */
#define DMS_ERR_PARTIAL (-11) /**< it reached some of the known subscribers, not all (dms_send) */
#define DMS_ERR_RESERVED (-12) /**< reserved mid on an open handler */
/** @} */

/** Short English text for 0 and each DMS_ERR_ code; other codes as
 * basalt_strerror describes them. Never NULL; any thread. */
DMS_API const char *dms_strerror(int code);

/** The 20-byte header; the payload follows, then the (unaligned) CRC. */
typedef struct dms_msg_hdr {
    uint32_t magic;
    uint16_t version;
    uint16_t reserved; /**< never set or checked */
    uint32_t src;      /**< sender's endpoint id */
    uint32_t dst;      /**< addressee; 0 in reserved broadcasts */
    uint16_t mid;
    uint16_t msg_len;  /**< payload bytes, 0 to DMS_MAX_PAYLOAD */
} dms_msg_hdr;

/** Writes the header at msg (magic, version, the ids, mid and payload length
 * cut to 16 bits; the reserved bytes are kept). 0, or DMS_ERR_PARAM for null.
 * Stateless, any thread; the caller owns the buffer. */
DMS_API int dms_msg_build_header(void *msg, uint32_t src, uint32_t dst, uint32_t mid,
                                 uint32_t payload_len);
/** Seals the message at msg: stores the CRC after its payload (the buffer
 * must hold DMS_MSG_LEN(payload) bytes). 0, or DMS_ERR_PARAM (logged) for
 * null or a header length above DMS_MAX_PAYLOAD. */
DMS_API int dms_msg_set_crc(void *msg);
/** Checks a received message of recv_len bytes; leaves it as received.
 * 0, DMS_ERR_PARAM (null), DMS_ERR_LENGTH (under a header, or recv_len not
 * DMS_MSG_LEN of its length field), DMS_ERR_FORMAT (magic, version) or
 * DMS_ERR_CRC; each failure is logged. */
DMS_API int dms_msg_sanity_check(void *msg, uint32_t recv_len);
/** @} */

/* ---------------------------------------------------- netlink transport */
/** \defgroup dms_netlink libdms: netlink transport
 * @{ */
/** The netlink protocol of the device's bus. */
#define DMS_NETLINK_PROTOCOL 30
/** Set to "30" or "2" (NETLINK_USERSOCK) to force the protocol; by default
 * protocol 30 is used and NETLINK_USERSOCK where the kernel lacks it. */
#define DMS_NETLINK_PROTOCOL_ENV "DMS_NETLINK_PROTOCOL"

/**
 * The transport's operations (results 0 or -1 with errno; network_init
 * returns a socket). Sends carry sender_id as the netlink source; a send to
 * port 0 with dst_groups reaches every socket bound to those groups. Failed
 * steps are logged as "[function()]:[line]: step: reason". The mutex
 * operations allocate, free, take and release a handler's locks.
 */
typedef struct network_module {
    int (*network_init)(void);
    int (*network_set_nonblocking)(int sock);
    int (*network_set_rcvbuf)(int sock, int size);
    int (*network_set_sndtimeo)(int sock, int timeout_ms);
    int (*network_bind)(int sock, uint32_t port_id, uint32_t groups);
    int (*network_send)(int sock, const void *data, uint32_t len, uint32_t dst_port,
                        uint32_t dst_groups, uint32_t sender_id);
    int (*network_receive)(int sock, void *buf, uint32_t size, uint32_t *out_len,
                           uint32_t *out_sender);
    int (*network_release)(int sock);
    int (*init_mutex)(pthread_mutex_t **slot);
    int (*destroy_mutex)(pthread_mutex_t **slot);
    int (*send_mutex_lock)(pthread_mutex_t *mutex);
    int (*send_mutex_unlock)(pthread_mutex_t *mutex);
} network_module;

/** The netlink transport every handler uses. */
DMS_API extern const network_module g_network_module;
/** @} */

/* ------------------------------------------------- endpoints (handlers) */
/** \defgroup dms_handler libdms: endpoints (handlers)
 * @{ */
/** Reserved message ids; each is also the netlink group (bit mid - 1) the
 * broadcast goes to. */
#define DMS_MID_ADVERTISE 1 /**< payload: uint32 mids the sender subscribes to */
#define DMS_MID_LEAVE 2     /**< the sender leaves the bus */
#define DMS_MID_PROBE 3     /**< asks every endpoint to advertise itself */
#define DMS_MID_RESERVED_MAX 32  /**< 0..32: the bus's own, broadcast only */
#define DMS_MID_ROUTED_MAX 20480 /**< 33..20480 routed; above: local only */

/**
 * The neighbour table (the endpoints heard from) holds at most
 * DMS_NEIGHBOR_MAX entries. When it is full, an advertise from a newcomer
 * takes the place of an entry that has left a probe unanswered, or else is
 * ignored (logged once while the table stays full). Every
 * DMS_NEIGHBOR_AGE_SECONDS the handler probes each neighbour directly; an
 * entry that has answered none of DMS_NEIGHBOR_AGE_PROBES such probes in a
 * row is dropped (one that cannot take a probe, its queue full, is kept:
 * its port is held). Only endpoints that subscribe to a routed mid answer
 * probes, so entries without one age out harmlessly. An entry whose port
 * has no socket any more (its endpoint was killed without a leave) is
 * dropped at the first send or probe that finds it so.
 * @{ */
#define DMS_NEIGHBOR_MAX 256
#define DMS_NEIGHBOR_AGE_SECONDS 30
#define DMS_NEIGHBOR_AGE_PROBES 2
/** @} */

/**
 * Probes are answered at a bounded rate per prober (its netlink port):
 * DMS_PROBE_ANSWER_BURST answers at once, then one every
 * 1/DMS_PROBE_ANSWERS_PER_SEC seconds. An endpoint probes when it opens and
 * after a receive overflow, far less often than that, so every endpoint
 * still answers a newcomer's probe at once: discovery takes no longer than
 * before. A flood of probes from one port costs one answer per interval.
 * @{ */
#define DMS_PROBE_ANSWER_BURST 4
#define DMS_PROBE_ANSWERS_PER_SEC 10
/** @} */

/** One endpoint: its sockets, subscriptions and neighbour table (opaque). */
typedef struct dms_handler dms_handler;

/** Called with no lock held, on the thread that called dms_receive, with the
 * payload (valid during the call only) and its length; sender is the
 * datagram's netlink source port. May attach, detach (itself too) and send.
 * The result is ignored. */
typedef int (*dms_event_cb)(dms_handler *handler, void *payload, uint32_t len,
                            uint32_t sender);

/** Opens endpoint id (not 0), advertises it and probes for the others; null
 * (logged) when the id is bound already or a resource is missing. Its
 * socket is non-blocking; free it with dms_destroy_handler. */
DMS_API dms_handler *dms_create_handler(uint32_t id);
/** Announces the leave, closes and frees everything; null is ignored. No
 * other thread may use the handler meanwhile or afterwards. */
DMS_API void dms_destroy_handler(dms_handler *handler);
/** Subscribes cb to mid and advertises the handler's mids again. Several
 * callbacks may share a mid; the newest runs first. 0, DMS_ERR_PARAM,
 * DMS_ERR_RESERVED (mids 0-32 once the handler is open), DMS_ERR_EXISTS,
 * DMS_ERR_NOMEM. Any thread. */
DMS_API int dms_attach_event(dms_handler *handler, uint32_t mid, dms_event_cb cb);
/** Removes the (mid, cb) entry; waits for a running callback of that entry,
 * unless called from inside it. 0 (also for an unknown pair), DMS_ERR_PARAM,
 * DMS_ERR_RESERVED. Any thread. */
DMS_API int dms_detach_event(dms_handler *handler, uint32_t mid, dms_event_cb cb);
/** To the handler itself when it subscribes to mid, then (mids up to 20480)
 * to every neighbour that advertised it; no send waits for room. The
 * result is measured against the subscribers known when the send began
 * (what dms_subscriber_count gives): 0 when every one of them got it, or
 * when none subscribes; DMS_ERR_PARTIAL when some did not, DMS_ERR_NOBODY
 * when none did. A subscriber misses a message when its queue is full
 * (the handler's own too: a sender that subscribes and does not receive);
 * a failed send to one does not stop the others. A neighbour whose sends
 * failed 3 times in a row is left out (a missed subscriber) and probed in
 * its place until it has room again or a datagram from it arrives. A
 * neighbour found gone (no socket at its port) is dropped and is not
 * counted as missed. After a receive queue overflow (see dms_receive) the
 * subscribers known before it still count until they have answered or the
 * second after it has passed. Also DMS_ERR_PARAM, DMS_ERR_LENGTH (len over
 * DMS_MAX_PAYLOAD). payload may be null for len 0. Any thread. */
DMS_API int dms_send(dms_handler *handler, uint32_t mid, const void *payload, uint32_t len);
/** As dms_send, but the result is the number of endpoints the message
 * reached (the handler itself included), also when some known subscribers
 * missed it, and DMS_ERR_NOBODY when it reached none: for callers to whom a
 * send that reached nobody is a failure. A count below what
 * dms_subscriber_count(handler, mid) gave just before means that some
 * subscribers missed it (dms_send's DMS_ERR_PARTIAL). */
DMS_API int dms_send_count(dms_handler *handler, uint32_t mid, const void *payload, uint32_t len);
/** One message from sock (one of the handler's sockets) to endpoint dst,
 * whatever dst subscribed; 0, DMS_ERR_PARAM, DMS_ERR_LENGTH, DMS_ERR_FAIL
 * (DMS_ERR_NOMEM for a socket other than dms_get_sockfd's, which may wait
 * for room and so packs into a buffer of its own). Any thread. */
DMS_API int dms_sendto(dms_handler *handler, int sock, uint32_t mid, const void *payload,
                       uint32_t len, uint32_t dst);
/** As dms_sendto through the log buffer; a mid up to 20480 goes out only when
 * some neighbour subscribes to it (0 otherwise, nothing sent). Once a log
 * message has timed out (the receiver does not read), the next ones are sent
 * without waiting: those that find no room are dropped (-1, counted by
 * dms_log_dropped), and the first that goes through ends this. */
DMS_API int dms_log_sendto(dms_handler *handler, int sock, uint32_t mid, const void *payload,
                           uint32_t len, uint32_t dst);
/** Log messages that could not be sent so far, by dms_log_sendto (wraps
 * around; 0 for a null handler). msg_debug and msg_push_log still return 0
 * for a dropped record: this counter tells. */
DMS_API uint32_t dms_log_dropped(dms_handler *handler);
/** Receives one datagram and runs the callbacks of its mid (the bus's own
 * for the reserved mids). 0; DMS_ERR_RECV when nothing is waiting; a
 * dms_msg_sanity_check code for a bad message (dropped); DMS_ERR_FAIL for
 * a datagram the sender check refused (dropped); DMS_ERR_PARAM.
 * One thread receives per handler. After a receive queue overflow the
 * handler rebuilds its neighbour table once the queue is empty. */
DMS_API int dms_receive(dms_handler *handler);
/** The handler's endpoint id; DMS_ERR_PARAM (logged) for null. */
DMS_API int dms_get_uid(dms_handler *handler);
/** The socket to watch for dms_receive; DMS_ERR_PARAM (logged) for null. */
DMS_API int dms_get_sockfd(dms_handler *handler);
/** The send-only socket for log records; DMS_ERR_PARAM (logged) for null. */
DMS_API int dms_get_log_sockfd(dms_handler *handler);
/** @} */

/* ------------------------------------------------------- sender check */
/** \defgroup dms_sender libdms: sender check
 * Any process that can open a socket of the bus's protocol in the network
 * namespace can send to an endpoint (on NETLINK_USERSOCK any user can). The
 * check, off by default, takes only datagrams whose sender's uid, as the
 * kernel reports it, is one of a list; the others are dropped before
 * dispatch (dms_receive gives DMS_ERR_FAIL) and counted. With a relay that
 * forwards the datagrams itself, the uid the kernel reports is the relay's.
 * @{ */
#define DMS_ALLOWED_UIDS_MAX 8 /**< uids the list holds at most */

/** Takes only datagrams from the count uids (for instance 0 and getuid(),
 * for root and the program's own user); count 0 turns the check off. 0, or
 * DMS_ERR_PARAM for a null handler, null uids with a count, or a count
 * above DMS_ALLOWED_UIDS_MAX. Any thread; applies to the next datagram. */
DMS_API int dms_set_allowed_uids(dms_handler *handler, const uid_t *uids, uint32_t count);
/** Datagrams the sender check dropped so far (wraps around; 0 for null). The
 * first one is also logged. */
DMS_API uint32_t dms_sender_dropped(dms_handler *handler);
/** @} */

/* --------------------------------------------------- reach and sources */
/** \defgroup dms_reach libdms: reach and sources
 * @{ */
/** The subscribers of mid a dms_send is measured against: the neighbours
 * that advertised it (mids up to 20480), plus the handler itself when it
 * subscribes, plus, while the table is rebuilt after a receive overflow,
 * those known before it that have not answered again yet. -2 for a null
 * handler. Takes the send lock. */
DMS_API int dms_subscriber_count(dms_handler *handler, uint32_t mid);
/** From inside a callback of handler, with its payload argument: the
 * endpoint id the message's header names as its source (the callback's
 * sender is the socket's port, which for log records is another). 0, or -2
 * when payload is not the message being dispatched. */
DMS_API int dms_message_source(dms_handler *handler, const void *payload, uint32_t *src);
/** @} */

/* ---------------------------------------------------------- message box */
/** \defgroup dms_msgbox libdms: message box
 * @{ */
#define DMS_LOG_COLLECTOR_ID 5000 /**< endpoint that collects log records */
#define DMS_MID_DEBUG_LOG 33      /**< msg_debug records */
#define DMS_MID_PUSH_LOG 34       /**< msg_push_log records */
#define MSG_BOX_APP_MID_MAX 12288 /**< 12289..20480 are not for applications */
#define MSG_DEBUG_KEYWORDS 10     /**< keyword slots of the debug filter */
#define MSG_DEBUG_KEYWORD_LEN 64  /**< bytes per keyword, NUL included */

/** Payload of DMS_MID_DEBUG_LOG and DMS_MID_PUSH_LOG: 204 bytes. */
typedef struct dms_log_record {
    uint32_t level;
    uint32_t code;     /**< caller's value, carried unchanged */
    uint32_t time;     /**< seconds since the epoch */
    char module[32];   /**< NUL-terminated, at most 31 characters */
    char text[160];    /**< NUL-terminated, at most 158 characters, rest zero */
} dms_log_record;

/** The process's box, null until msg_box_init(). Every msg_ function returns
 * -1 without a box. Applications use mids 33-12288 and above 20480. */
DMS_API extern dms_handler *g_msg_box_handler;

/** Creates the box as endpoint id (dms_create_handler) once; later calls do
 * nothing. 0, or -1 when creation fails. Any thread (serialised). */
DMS_API int msg_box_init(uint32_t id);
/** dms_attach_event / dms_detach_event on the box; -1 for mids not for
 * applications. @{ */
DMS_API int msg_attach_handler(uint32_t mid, dms_event_cb cb);
DMS_API int msg_detach_handler(uint32_t mid, dms_event_cb cb);
/** @} */
/** dms_send from the box; -1 for mids not for applications. */
DMS_API int msg_send(uint32_t mid, const void *payload, uint32_t len);
/** dms_sendto endpoint dst from the box; a mid above 20480 (local) only to
 * the box itself, else -1. */
DMS_API int msg_sendto(uint32_t mid, const void *payload, uint32_t len, uint32_t dst);
/** The box's socket to watch, or -1. */
DMS_API int msg_get_fd(void);
/** For the event loop: up to 20 dms_receive() calls on the box's socket,
 * stopping at the first non-zero result, which it returns. Call it from a
 * void socket callback (see the top of this header). */
DMS_API int msg_recv_handler(int fd);
/** Log records (dms_log_record, text formatted from fmt) to
 * DMS_LOG_COLLECTOR_ID: msg_debug only at or above the debug level and,
 * when keywords are set, when the text holds one of them. 0 (also when
 * filtered out or unsent), -1 without a box or for null module or fmt. @{ */
DMS_API int msg_debug(uint32_t level, const char *module, uint32_t code, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
DMS_API int msg_push_log(uint32_t level, const char *module, uint32_t code, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
/** @} */
/** Sets the lowest level msg_debug sends (0..2; 2 at start). 0, or -1 for
 * another level or without a box. */
DMS_API int msg_set_debug_level(int level);
/** Adds a keyword (cut to 63 characters) to a free slot. 0, or -1 for null
 * or empty text, all MSG_DEBUG_KEYWORDS slots used, or no box. */
DMS_API int msg_add_debug_keywords(const char *text);
/** Clears every keyword; 0, or -1 without a box. */
DMS_API int msg_reset_debug_keywords(void);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* DMS_H */
