// The message box: one handler per process behind a small function set, and
// remote logging to the collector endpoint.
//
// The box is made once (msg_box_init, normally before other threads use it)
// and lives until the process ends. The debug threshold and keywords have a
// lock of their own, so any thread may log while another changes them.
#include <stdarg.h>
#include <string.h>
#include <time.h>

#include "dms_internal.h"

namespace {

constexpr int kMaxLevel = 2;
// Bounds one msg_recv_handler call, so a busy queue cannot keep the caller's event loop inside it.
constexpr int kRecvBurst = 20;
constexpr size_t kModuleMax = 31;
constexpr size_t kTextMax = 158;

// Constant-initialised: no construction at first use.
pthread_mutex_t g_init_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_filter_lock = PTHREAD_MUTEX_INITIALIZER;
// Starts at 2, so msg_debug drops levels 0 and 1 until msg_set_debug_level lowers it.
int g_debug_level = kMaxLevel;
// A slot whose first byte is zero is free; with every slot free, no text is filtered out.
char g_keywords[MSG_DEBUG_KEYWORDS][MSG_DEBUG_KEYWORD_LEN];

// Scoped hold on the threshold and keywords. The log hold is taken before the mutex and released
// after it, the same order msg_box_init uses for its own lock. That function already has the log
// hold when it creates a FilterLock, so the hold must nest. The mutex must not: never create a
// second FilterLock in a thread that still has one.
class FilterLock {
public:
    FilterLock() {
        basalt_log_hold();
        pthread_mutex_lock(&g_filter_lock);
    }
    ~FilterLock() {
        pthread_mutex_unlock(&g_filter_lock);
        basalt_log_release();
    }
    FilterLock(const FilterLock &) = delete;
    FilterLock &operator=(const FilterLock &) = delete;
};

// Reserved bus mids and the block kept from applications.
bool app_mid_allowed(uint32_t mid) {
    // Mids above DMS_MID_ROUTED_MAX pass too; they are the local ones, which msg_sendto treats
    // separately.
    return mid > DMS_MID_RESERVED_MAX && !(mid > MSG_BOX_APP_MID_MAX && mid <= DMS_MID_ROUTED_MAX);
}

void clear_keywords() { memset(g_keywords, 0, sizeof g_keywords); }

void make_record(dms_log_record *r, uint32_t level, const char *module, uint32_t code,
                 const char *fmt, va_list ap) {
    // The whole struct is sent, so stale stack bytes must not remain in it. The zeroes also
    // terminate module, since strncpy writes at most 31 characters and adds no terminator to a
    // longer name.
    memset(r, 0, sizeof *r);
    r->level = level;
    r->code = code;
    r->time = static_cast<uint32_t>(time(nullptr));
    strncpy(r->module, module, kModuleMax);
    vsnprintf(r->text, kTextMax + 1, fmt, ap);
}

// One matching keyword is enough, and the match is a case-sensitive substring search. With "net"
// and "disk" set, "disk full" passes and "cpu hot" does not.
bool passes_keywords(const char *text) {
    FilterLock lock;
    bool any = false;
    for (const char *kw : g_keywords) {
        if (!kw[0])
            continue;
        any = true;
        if (strstr(text, kw))
            return true;
    }
    return !any;
}

// Dereferences the box unchecked, so callers must test it first. Both ignore the result, so their
// 0 does not mean the record was delivered.
int send_record(uint32_t mid, const dms_log_record *r) {
    dms_handler *box = g_msg_box_handler;
    return dms_log_sendto(box, box->log_fd, mid, r, sizeof *r, DMS_LOG_COLLECTOR_ID);
}

}  // namespace

