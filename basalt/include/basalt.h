/*
 * libbasalt: event loop, sockets, DNS, media ring buffer, PCM, character
 * sets, byte helpers, schedules and system helpers.
 *
 * Plain C: compiles as C99 and as C++. Results are 0 (or a non-negative
 * handle, count or pointer) on success and -1 on failure unless a family
 * documents codes of its own.
 */
#ifndef BASALT_H
#define BASALT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/select.h>

#if defined(BASALT_BUILD)
#define BASALT_API __attribute__((visibility("default")))
#else
#define BASALT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ lists */
/*
 * Intrusive circular doubly linked lists and hlists. The operations allocate
 * nothing, take no lock and check nothing. Removed links are poisoned with
 * LIST_POISON1 (next) and LIST_POISON2 (prev / pprev).
 */
#define LIST_POISON1 ((void *)0x00100100)
#define LIST_POISON2 ((void *)0x00200200)

typedef struct list_head {
    struct list_head *next;
    struct list_head *prev;
} list_head;

typedef struct hlist_node {
    struct hlist_node *next;
    struct hlist_node **pprev;
} hlist_node;

typedef struct hlist_head {
    struct hlist_node *first;
} hlist_head;

BASALT_API void INIT_LIST_HEAD(list_head *h);
BASALT_API void list_add(list_head *new_entry, list_head *head);
BASALT_API void list_add_tail(list_head *new_entry, list_head *head);
BASALT_API void list_del(list_head *e);
BASALT_API void list_del_init(list_head *e);
BASALT_API void list_replace(list_head *old_entry, list_head *new_entry);
BASALT_API void list_replace_init(list_head *old_entry, list_head *new_entry);
BASALT_API void list_move(list_head *e, list_head *head);
BASALT_API void list_move_tail(list_head *e, list_head *head);
BASALT_API int list_is_last(const list_head *e, const list_head *head);
BASALT_API int list_empty(const list_head *head);
BASALT_API int list_empty_careful(const list_head *head);
BASALT_API void list_rotate_left(list_head *head);
BASALT_API int list_is_singular(const list_head *head);
BASALT_API void list_cut_position(list_head *list, list_head *head, list_head *entry);
BASALT_API void list_splice(list_head *list, list_head *head);
BASALT_API void list_splice_tail(list_head *list, list_head *head);
BASALT_API void list_splice_init(list_head *list, list_head *head);
BASALT_API void list_splice_tail_init(list_head *list, list_head *head);

BASALT_API void INIT_HLIST_NODE(hlist_node *n);
BASALT_API int hlist_unhashed(const hlist_node *n);
BASALT_API int hlist_empty(const hlist_head *h);
BASALT_API void hlist_del(hlist_node *n);
BASALT_API void hlist_del_init(hlist_node *n);
BASALT_API void hlist_add_head(hlist_node *n, hlist_head *h);
BASALT_API void hlist_add_before(hlist_node *n, hlist_node *next);
BASALT_API void hlist_add_after(hlist_node *n, hlist_node *next);
BASALT_API void hlist_add_fake(hlist_node *n);
BASALT_API void hlist_move_list(hlist_head *old_head, hlist_head *new_head);

/* ----------------------------------------------------------------- clocks */
/* Seconds since boot (sysinfo uptime). */
BASALT_API int get_sys_uptime(void);
/* Microseconds on CLOCK_MONOTONIC; never jumps when the wall clock is set. */
BASALT_API int64_t ozmo_get_us(void);

/* ------------------------------------------------------------- event loop */
/*
 * One select() loop per process. inet_init() once, then any thread may add
 * and delete timers and socket watchers; one thread runs inet_start_loop(),
 * which never returns, and every callback runs on it with the loop lock held.
 * Deletion only marks a record dead; the loop frees it on its next pass, so
 * a callback may delete its own or any other timer or watcher.
 *
 * Lock order: the loop lock is recursive and is held while callbacks run. A
 * module with its own lock whose handlers run as loop callbacks (resolver,
 * connection manager) must, in every public function, take the loop lock
 * with inet_lock() before its own lock and release them in reverse order.
 * The loop thread takes them in that same order, so no thread can deadlock
 * against it. Every function here returns -1 before inet_init().
 */
#define INET_TIMER_PERIODIC (-1)
#define INET_TIMER_ONESHOT 1

typedef void (*inet_timer_cb)(void *arg);
typedef void (*inet_socket_cb)(int fd);
typedef int (*inet_prepare_cb)(int max_fd, fd_set *rfds, fd_set *wfds);
typedef void (*inet_after_select_cb)(fd_set *rfds);

