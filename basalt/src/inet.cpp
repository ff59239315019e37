// The event loop: one select() per pass over every socket watcher, then the
// timers that are due.
//
// Invariants:
//  - The registries are touched only with `lock` held. The loop thread holds
//    it while walking and while running callbacks and hooks, and drops it only
//    around select() and usleep().
//  - Deletion marks a record dead (null callback; fd -1 for watchers); only the
//    loop unlinks and frees: a watcher on its next walk, a timer at the end
//    of the next timer pass (the one running the deleting callback, if any),
//    so a callback may delete anything. A dead record keeps its id (a second
//    delete finds it) until then.
//  - Watchers sit in a list, newest first, walked once per select; new ones
//    go to the front, behind any walk in progress. Ids (both kinds) and live
//    watchers' descriptors are found through tables, not walks.
//  - Timers sit in a min-heap by due time. A pass reads the clock once, takes
//    every timer due by then out of the heap and serves them newest
//    registration first (the order a newest-first list walk gives); timers
//    added meanwhile wait for the next pass. The next wait is the heap's top.
//  - Periodic expiries stay on the grid set at registration: a late timer is
//    called once per missed period and its next expiry is the next grid point.
//  - The calls a late timer owes are made back to back only while they do not
//    run into its next expiry; the rest is carried to the following passes,
//    so a callback that outlasts its period cannot keep the loop (and its
//    lock) to itself. No owed call is dropped.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>

#include "basalt.h"
#include "inet_tables.h"
#include "lock_guard.h"

namespace {

constexpr int kTriggerAddrLen = 110;  // the wake-up address length sent and bound
constexpr uint64_t kMinWaitUs = 1000;
constexpr uint64_t kMaxWaitUs = 1000000;
constexpr size_t kDebugBuf = 500;

struct inet_timer {
    list_head link;  // in g_dead_timers once deleted
    int32_t id;
    int32_t mode;
    uint64_t interval_ms;
    uint64_t expires_us;
    uint64_t owed;  // calls for grid points already passed, not yet made
    inet_timer_cb callback;
    void *arg;
    uint64_t seq;        // registration order, newer is larger
    int32_t heap_index;  // in g_heap, -1 while out of it
    // Due at once while it owes calls, else at its next expiry.
    uint64_t heap_key() const { return owed ? 0 : expires_us; }
};

struct inet_socket {
    list_head link;
    int32_t id;
    int32_t fd;
    inet_socket_cb callback;
    inet_prepare_cb prepare;
    inet_after_select_cb after_select;
    bool want_write;  // also in the write set: the owner waits for room to send
};

static_assert(sizeof(inet_timer) <= 96, "timer record stays within two cache lines");
static_assert(sizeof(inet_socket) <= 64, "watcher record stays within one cache line");

list_head g_sockets;
list_head g_dead_timers;
basalt::IdTable<inet_timer> g_timer_ids;
basalt::IdTable<inet_socket> g_socket_ids;
basalt::TimerHeap<inet_timer> g_heap;
// The timers taken out of the heap by one pass; as large as the heap.
inet_timer **g_due;
size_t g_due_cap;
size_t g_timer_count;  // records not yet freed, live or dead
uint64_t g_next_seq;
// The live watcher of each descriptor (the loop watches only these).
inet_socket *g_watch_of[FD_SETSIZE];
std::atomic<int> g_initialised{0};
pthread_mutex_t g_lock;
pthread_mutexattr_t g_lock_attr;
int timer_triger_fd = -1;
char g_trigger_path[32];
// True while the loop walks its lists under `lock`: only the loop thread can
// then hold the lock, so a timer added meanwhile comes from one of its
// callbacks and needs no wake-up datagram; the loop's next wait, taken from
// the heap at the end of the pass, counts it.
bool g_in_pass;
// The thread in inet_start_loop, published once before its first pass.
pthread_t g_loop_thread;
std::atomic<bool> g_loop_running{false};

inline inet_timer *timer_of(list_head *l) { return reinterpret_cast<inet_timer *>(l); }
inline inet_socket *socket_of(list_head *l) { return reinterpret_cast<inet_socket *>(l); }

bool ready() { return g_initialised.load(std::memory_order_acquire) != 0; }

// Ids: random() xor the record's address, top bit cleared, unique among the
// records of its kind. The record is not yet in the table, so it never
// collides with itself.
template <typename Rec>
int32_t draw_id(const void *record, const basalt::IdTable<Rec> &table) {
    for (;;) {
        uint32_t v = static_cast<uint32_t>(random()) ^
                     static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record));
        int32_t id = static_cast<int32_t>(v & 0x7fffffffu);
        if (!table.find(id))
            return id;
    }
}