extern "C" {

DMS_API dms_handler *g_msg_box_handler = nullptr;

DMS_API int msg_box_init(uint32_t id) {
    basalt_log_hold();
    pthread_mutex_lock(&g_init_lock);
    int rc = 0;
    // A repeated call returns 0 and keeps the existing handler, ignoring the new id. After a
    // failed creation the pointer stays null, so a later call can try again.
    if (!g_msg_box_handler) {
        dms_handler *h = dms_create_handler(id);
        if (h) {
            {
                FilterLock lock;
                clear_keywords();
            }
            g_msg_box_handler = h;
        } else {
            rc = -1;
        }
    }
    pthread_mutex_unlock(&g_init_lock);
    basalt_log_release();
    return rc;
}

DMS_API int msg_attach_handler(uint32_t mid, dms_event_cb cb) {
    if (!g_msg_box_handler || !app_mid_allowed(mid))
        return -1;
    return dms_attach_event(g_msg_box_handler, mid, cb);
}

DMS_API int msg_detach_handler(uint32_t mid, dms_event_cb cb) {
    if (!g_msg_box_handler || !app_mid_allowed(mid))
        return -1;
    return dms_detach_event(g_msg_box_handler, mid, cb);
}

DMS_API int msg_send(uint32_t mid, const void *payload, uint32_t len) {
    if (!g_msg_box_handler || !app_mid_allowed(mid))
        return -1;
    return dms_send(g_msg_box_handler, mid, payload, len);
}

// Local mids exist only inside the box's own process.
DMS_API int msg_sendto(uint32_t mid, const void *payload, uint32_t len, uint32_t dst) {
    dms_handler *box = g_msg_box_handler;
    if (!box || !app_mid_allowed(mid))
        return -1;
    // Routed mids may go to any dst through fd; the higher, local mids use ls_fd and are refused
    // unless dst is the box's own id.
    if (mid <= DMS_MID_ROUTED_MAX)
        return dms_sendto(box, box->fd, mid, payload, len, dst);
    if (dst != box->id)
        return -1;
    return dms_sendto(box, box->ls_fd, mid, payload, len, dst);
}

DMS_API int msg_get_fd(void) { return g_msg_box_handler ? g_msg_box_handler->fd : -1; }

DMS_API int msg_recv_handler(int fd) {
    dms_handler *box = g_msg_box_handler;
    if (!box)
        return -1;
    if (fd != box->fd) {
        DMS_PRINT("msg_recv_handler: invalid fd.\n");
        return -1;
    }
    // Stops at the first nonzero result and passes it on. A return of 0 means all 20 receives
    // returned 0, so more messages may be waiting.
    for (int i = 0; i < kRecvBurst; ++i) {
        int rc = dms_receive(box);
        if (rc != 0)
            return rc;
    }
    return 0;
}

DMS_API int msg_debug(uint32_t level, const char *module, uint32_t code, const char *fmt, ...) {
    if (!g_msg_box_handler || !module || !fmt)
        return -1;
    {
        // Checking the level first spares suppressed messages the formatting. The block must end
        // before passes_keywords, which takes the same lock.
        FilterLock lock;
        if (level < static_cast<uint32_t>(g_debug_level))
            return 0;
    }
    dms_log_record r;
    va_list ap;
    va_start(ap, fmt);
    make_record(&r, level, module, code, fmt, ap);
    va_end(ap);
    // Keywords are matched against the formatted text, already cut to 158 characters, and not
    // against the module name. A filtered message still returns 0.
    if (!passes_keywords(r.text))
        return 0;
    send_record(DMS_MID_DEBUG_LOG, &r);
    return 0;
}

// Pushed records skip both the threshold and the keywords.
DMS_API int msg_push_log(uint32_t level, const char *module, uint32_t code, const char *fmt, ...) {
    if (!g_msg_box_handler) {
        DMS_PRINT("msgbox: do not init ready.\n");
        return -1;
    }
    if (!module || !fmt)
        return -1;
    dms_log_record r;
    va_list ap;
    va_start(ap, fmt);
    make_record(&r, level, module, code, fmt, ap);
    va_end(ap);
    send_record(DMS_MID_PUSH_LOG, &r);
    return 0;
}

// A higher level means fewer messages: 0 lets every level through, 2 drops 0 and 1.
DMS_API int msg_set_debug_level(int level) {
    if (!g_msg_box_handler || level < 0 || level > kMaxLevel)
        return -1;
    FilterLock lock;
    g_debug_level = level;
    return 0;
}

DMS_API int msg_add_debug_keywords(const char *text) {
    if (!g_msg_box_handler || !text || !text[0])
        return -1;
    FilterLock lock;
    // Takes the first free slot without looking for duplicates, so a repeated keyword uses up
    // another one; a full table gives -1.
    for (char *slot : g_keywords) {
        if (slot[0])
            continue;
        // A longer keyword is cut to fit and then matches on its leading part alone.
        strncpy(slot, text, MSG_DEBUG_KEYWORD_LEN - 1);
        slot[MSG_DEBUG_KEYWORD_LEN - 1] = 0;
        return 0;
    }
    return -1;
}

DMS_API int msg_reset_debug_keywords(void) {
    if (!g_msg_box_handler)
        return -1;
    FilterLock lock;
    clear_keywords();
    return 0;
}

}  // extern "C"
