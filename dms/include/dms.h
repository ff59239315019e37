/*
 * libdms: the device's message bus. Processes exchange framed, CRC-checked
 * messages over netlink datagrams, addressed by message id (mid) to every
 * endpoint that subscribed to it, or to one endpoint directly. Endpoints
 * find each other with reserved broadcasts (advertise, probe, leave); the
 * message box is one process-wide endpoint with a simple function set and
 * remote logging to the collector endpoint 5000.
 *
 * The bus starts no thread: the application watches dms_get_sockfd() (or
 * msg_get_fd()), for instance with inet_add_socket(), and calls
 * dms_receive() (or msg_recv_handler()) when it is readable.
 *
 * Plain C: compiles as C99 and as C++. All multi-byte fields are in host
 * byte order; the bus never leaves the host.
 */
#ifndef DMS_H
#define DMS_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#if defined(DMS_BUILD)
#define DMS_API __attribute__((visibility("default")))
#else
#define DMS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------ message format */
#define DMS_MAGIC 0x20180921u
#define DMS_VERSION 1
#define DMS_HDR_LEN 20
#define DMS_CRC_LEN 4
#define DMS_MAX_PAYLOAD 8192
/* Whole message: header, payload and CRC trailer. */
#define DMS_MSG_LEN(payload_len) ((payload_len) + DMS_HDR_LEN + DMS_CRC_LEN)
/* 8216: the largest message and the size of every send/receive buffer. */
#define DMS_MAX_MSG_LEN DMS_MSG_LEN(DMS_MAX_PAYLOAD)

/* Result codes (0 is success). */
#define DMS_ERR_FAIL (-1)     /* local delivery, unknown leave, refused, transport */
#define DMS_ERR_PARAM (-2)    /* null handler/callback/message, bad reserved mid */
#define DMS_ERR_EXISTS (-3)   /* mid and callback attached already */
#define DMS_ERR_NOMEM (-4)
#define DMS_ERR_RECV (-6)     /* nothing could be received */
#define DMS_ERR_LENGTH (-7)   /* payload too long or inconsistent length */
#define DMS_ERR_FORMAT (-8)   /* bad magic or version; zero mid in an advertise */
#define DMS_ERR_CRC (-9)
#define DMS_ERR_NOBODY (-10)  /* the message reached no endpoint (see dms_send_count) */
#define DMS_ERR_RESERVED (-12) /* reserved mid on an open handler */

/* The 20-byte header; the payload follows, then the (unaligned) CRC. */
typedef struct dms_msg_hdr {
    uint32_t magic;
    uint16_t version;
    uint16_t reserved; /* never set or checked */
    uint32_t src;      /* sender's endpoint id */
    uint32_t dst;      /* addressee; 0 in reserved broadcasts */
    uint16_t mid;
    uint16_t msg_len;  /* payload bytes, 0 to DMS_MAX_PAYLOAD */
} dms_msg_hdr;

DMS_API int dms_msg_build_header(void *msg, uint32_t src, uint32_t dst, uint32_t mid,
                                 uint32_t payload_len);
DMS_API int dms_msg_set_crc(void *msg);
/* Checks a received message of recv_len bytes; leaves it as received. */
DMS_API int dms_msg_sanity_check(void *msg, uint32_t recv_len);

/* ---------------------------------------------------- netlink transport */
#define DMS_NETLINK_PROTOCOL 30
/* Set to "30" or "2" (NETLINK_USERSOCK) to force the protocol; by default
 * protocol 30 is used and NETLINK_USERSOCK where the kernel lacks it. */
#define DMS_NETLINK_PROTOCOL_ENV "DMS_NETLINK_PROTOCOL"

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

DMS_API extern const network_module g_network_module;

/* ------------------------------------------------- endpoints (handlers) */
#define DMS_MID_ADVERTISE 1 /* payload: uint32 mids the sender subscribes to */
#define DMS_MID_LEAVE 2
#define DMS_MID_PROBE 3
#define DMS_MID_RESERVED_MAX 32  /* 0..32: the bus's own, broadcast only */
#define DMS_MID_ROUTED_MAX 20480 /* 33..20480 routed; above: local only */

typedef struct dms_handler dms_handler;

/* Called with no lock held; sender is the datagram's netlink source port.
 * The result is ignored. */
typedef int (*dms_event_cb)(dms_handler *handler, void *payload, uint32_t len,
                            uint32_t sender);

/* Opens endpoint id (not 0), advertises it and probes for the others; null
 * when the id is bound already or a resource is missing. */
DMS_API dms_handler *dms_create_handler(uint32_t id);
/* Announces the leave, closes and frees everything; null is ignored. */
DMS_API void dms_destroy_handler(dms_handler *handler);
/* Several callbacks may share a mid; the newest runs first. Mids 0-32 are
 * refused (-12) once the handler is open. Detaching waits for a running
 * callback of that entry, unless called from inside it. */