void fill_trigger_addr(struct sockaddr_un *sa) {
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    strncpy(sa->sun_path, g_trigger_path, sizeof sa->sun_path - 1);
}

void send_wakeup() {
    if (timer_triger_fd < 0)
        return;
    struct sockaddr_un sa;
    fill_trigger_addr(&sa);
    // A full buffer means a wake-up is already pending: the failure is harmless.
    (void)sendto(timer_triger_fd, " ", 1, 0, reinterpret_cast<struct sockaddr *>(&sa),
                 kTriggerAddrLen);
}

// A leftover file from an earlier process with our pid would make bind fail;
// remove it, but only when it is a socket: never delete a file someone made.
void unlink_stale_trigger() {
    struct stat st;
    if (lstat(g_trigger_path, &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(g_trigger_path);
}

// The path is ours once bound: remove it when the process exits normally, so
// that short-lived processes do not leave a socket file each in /tmp. A
// forked child inherits the handler but not the path.
pid_t g_trigger_owner;
void remove_trigger_path() {
    if (getpid() == g_trigger_owner)
        unlink(g_trigger_path);
}

int open_trigger_socket() {
    snprintf(g_trigger_path, sizeof g_trigger_path, "/tmp/inet_triger_%d",
             static_cast<int>(getpid()));
    timer_triger_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const char *failed = nullptr;
    if (timer_triger_fd < 0) {
        failed = "create sock failed!";
    } else {
        int flags = fcntl(timer_triger_fd, F_GETFL);
        if (flags < 0 || fcntl(timer_triger_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
            failed = "udp set nonblock socket failed!";
        } else {
            struct sockaddr_un sa;
            fill_trigger_addr(&sa);
            unlink_stale_trigger();
            if (bind(timer_triger_fd, reinterpret_cast<struct sockaddr *>(&sa),
                     kTriggerAddrLen) < 0)
                failed = "udp set bind socket failed!";
        }
    }
    if (!failed) {
        g_trigger_owner = getpid();
        atexit(remove_trigger_path);
        return 0;
    }
    basalt_log(BASALT_LOG_ERR, "%s\n", failed);
    if (timer_triger_fd >= 0)
        close(timer_triger_fd);
    timer_triger_fd = -1;
    basalt_log(BASALT_LOG_ERR, "init timer_triger_fd error.\n");
    return -1;
}

// Marks a watcher dead; the next walk frees it.
void kill_socket(inet_socket *rec) {
    if (rec->fd >= 0 && rec->fd < FD_SETSIZE && g_watch_of[rec->fd] == rec)
        g_watch_of[rec->fd] = nullptr;
    rec->fd = -1;
    rec->callback = nullptr;
}

// Frees a dead watcher; returns true when rec was dead.
bool reap_socket(inet_socket *rec) {
    if (rec->callback)
        return false;
    g_socket_ids.remove(rec);
    list_del(&rec->link);
    free(rec);
    return true;
}

int build_read_set(fd_set *rfds, fd_set *wfds) {
    int max_fd = -1;
    basalt::ScopedLock guard(&g_lock);
    list_head *p, *n;
    for (p = g_sockets.next, n = p->next; p != &g_sockets; p = n, n = p->next) {
        inet_socket *rec = socket_of(p);
        if (reap_socket(rec))
            continue;
        max_fd = sock_fd_add(rec->fd, max_fd, rfds);
        if (rec->want_write)
            max_fd = sock_fd_add(rec->fd, max_fd, wfds);
        if (rec->prepare)
            max_fd = rec->prepare(max_fd, rfds, wfds);
    }
    return max_fd;
}

// Marks the loop's walk for the duration of a scope (lock held).
class PassScope {
public:
    PassScope() { g_in_pass = true; }
    ~PassScope() { g_in_pass = false; }
    PassScope(const PassScope &) = delete;
    PassScope &operator=(const PassScope &) = delete;
};

void dispatch_sockets(fd_set *rfds, fd_set *wfds) {
    basalt::ScopedLock guard(&g_lock);
    PassScope pass;
    list_head *p, *n;
    for (p = g_sockets.next, n = p->next; p != &g_sockets; p = n, n = p->next) {
        inet_socket *rec = socket_of(p);
        if (reap_socket(rec))
            continue;
        int fd = rec->fd;
        bool fits = fd >= 0 && fd < FD_SETSIZE;
        if (fits && (FD_ISSET(fd, rfds) || FD_ISSET(fd, wfds)))
            rec->callback(fd);
        if (rec->after_select)
            rec->after_select(rfds);
    }
}

// A descriptor closed without deleting its watcher makes every select fail
// with EBADF, which would starve all the other watchers. Drop the watchers
// whose descriptor is no longer open; returns how many were dropped.
int drop_closed_watchers() {
    int dropped = 0;
    basalt::ScopedLock guard(&g_lock);
    for (list_head *p = g_sockets.next; p != &g_sockets; p = p->next) {
        inet_socket *rec = socket_of(p);
        if (!rec->callback || fcntl(rec->fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        basalt_log(BASALT_LOG_ERR,
                   "inet_start_loop():sock %d (id %d) is closed, watcher dropped.\n", rec->fd,
                   rec->id);
        kill_socket(rec);
        dropped++;
    }
    return dropped;
}

// Counts the calls a timer owes at `now` and moves a periodic one to its
// next grid point; false when it owes none.
bool settle_due(inet_timer *rec, uint64_t now) {
    if (now < rec->expires_us)
        return rec->owed > 0;
    if (rec->mode != INET_TIMER_PERIODIC) {
        rec->owed = 1;
        return true;
    }
    uint64_t period = rec->interval_ms * 1000;
    uint64_t late = now - rec->expires_us;
    rec->owed += late / period + 1;
    rec->expires_us = now + (period - late % period);
    return true;
}

// Makes the calls a due timer owes, but stops once they have run into its
// next expiry: the rest waits for the next pass. Before every call the
// callback is read again, so a deletion (by the callback itself, too) stops
// them.
void fire_timer(inet_timer *rec) {
    while (rec->owed > 0) {
        inet_timer_cb cb = rec->callback;
        if (!cb)
            break;
        rec->owed--;
        cb(rec->arg);
        if (rec->owed > 0 && static_cast<uint64_t>(ozmo_get_us()) >= rec->expires_us)
            return;
    }
    rec->owed = 0;
}

// Room in the heap and the due array for one more timer, so that a pass
// never needs memory to put a timer back.
bool reserve_timer_room() {
    size_t n = g_timer_count + 1;
    if (!g_heap.reserve(n))
        return false;
    if (n > g_due_cap) {
        size_t cap = g_due_cap ? g_due_cap * 2 : 16;
        while (cap < n)
            cap *= 2;
        inet_timer **fresh = static_cast<inet_timer **>(realloc(g_due, cap * sizeof *fresh));
        if (!fresh)
            return false;
        g_due = fresh;
        g_due_cap = cap;
    }
    return true;
}

void free_timer(inet_timer *rec) {
    g_timer_ids.remove(rec);
    g_timer_count--;
    free(rec);
}

void free_dead_timers() {
    while (!list_empty(&g_dead_timers)) {
        inet_timer *rec = timer_of(g_dead_timers.next);
        list_del(&rec->link);
        free_timer(rec);
    }
}

int newest_first(const void *a, const void *b) {
    uint64_t sa = (*static_cast<inet_timer *const *>(a))->seq;
    uint64_t sb = (*static_cast<inet_timer *const *>(b))->seq;
    return sa < sb ? 1 : sa > sb ? -1 : 0;
}

// Takes every timer due at `now` out of the heap, newest registration
// first; returns how many.
size_t take_due(uint64_t now) {
    size_t n = 0;
    while (g_heap.size() && g_heap.top()->heap_key() <= now)
        g_due[n++] = g_heap.pop();
    if (n > 1)
        qsort(g_due, n, sizeof *g_due, newest_first);
    return n;
}

// After its calls: a one-shot is freed (deleted meanwhile or not), a live
// periodic timer goes back into the heap, a deleted one waits for the next
// pass on the dead list.
void after_calls(inet_timer *rec) {
    if (rec->mode == INET_TIMER_ONESHOT) {
        if (!rec->callback)
            list_del(&rec->link);
        free_timer(rec);
    } else if (rec->callback) {
        g_heap.push(rec);
    }
}

uint64_t run_timers() {
    basalt::ScopedLock guard(&g_lock);
    PassScope pass;
    uint64_t now = static_cast<uint64_t>(ozmo_get_us());
    size_t due = take_due(now);
    for (size_t i = 0; i < due; ++i) {
        inet_timer *rec = g_due[i];
        // Deleted by an earlier callback of this pass: on the dead list.
        if (!rec->callback)
            continue;
        settle_due(rec, now);
        fire_timer(rec);
        after_calls(rec);
    }
    // Nothing refers to the timers deleted so far any more, whether by other
    // threads since the last pass or by this pass's callbacks.
    free_dead_timers();
    // The callbacks took time: the wait counts from now, not from the start.
    if (due)
        now = static_cast<uint64_t>(ozmo_get_us());
    uint64_t wait = kMaxWaitUs;
    if (inet_timer *first = g_heap.top())
        wait = first->heap_key() > now ? first->heap_key() - now : 0;
    if (wait > kMaxWaitUs)
        wait = kMaxWaitUs;
    return wait < kMinWaitUs ? kMinWaitUs : wait;
}

void drain_trigger() {
    char buf[32];
    (void)recv(timer_triger_fd, buf, sizeof buf, 0);
}

}  // namespace

extern "C" {

int inet_init(void) {
    if (ready()) {
        basalt_log(BASALT_LOG_INFO, "inetd has been initialized.\n");
        return 0;
    }
    INIT_LIST_HEAD(&g_sockets);
    INIT_LIST_HEAD(&g_dead_timers);
    pthread_mutexattr_init(&g_lock_attr);
    pthread_mutexattr_settype(&g_lock_attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&g_lock, &g_lock_attr);
    g_initialised.store(1, std::memory_order_release);
    if (timer_triger_fd > 0)
        return 0;
    return open_trigger_socket();
}

int inet_lock(void) {
    if (!ready())
        return -1;
    basalt::log_hold();
    if (pthread_mutex_lock(&g_lock) == 0)
        return 0;
    basalt::log_release();
    return -1;
}

int inet_unlock(void) {
    if (!ready() || pthread_mutex_unlock(&g_lock) != 0)
        return -1;
    basalt::log_release();
    return 0;
}

int inet_add_high_precision_timer(inet_timer_cb callback, void *arg, uint64_t interval_ms,
                                  int mode) {
    if (!callback || interval_ms == 0 ||
        (mode != INET_TIMER_PERIODIC && mode != INET_TIMER_ONESHOT) || !ready())
        return -1;
    basalt::ScopedLock guard(&g_lock);
    if (!reserve_timer_room())
        return -1;
    inet_timer *rec = static_cast<inet_timer *>(malloc(sizeof *rec));
    if (!rec)
        return -1;
    rec->interval_ms = interval_ms;
    rec->callback = callback;
    rec->mode = mode;
    rec->id = draw_id(rec, g_timer_ids);
    rec->arg = arg;
    rec->expires_us = static_cast<uint64_t>(ozmo_get_us()) + interval_ms * 1000;
    rec->owed = 0;
    rec->seq = g_next_seq++;
    rec->heap_index = -1;
    if (!g_timer_ids.insert(rec)) {
        free(rec);
        return -1;
    }
    g_timer_count++;
    g_heap.push(rec);
    if (!g_in_pass)
        send_wakeup();
    return rec->id;
}

int inet_add_timer(inet_timer_cb callback, void *arg, unsigned int interval_s, int mode) {
    return inet_add_high_precision_timer(callback, arg, static_cast<uint64_t>(interval_s) * 1000,
                                         mode);
}

int inet_del_timer(int id) {
    if (!ready())
        return -1;
    basalt::ScopedLock guard(&g_lock);
    inet_timer *rec = g_timer_ids.find(id);
    if (!rec)
        return -1;
    if (rec->callback) {
        rec->callback = nullptr;
        g_heap.remove(rec);
        list_add(&rec->link, &g_dead_timers);
    }
    return 0;
}

int inet_add_socket(int fd, inet_socket_cb callback, inet_prepare_cb prepare,
                    inet_after_select_cb after_select) {
    // FD_SET beyond FD_SETSIZE is undefined behaviour: such a descriptor can
    // never be watched, so refuse it instead of registering a dead watcher.
    if (fd < 0 || fd >= FD_SETSIZE || !callback || !ready())
        return -1;
    basalt::ScopedLock guard(&g_lock);
    if (g_watch_of[fd]) {
        basalt_log(BASALT_LOG_ERR, "inet_add_socket():sock %d add failed, duplicate.\n", fd);
        return -1;
    }
    inet_socket *rec = static_cast<inet_socket *>(malloc(sizeof *rec));
    if (!rec)
        return -1;
    rec->id = draw_id(rec, g_socket_ids);
    rec->fd = fd;
    rec->callback = callback;
    rec->prepare = prepare;
    rec->after_select = after_select;
    rec->want_write = false;
    if (!g_socket_ids.insert(rec)) {
        free(rec);
        return -1;
    }
    g_watch_of[fd] = rec;
    list_add(&rec->link, &g_sockets);
    return rec->id;
}

int inet_watch_writable(int id, int on) {
    if (!ready())
        return -1;
    basalt::ScopedLock guard(&g_lock);
    inet_socket *rec = g_socket_ids.find(id);
    if (!rec || !rec->callback)
        return -1;
    rec->want_write = on != 0;
    return 0;
}

int inet_on_loop_thread(void) {
    return g_loop_running.load(std::memory_order_acquire) &&
           pthread_equal(g_loop_thread, pthread_self());
}

int inet_del_socket(int id) {
    if (!ready())
        return -1;
    basalt::ScopedLock guard(&g_lock);
    inet_socket *rec = g_socket_ids.find(id);
    if (!rec)
        return -1;
    kill_socket(rec);
    return 0;
}

void inet_start_loop(void) {
    if (!ready())
        return;
    prctl(PR_SET_NAME, "inet_loop", 0, 0, 0);
    g_loop_thread = pthread_self();
    g_loop_running.store(true, std::memory_order_release);
    struct timeval tv = {0, static_cast<suseconds_t>(kMinWaitUs)};
    for (;;) {
        fd_set rfds, wfds;
        FD_ZERO(&rfds);
        FD_ZERO(&wfds);
        int max_fd = build_read_set(&rfds, &wfds);
        if (timer_triger_fd != -1)
            max_fd = sock_fd_add(timer_triger_fd, max_fd, &rfds);
        int count = -1;
        bool retry_at_once = false;
        if (max_fd >= 1) {
            count = select(max_fd + 1, &rfds, &wfds, nullptr, &tv);
            // With the stale watchers gone the next select can succeed: no
            // reason to sleep first.
            if (count < 0 && errno == EBADF)
                retry_at_once = drop_closed_watchers() > 0;
        }
        if (count > 0) {
            if (timer_triger_fd > 0 && FD_ISSET(timer_triger_fd, &rfds))
                drain_trigger();
            dispatch_sockets(&rfds, &wfds);
        }
        uint64_t wait = run_timers();
        tv.tv_sec = static_cast<time_t>(wait / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(wait % 1000000);
        if (count < 0 && !retry_at_once)
            usleep(static_cast<useconds_t>(wait));
    }
}

int inetd_debug(const char *func, int line, const char *fmt, ...) {
    if (!func || !fmt)
        return -1;
    char buf[kDebugBuf] = {};
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, kDebugBuf - 1, fmt, ap);
    va_end(ap);
    basalt_log(BASALT_LOG_DEBUG, "[%s()]:[%d]:%s", func, line, buf);
    return 0;
}

}  // extern "C"