BASALT_API int inet_init(void);
BASALT_API void inet_start_loop(void);
BASALT_API int inet_add_high_precision_timer(inet_timer_cb callback, void *arg,
                                             uint64_t interval_ms, int mode);
BASALT_API int inet_add_timer(inet_timer_cb callback, void *arg,
                              unsigned int interval_s, int mode);
BASALT_API int inet_del_timer(int id);
BASALT_API int inet_add_socket(int fd, inet_socket_cb callback,
                               inet_prepare_cb prepare,
                               inet_after_select_cb after_select);
BASALT_API int inet_del_socket(int id);
BASALT_API int inetd_debug(const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
/* Take and release the loop's recursive lock (see the lock order above). */
BASALT_API int inet_lock(void);
BASALT_API int inet_unlock(void);

/* --------------------------------------------------------- socket helpers */
/* Addresses and ports in host order unless noted; multicast in network order. */
BASALT_API int sock_create_udp(uint32_t addr, uint16_t port);
BASALT_API int sock_create_tcp(uint32_t addr, uint16_t port);
BASALT_API int sock_non_block(int fd);
BASALT_API int sock_block(int fd);
BASALT_API int sock_broad_cast(int fd);
BASALT_API int sock_port_get(int fd);
BASALT_API int sock_addr_get(int fd);
BASALT_API int sock_mcast_group(int fd, uint32_t if_addr, uint32_t group_addr);
BASALT_API int sock_mcast_leave_group(int fd, uint32_t if_addr, uint32_t group_addr);
BASALT_API int sock_mcast_if(int fd, uint32_t if_addr);
BASALT_API int sock_mcast_ttl(int fd, int ttl);
/* Adds fd (> 0 and < FD_SETSIZE) to set; returns the larger descriptor. */
BASALT_API int sock_fd_add(int fd, int max_fd, fd_set *set);
BASALT_API int sock_bind_to_device(int fd, uint16_t protocol, const char *ifname);
BASALT_API int sock_create_raw(uint16_t protocol, const char *ifname);

/* ------------------------------------------- address validation and ARP */

/* ------------------------------------------------------------------- DNS */

/* ------------------------------------------------------- media ring buffer */
/*
 * One producer thread hands variable-length media units to any number of
 * consumer threads through a ring found by an integer key, without copying:
 * the producer reserves a contiguous region of the data area, fills it in
 * place and publishes it; consumers read units in place and pin each one
 * with a hold (get ... put) so that it is not overwritten while they read.
 * A consumer must put a unit back before the producer has published
 * slot_count further units: holds belong to slots, and a reused slot passes
 * its pin on to the new unit. A consumer that falls behind loses units
 * (RB_ERR_NO_UNIT) and resynchronises with ringbuffer_get_latest_unit.
 *
 * Push callbacks run on the producer's thread with the ring's lock held:
 * keep them short and call no operation of the same ring from them. Latest
 * callbacks run on the consumer's thread, without the lock, when
 * ringbuffer_get_latest_unit finds no unit; they may call ring operations.
 * At most RINGBUFFER_MAX_LATEST_CBS latest callbacks per ring (they are
 * copied onto the caller's stack before they run); push callbacks are not
 * limited. Registrations still present when the ring's memory is released
 * are freed with it.
 */
#include <pthread.h> /* the ring record embeds its mutex */

#define RB_ERR_PARAM (-10086)       /* null pointer, zero count, index out of range */
#define RB_ERR_NO_NEW_UNIT (-10087) /* the consumer stands on the newest unit */
#define RB_ERR_NO_UNIT (-10088)     /* the unit is not (or no longer) available */
#define RB_ERR_NO_SPACE (-10089)    /* no free region of the requested size */
#define RB_ERR_DESTROYED (-10090)   /* the ring has been destroyed */

#define RINGBUFFER_SEQ_MODULUS 0x7FFFFFFFu /* sequence numbers run 0 .. 0x7FFFFFFE */
#define RINGBUFFER_MAX_SLOTS 65535u
#define RINGBUFFER_MAX_LATEST_CBS 16

typedef void (*ringbuffer_cb)(void *arg);

/* One published unit: its range [offset, offset + len) of the data area. */
typedef struct ringbuffer_slot {
    uint16_t valid;    /* 1: published and intact; 0: empty or overwritten */
    uint16_t holds;    /* gets not yet put back */
    uint32_t offset;
    uint32_t len;
    uint32_t seq;      /* 0 .. RINGBUFFER_SEQ_MODULUS - 1 */
    int32_t timestamp; /* time() at publication */
} ringbuffer_slot;

/* One heap block: this header, then slot_count slots. */
typedef struct ringbuffer {
    list_head link; /* registry of all rings */
    uint8_t *data;  /* data area of size bytes */
    uint32_t size;
    pthread_mutex_t lock; /* guards slots, write_index and both callback lists */
    list_head push_cbs;
    list_head latest_cbs;
    int32_t key;
    int32_t readers;      /* attached consumers (guarded by the registry lock) */
    uint16_t write_index; /* slot of the newest unit */
    uint16_t slot_count;
    uint16_t alive; /* 1 until ringbuffer_destroy */
    ringbuffer_slot slots[];
} ringbuffer;

typedef struct ringbuffer_cb_node {
    list_head link;
    ringbuffer_cb cb;
    void *arg;
} ringbuffer_cb_node;

/* A reserved region; handed back unchanged to ringbuffer_push_unit. */
typedef struct ringbuffer_empty_buffer {
    uint8_t *data;
    uint32_t len;
    uint32_t offset;
} ringbuffer_empty_buffer;

/* A unit a consumer holds; handed back unchanged to ringbuffer_put_unit. */
typedef struct ringbuffer_unit {
    uint32_t len;
    uint8_t *data;
    int32_t timestamp;
    uint16_t index;
} ringbuffer_unit;

/* A consumer's cursor; one per consumer thread. */
typedef struct ringbuffer_reader {
    ringbuffer *rb;
    uint32_t seq;
    uint16_t index;
} ringbuffer_reader;

/* Producer side. */
BASALT_API ringbuffer *ringbuffer_create(int key, unsigned int size, unsigned int count);
BASALT_API int ringbuffer_destroy(ringbuffer *rb);
BASALT_API int ringbuffer_get_empty_buffer(ringbuffer *rb, unsigned int count,
                                           ringbuffer_empty_buffer *out);
BASALT_API void ringbuffer_push_unit(ringbuffer *rb, const ringbuffer_empty_buffer *buf);
BASALT_API int ringbuffer_register_push_cb(ringbuffer *rb, ringbuffer_cb cb, void *arg);
BASALT_API int ringbuffer_unregister_push_cb(ringbuffer *rb, ringbuffer_cb cb);
BASALT_API int ringbuffer_register_latest_cb(ringbuffer *rb, ringbuffer_cb cb, void *arg);
BASALT_API int ringbuffer_unregister_latest_cb(ringbuffer *rb, ringbuffer_cb cb);

/* Consumer side. */
BASALT_API int ringbuffer_attach(int key, ringbuffer_reader *out);
BASALT_API int ringbuffer_detach(ringbuffer_reader *reader);
BASALT_API int ringbuffer_get_latest_unit(ringbuffer_reader *reader, ringbuffer_unit *out);
BASALT_API int ringbuffer_get_next_unit(ringbuffer_reader *reader, ringbuffer_unit *out);
BASALT_API int ringbuffer_get_current_unit(ringbuffer_reader *reader, ringbuffer_unit *out);
BASALT_API int ringbuffer_put_unit(ringbuffer_reader *reader, const ringbuffer_unit *unit);

/* -------------------------------------------------------- PCM resampling */
/*
 * Mono signed 16-bit PCM in machine byte order, converted in place by a
 * factor of two. Sizes are in bytes. Halving averages sample pairs (no
 * filter): whole pairs only, a trailing incomplete pair is dropped, and the
 * result is the number of bytes produced. Doubling needs room for twice the
 * input and runs two cascades of all-pass sections (Q14 fixed point) whose
 * state carries over between blocks of one stream. Doubling refuses a block
 * whose doubled size does not fit an int.
 */
typedef struct upsample_state {
    int32_t s[8]; /* s[0..3]: odd outputs, s[4..7]: even outputs; Q14 */
} upsample_state;

BASALT_API int audio_pcm_half_downsample(int16_t *buf, int bytes);
BASALT_API int audio_pcm_double_upsample_init(void *state, int size);
BASALT_API int audio_pcm_double_upsample(int16_t *buf, int bytes, upsample_state *state);

/* ----------------------------------------------------------- charsets */

/* --------------------------------------------- byte, hex and checksums */

/* ------------------------------------------ arming schedule and regions */

/* --------------------------- commands, system time and file cache */

#ifdef __cplusplus
}
#endif

#endif /* BASALT_H */