DMS_API int dms_attach_event(dms_handler *handler, uint32_t mid, dms_event_cb cb);
DMS_API int dms_detach_event(dms_handler *handler, uint32_t mid, dms_event_cb cb);
/* To the handler itself when it subscribes to mid, then (mids up to 20480)
 * to every neighbour that advertised it. A failed send to one neighbour does
 * not stop the others: the first failure is returned. A neighbour whose
 * sends failed 3 times in a row is left out (and the send returns -1) until
 * a datagram from it arrives; it is probed meanwhile. 0 when every
 * subscriber got it or none subscribes, except in the second after a receive
 * queue overflow (see dms_receive): a send that reached nobody then gives
 * DMS_ERR_NOBODY, as subscribers may not have answered yet. */
DMS_API int dms_send(dms_handler *handler, uint32_t mid, const void *payload, uint32_t len);
/* As dms_send, but on success the result is the number of endpoints the
 * message reached (the handler itself included), and DMS_ERR_NOBODY when it
 * reached none. */
DMS_API int dms_send_count(dms_handler *handler, uint32_t mid, const void *payload, uint32_t len);
/* One message from sock to endpoint dst, whatever dst subscribed. */
DMS_API int dms_sendto(dms_handler *handler, int sock, uint32_t mid, const void *payload,
                       uint32_t len, uint32_t dst);
/* As dms_sendto through the log buffer; a mid up to 20480 goes out only when
 * some neighbour subscribes to it (0 otherwise, nothing sent). Once a log
 * message has timed out (the receiver does not read), the next ones are sent
 * without waiting: those that find no room are dropped (-1, counted by
 * dms_log_dropped), and the first that goes through ends this. */
DMS_API int dms_log_sendto(dms_handler *handler, int sock, uint32_t mid, const void *payload,
                           uint32_t len, uint32_t dst);
/* Log messages that could not be sent so far, by dms_log_sendto (wraps
 * around; 0 for a null handler). msg_debug and msg_push_log still return 0
 * for a dropped record: this counter tells. */
DMS_API uint32_t dms_log_dropped(dms_handler *handler);
/* Receives one datagram and runs the callbacks of its mid; -6 when nothing
 * is waiting. One thread receives per handler. After a receive queue
 * overflow the handler rebuilds its neighbour table once the queue is empty. */
DMS_API int dms_receive(dms_handler *handler);
DMS_API int dms_get_uid(dms_handler *handler);
DMS_API int dms_get_sockfd(dms_handler *handler);
DMS_API int dms_get_log_sockfd(dms_handler *handler);

/* ---------------------------------------------------------- message box */
#define DMS_LOG_COLLECTOR_ID 5000
#define DMS_MID_DEBUG_LOG 33
#define DMS_MID_PUSH_LOG 34
#define MSG_BOX_APP_MID_MAX 12288 /* 12289..20480 are not for applications */
#define MSG_DEBUG_KEYWORDS 10
#define MSG_DEBUG_KEYWORD_LEN 64

/* Payload of DMS_MID_DEBUG_LOG and DMS_MID_PUSH_LOG: 204 bytes. */
typedef struct dms_log_record {
    uint32_t level;
    uint32_t code;     /* caller's value, carried unchanged */
    uint32_t time;     /* seconds since the epoch */
    char module[32];   /* NUL-terminated, at most 31 characters */
    char text[160];    /* NUL-terminated, at most 158 characters, rest zero */
} dms_log_record;

/* The process's box, null until msg_box_init(). Every msg_ function returns
 * -1 without a box. Applications use mids 33-12288 and above 20480. */
DMS_API extern dms_handler *g_msg_box_handler;

DMS_API int msg_box_init(uint32_t id);
DMS_API int msg_attach_handler(uint32_t mid, dms_event_cb cb);
DMS_API int msg_detach_handler(uint32_t mid, dms_event_cb cb);
DMS_API int msg_send(uint32_t mid, const void *payload, uint32_t len);
DMS_API int msg_sendto(uint32_t mid, const void *payload, uint32_t len, uint32_t dst);
DMS_API int msg_get_fd(void);
/* For the event loop: up to 20 dms_receive() calls on the box's socket,
 * stopping at the first non-zero result, which it returns. */
DMS_API int msg_recv_handler(int fd);
/* Log records to DMS_LOG_COLLECTOR_ID: msg_debug only at or above the debug
 * level and, when keywords are set, when the text holds one of them. */
DMS_API int msg_debug(uint32_t level, const char *module, uint32_t code, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
DMS_API int msg_push_log(uint32_t level, const char *module, uint32_t code, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
DMS_API int msg_set_debug_level(int level);
DMS_API int msg_add_debug_keywords(const char *text);
DMS_API int msg_reset_debug_keywords(void);

#ifdef __cplusplus
}
#endif

#endif /* DMS_H */
