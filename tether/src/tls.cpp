// TLS facade: methods, contexts, sessions, the default socket callbacks, the
// handshake steps and application data, over the wolfSSL engine.
//
// The engine never talks to a socket itself: its I/O callbacks are
// trampolines into the session's own callbacks (EmbedReceive/EmbedSend by
// default), so that the server can inspect a client's first flight before
// the engine sees it, and so that callers may join sessions through memory.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "tls_internal.h"
#include "tls_hello.h"

using tether::HelloStatus;
using tether::HelloVerdict;

static_assert(SSL_CBIO_ERR_GENERAL == WOLFSSL_CBIO_ERR_GENERAL, "callback codes");
static_assert(SSL_CBIO_ERR_WANT_READ == WOLFSSL_CBIO_ERR_WANT_READ, "callback codes");
static_assert(SSL_CBIO_ERR_WANT_WRITE == WOLFSSL_CBIO_ERR_WANT_WRITE, "callback codes");
static_assert(SSL_CBIO_ERR_CONN_RST == WOLFSSL_CBIO_ERR_CONN_RST, "callback codes");
static_assert(SSL_CBIO_ERR_ISR == WOLFSSL_CBIO_ERR_ISR, "callback codes");
static_assert(SSL_CBIO_ERR_CONN_CLOSE == WOLFSSL_CBIO_ERR_CONN_CLOSE, "callback codes");
static_assert(SSL_CBIO_ERR_TIMEOUT == WOLFSSL_CBIO_ERR_TIMEOUT, "callback codes");
static_assert(SSL_ERR_BAD_FILE == WOLFSSL_BAD_FILE, "load codes");
static_assert(SSL_ERR_BAD_FILETYPE == WOLFSSL_BAD_FILETYPE, "load codes");
static_assert(SSL_ERR_BAD_FUNC_ARG == BAD_FUNC_ARG, "conversion codes");
static_assert(SSL_ERR_CERT_NOT_YET_VALID == ASN_BEFORE_DATE_E, "certificate codes");
static_assert(SSL_ERR_CERT_EXPIRED == ASN_AFTER_DATE_E, "certificate codes");
static_assert(SSL_ERR_CERT_NO_SIGNER == ASN_NO_SIGNER_E, "certificate codes");
static_assert(SSL_ERR_ALERT_FATAL == FATAL_ERROR, "handshake codes");

namespace {

constexpr uint8_t kTlsMajor = 3;
constexpr uint8_t kTls12Minor = 3;
constexpr uint8_t kAlertContent = 21;
constexpr uint8_t kAlertFatal = 2;
constexpr uint8_t kAlertHandshakeFailure = 40;
constexpr uint8_t kAlertProtocolVersion = 70;
constexpr uint16_t kTls12Record = 0x0303;

pthread_mutex_t g_init_lock = PTHREAD_MUTEX_INITIALIZER;
int g_init_count;

bool engine_initialised() {
    if (!tether::lock(&g_init_lock))
        return false;
    bool done = g_init_count > 0;
    tether::unlock(&g_init_lock);
    return done;
}

SSLMethod *method_new(uint8_t side, uint8_t downgrade) {
    SSLMethod *m = static_cast<SSLMethod *>(calloc(1, sizeof(SSLMethod)));
    if (!m)
        return nullptr;
    m->major = kTlsMajor;
    m->minor = kTls12Minor;
    m->side = side;
    m->downgrade = downgrade;
    return m;
}

// The engine's error after a failed call, in this library's numbering.
int session_failure(SSLSession *s, int ret) {
    int e = wolfSSL_get_error(s->engine, ret);
    switch (e) {
    case WOLFSSL_ERROR_WANT_READ: e = WANT_READ; break;
    case WOLFSSL_ERROR_WANT_WRITE: e = WANT_WRITE; break;
    case WOLFSSL_ERROR_ZERO_RETURN: e = ZERO_RETURN; break;
    default: break;
    }
    s->error = tether::engine_code(e);
    return s->error;
}

void print_skipped_suite(uint8_t first, uint8_t second, void *) {
    basalt_log(BASALT_LOG_INFO, "the cipher is %x-%x\n", first, second);
}

// A plaintext fatal alert ahead of any engine output: the engine never saw
// the refused hello, so it has nothing to say itself.
void send_refusal_alert(SSLSession *s, const HelloVerdict &v) {
    char rec[7] = {static_cast<char>(kAlertContent), static_cast<char>(v.record_version >> 8),
                   static_cast<char>(v.record_version & 0xff), 0, 2,
                   static_cast<char>(kAlertFatal), static_cast<char>(v.alert)};
    s->send_cb(s, rec, sizeof rec, s->write_ctx);
}

// Server side: the bytes a client sent, before the engine reads them.
int inspect_client_hello(SSLSession *s, char *buf, int n) {
    if (!s->hello) {
        s->hello = static_cast<uint8_t *>(malloc(tether::kHelloStreamMax));
        if (!s->hello) {
            s->hello_state = HelloState::Rejected;
            s->hello_error = SSL_ERR_MEMORY;
            return WOLFSSL_CBIO_ERR_GENERAL;
        }
    }
    size_t room = tether::kHelloStreamMax - s->hello_len;
    size_t take = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
    memcpy(s->hello + s->hello_len, buf, take);
    s->hello_len = static_cast<uint16_t>(s->hello_len + take);
    HelloVerdict v;
    HelloStatus st = tether::hello_inspect(s->hello, s->hello_len, &v, print_skipped_suite, nullptr);
    if (st == HelloStatus::NeedMore)
        return n;
    free(s->hello);
    s->hello = nullptr;
    if (st == HelloStatus::Accept) {
        s->hello_state = HelloState::Accepted;
        return n;
    }
    s->hello_state = HelloState::Rejected;
    s->hello_error = v.code;
    send_refusal_alert(s, v);
    return WOLFSSL_CBIO_ERR_GENERAL;
}

int engine_recv(WOLFSSL *, char *buf, int sz, void *arg) {
    SSLSession *s = static_cast<SSLSession *>(arg);
    int n = s->recv_cb(s, buf, sz, s->read_ctx);
    if (n >= 3 && s->server && !s->peer_record_version)
        s->peer_record_version = static_cast<uint16_t>(static_cast<uint8_t>(buf[1]) << 8 |
                                                       static_cast<uint8_t>(buf[2]));
    if (n > 0 && s->server && s->hello_state == HelloState::Pending)
        return inspect_client_hello(s, buf, n);
    return n;
}

int engine_send(WOLFSSL *, char *buf, int sz, void *arg) {
    SSLSession *s = static_cast<SSLSession *>(arg);
    s->engine_sent = 1;
    return s->send_cb(s, buf, sz, s->write_ctx);
}

// The engine turns a ClientHello without a shared version or suite away
// silently, leaving the client waiting: a server that has sent nothing yet
// tells it why, as the default policy's inspection does.
void refuse_unanswered_hello(SSLSession *s) {
    if (s->engine_sent || (s->error != SSL_ERR_MATCH_SUITE && s->error != SSL_ERR_VERSION))
        return;
    HelloVerdict v;
    v.code = s->error;
    v.alert = s->error == SSL_ERR_VERSION ? kAlertProtocolVersion : kAlertHandshakeFailure;
    v.record_version = s->peer_record_version ? s->peer_record_version : kTls12Record;
    s->engine_sent = 1;
    send_refusal_alert(s, v);
}

// Certificate checks: the skip-date switch turns date errors, and only
// those, into success; every other finding stands.
int engine_verify(int preverify, WOLFSSL_X509_STORE_CTX *store) {
    SSLSession *s = static_cast<SSLSession *>(store ? store->userCtx : nullptr);
    if (!s)
        return preverify;
    if (!preverify && s->ctx->skip_date &&
        (store->error == ASN_AFTER_DATE_E || store->error == ASN_BEFORE_DATE_E))
        preverify = 1;
    if (s->ctx->verify_cb)
        return s->ctx->verify_cb(preverify, store);
    return preverify;
}

int engine_verify_mode(int mode) {
    if (!(mode & (SSL_VERIFY_PEER_MODE | SSL_VERIFY_FAIL_NO_PEER_CERT)))
        return WOLFSSL_VERIFY_NONE;
    int m = WOLFSSL_VERIFY_PEER;
    if (mode & SSL_VERIFY_FAIL_NO_PEER_CERT)
        m |= WOLFSSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    return m;
}

// The default protocol policy, the engine callbacks and the verify mode on
// a fresh engine context.
bool apply_policy(SSLCtx *c) {
    WOLFSSL_CTX *e = c->engine;
    if (!tether::apply_protocol_policy(c, TETHER_TLS_POLICY_SPEC))
        return false;
    wolfSSL_CTX_SetIORecv(e, engine_recv);
    wolfSSL_CTX_SetIOSend(e, engine_send);
    wolfSSL_CTX_set_verify(e, engine_verify_mode(c->verify_mode), engine_verify);
    // One send per flight, the same records: written one message at a time,
    // a TCP peer's delayed acknowledgement holds the small messages after
    // the first (Nagle) for tens of milliseconds per flight.
    return wolfSSL_CTX_set_group_messages(e) == WOLFSSL_SUCCESS;
}

void ctx_destroy(SSLCtx *c) {
    if (c->engine)
        wolfSSL_CTX_free(c->engine);
    SSLCertManagerFree(c->cm);
    free(c->method);
    pthread_mutex_destroy(&c->lock);
    free(c);
}

// The engine's object for a session, calling back into the session.
bool attach_engine(SSLSession *s) {
    s->engine = wolfSSL_new(s->ctx->engine);
    if (!s->engine)
        return false;
    wolfSSL_SetIOReadCtx(s->engine, s);
    wolfSSL_SetIOWriteCtx(s->engine, s);
    wolfSSL_SetCertCbCtx(s->engine, s);
    return true;
}

bool ctx_ref(SSLCtx *c, int delta, int *after) {
    if (!tether::lock(&c->lock))
        return false;
    c->refs += delta;
    if (delta > 0)
        c->had_session = 1;
    *after = c->refs;
    tether::unlock(&c->lock);
    return true;
}

}  // namespace

namespace tether {

int engine_code(int e) {
    struct Pair {
        int engine;
        int ours;
    };
    static constexpr Pair kCodes[] = {
        {MEMORY_ERROR, SSL_ERR_MEMORY},         {MEMORY_E, SSL_ERR_MEMORY},
        {NO_PRIVATE_KEY, SSL_ERR_NO_PRIVATE_KEY}, {DOMAIN_NAME_MISMATCH, SSL_ERR_DOMAIN_MISMATCH},
        {WANT_READ, SSL_ERR_WANT_READ},         {VERSION_ERROR, SSL_ERR_VERSION},
        {WANT_WRITE, SSL_ERR_WANT_WRITE},       {BUFFER_ERROR, SSL_ERR_BUFFER},
        {ZERO_RETURN, SSL_ERR_ZERO_RETURN},     {BAD_MUTEX_E, SSL_ERR_BAD_MUTEX},
        {ASN_NO_PEM_HEADER, SSL_ERR_NO_PEM_HEADER}, {UNSUPPORTED_SUITE, SSL_ERR_UNSUPPORTED_SUITE},
        {MATCH_SUITE_ERROR, SSL_ERR_MATCH_SUITE}, {FATAL_ERROR, SSL_ERR_ALERT_FATAL},
    };
    for (const Pair &p : kCodes)
        if (p.engine == e)
            return p.ours;
    // An engine code that happens to equal one of ours with another meaning
    // (the engine's crypto range overlaps it) must not pass for it.
    for (const Pair &p : kCodes)
        if (p.ours == e)
            return WOLFSSL_FATAL_ERROR;
    return e;
}

}  // namespace tether

extern "C" {

TETHER_API int SSLInit(void) {
    if (!tether::lock(&g_init_lock))
        return SSL_ERR_BAD_MUTEX;
    int ret = 1;
    if (g_init_count == 0 && wolfSSL_Init() != WOLFSSL_SUCCESS)
        ret = SSL_ERR_BAD_MUTEX;
    else
        ++g_init_count;
    tether::unlock(&g_init_lock);
    return ret;
}

TETHER_API SSLMethod *SSLClientMethod(void) { return method_new(tether::kSideClient, 1); }

TETHER_API SSLMethod *SSLv23ServerMethod(void) { return method_new(tether::kSideServer, 0); }

TETHER_API SSLCtx *SSLCtxNew(SSLMethod *method) {
    if (!method)
        return nullptr;
    if (!engine_initialised() && SSLInit() != 1) {
        free(method);
        return nullptr;
    }
    SSLCtx *c = static_cast<SSLCtx *>(calloc(1, sizeof(SSLCtx)));
    if (!c) {
        free(method);
        return nullptr;
    }
    if (pthread_mutex_init(&c->lock, nullptr) != 0) {
        free(c);
        free(method);
        return nullptr;
    }
    c->method = method;
    c->refs = 1;
    c->recv_cb = EmbedReceive;
    c->send_cb = EmbedSend;
    c->verify_mode = method->side == tether::kSideClient ? SSL_VERIFY_PEER_MODE : SSL_VERIFY_NONE_MODE;
    // Methods up to TLS 1.3: the policy sets the versions (tls_policy.cpp).
    WOLFSSL_METHOD *m = method->side == tether::kSideClient ? wolfSSLv23_client_method()
                                                            : wolfSSLv23_server_method();
    c->cm = SSLCertManagerNew();
    if (m)
        c->engine = wolfSSL_CTX_new(m);
    if (!c->cm || !c->engine || !apply_policy(c)) {
        ctx_destroy(c);
        return nullptr;
    }
    return c;
}

TETHER_API int tether_set_tls_policy(SSLCtx *ctx, int policy) {
    if (!ctx || (policy != TETHER_TLS_POLICY_SPEC && policy != TETHER_TLS_POLICY_MODERN))
        return -1;
    if (!tether::lock(&ctx->lock))
        return -1;
    int ret = -1;
    if (!ctx->had_session) {
        if (tether::apply_protocol_policy(ctx, policy)) {
            ctx->policy = policy;
            ret = 0;
        } else {
            // Half a policy must not stay: back to the one in force.
            tether::apply_protocol_policy(ctx, ctx->policy);
        }
    }
    tether::unlock(&ctx->lock);
    return ret;
}

TETHER_API void SSLCtxFree(SSLCtx *ctx) {
    int left;
    if (ctx && ctx_ref(ctx, -1, &left) && left == 0)
        ctx_destroy(ctx);
}

TETHER_API SSLSession *SSLNew(SSLCtx *ctx) {
    if (!ctx)
        return nullptr;
    SSLSession *s = static_cast<SSLSession *>(calloc(1, sizeof(SSLSession)));
    if (!s)
        return nullptr;
    s->ctx = ctx;
    s->server = ctx->method->side == tether::kSideServer;
    // The engine refuses a server object without certificate and key; such a
    // session gets its engine object once they are there (SSLAccept).
    bool defer = s->server && !(ctx->have_cert && ctx->have_key);
    // The reference comes first: from then on the policy is fixed, before
    // the engine object copies it.
    int refs;
    if (!ctx_ref(ctx, 1, &refs)) {
        free(s);
        return nullptr;
    }
    if (!defer && !attach_engine(s)) {
        ctx_ref(ctx, -1, &refs);
        free(s);
        return nullptr;
    }
    s->rfd = s->wfd = -1;
    s->read_ctx = &s->rfd;
    s->write_ctx = &s->wfd;
    s->recv_cb = ctx->recv_cb;
    s->send_cb = ctx->send_cb;
    // Only the default server policy is decided before the engine reads.
    s->hello_state = ctx->policy == TETHER_TLS_POLICY_SPEC ? HelloState::Pending : HelloState::Accepted;
    return s;
}

TETHER_API void SSLFree(SSLSession *ssl) {
    if (!ssl)
        return;
    if (ssl->engine)
        wolfSSL_free(ssl->engine);
    free(ssl->domain);
    free(ssl->hello);
    SSLCtxFree(ssl->ctx);
    free(ssl);
}

TETHER_API int SSLSetFd(SSLSession *ssl, int fd) {
    if (!ssl)
        return -1;
    ssl->rfd = ssl->wfd = fd;
    ssl->read_ctx = &ssl->rfd;
    ssl->write_ctx = &ssl->wfd;
    return 1;
}

TETHER_API int SSLGetFd(const SSLSession *ssl) { return ssl ? ssl->rfd : -1; }

TETHER_API void SSLSetUsingNonblock(SSLSession *ssl, int nonblock) {
    if (ssl)
        ssl->nonblock = nonblock != 0;
}

TETHER_API int SSLGetUsingNonblock(const SSLSession *ssl) { return ssl ? ssl->nonblock : 0; }

// Both methods are stream methods; a datagram method does not exist here.
TETHER_API int SSLDtls(const SSLSession *) { return 0; }

TETHER_API int SSLGetError(const SSLSession *ssl, int ret) {
    if (ret > 0 || !ssl)
        return SSL_ERROR_NONE_CODE;
    switch (ssl->error) {
    case SSL_ERR_WANT_READ: return SSL_ERROR_WANT_READ_CODE;
    case SSL_ERR_WANT_WRITE: return SSL_ERROR_WANT_WRITE_CODE;
    case SSL_ERR_ZERO_RETURN: return SSL_ERROR_ZERO_RET_CODE;
    default: return ssl->error;
    }
}

TETHER_API int SSLGetLastError(const SSLSession *ssl) { return ssl ? ssl->error : 0; }

TETHER_API int SSLWrite(SSLSession *ssl, const void *data, int sz) {
    errno = 0;
    if (!ssl || !ssl->engine || !data || sz < 0)
        return -1;
    if (sz == 0)
        return 0;
    int ret = wolfSSL_write(ssl->engine, data, sz);
    ssl->output_pending = 0;
    if (ret > 0)
        return ret;
    ssl->output_pending = session_failure(ssl, ret) == SSL_ERR_WANT_WRITE;
    return ssl->output_pending ? 0 : -1;
}

TETHER_API int SSLRead(SSLSession *ssl, void *buf, int sz) {
    errno = 0;
    if (!ssl || !ssl->engine || !buf || sz <= 0)
        return -1;
    int ret = wolfSSL_read(ssl->engine, buf, sz < SSL_READ_MAX ? sz : SSL_READ_MAX);
    if (ret > 0)
        return ret;
    switch (session_failure(ssl, ret)) {
    case SSL_ERR_WANT_READ:
    case SSL_ERR_ZERO_RETURN:
    case SOCKET_PEER_CLOSED_E:
        return 0;
    default:
        return -1;
    }
}

TETHER_API int SSLPending(const SSLSession *ssl) {
    return ssl && ssl->engine ? wolfSSL_pending(const_cast<WOLFSSL *>(ssl->engine)) : 0;
}

TETHER_API int SSLShutdown(SSLSession *ssl) {
    if (!ssl)
        return -1;
    // A session that never had an engine object has nothing to close.
    bool closed = !ssl->engine || ssl->error == SSL_ERR_ZERO_RETURN ||
                  (wolfSSL_get_shutdown(ssl->engine) & WOLFSSL_RECEIVED_SHUTDOWN);
    if (!closed && !ssl->close_notify_sent) {
        // The engine would put the alert over the part of a record still
        // waiting in its buffer, then send past that buffer's end: while the
        // socket has not taken what is there, no alert goes behind it.
        if (ssl->output_pending) {
            ssl->error = SSL_ERR_WANT_WRITE;
            return -1;
        }
        int ret = wolfSSL_shutdown(ssl->engine);
        if (ret == WOLFSSL_FATAL_ERROR) {
            ssl->output_pending = session_failure(ssl, ret) == SSL_ERR_WANT_WRITE;
            return -1;
        }
        ssl->close_notify_sent = 1;
    }
    ssl->error = SSL_ERROR_CLOSED_CODE;
    return 1;
}

TETHER_API int SSLConnect(SSLSession *ssl) {
    if (!ssl || ssl->server)
        return -1;
    int ret = wolfSSL_connect(ssl->engine);
    ssl->output_pending = 0;
    if (ret == WOLFSSL_SUCCESS) {
        ssl->handshake_done = 1;
        return 1;
    }
    ssl->output_pending = session_failure(ssl, ret) == SSL_ERR_WANT_WRITE;
    return -1;
}

TETHER_API int SSLAccept(SSLSession *ssl) {
    errno = 0;
    if (!ssl || !ssl->server)
        return -1;
    if (!ssl->ctx->have_cert || !ssl->ctx->have_key) {
        ssl->error = SSL_ERR_NO_PRIVATE_KEY;
        return -1;
    }
    if (!ssl->engine) {
        if (!attach_engine(ssl)) {
            ssl->error = SSL_ERR_MEMORY;
            return -1;
        }
        if (ssl->domain)
            wolfSSL_check_domain_name(ssl->engine, ssl->domain);
    }
    int ret = wolfSSL_accept(ssl->engine);
    ssl->output_pending = 0;
    if (ret == WOLFSSL_SUCCESS) {
        ssl->handshake_done = 1;
        return 1;
    }
    ssl->output_pending = session_failure(ssl, ret) == SSL_ERR_WANT_WRITE;
    // A refused ClientHello stopped the engine; report why.
    if (ssl->hello_state == HelloState::Rejected)
        ssl->error = ssl->hello_error;
    else if (ssl->ctx->policy != TETHER_TLS_POLICY_SPEC)
        refuse_unanswered_hello(ssl);
    return -1;
}

TETHER_API int SSLNegotiate(SSLSession *ssl) {
    if (!ssl)
        return -1;
    return ssl->server ? SSLAccept(ssl) : SSLConnect(ssl);
}

TETHER_API SSLCtx *SSLCtxSetVerify(SSLCtx *ctx, int mode, SSLVerifyCallback cb) {
    if (!ctx)
        return nullptr;
    ctx->verify_mode = mode;
    ctx->verify_cb = cb;
    wolfSSL_CTX_set_verify(ctx->engine, engine_verify_mode(mode), engine_verify);
    return ctx;
}

TETHER_API SSLCtx *SSLSkipCertDateCheck(SSLCtx *ctx) {
    if (!ctx)
        return nullptr;
    ctx->skip_date = 1;
    if (tether::lock(&ctx->cm->lock)) {
        ctx->cm->skip_date = 1;
        tether::unlock(&ctx->cm->lock);
    }
    return ctx;
}

TETHER_API int SSLCheckDomainName(SSLSession *ssl, const char *name) {
    if (!ssl || !name)
        return 0;
    char *copy = strdup(name);
    if (!copy || (ssl->engine && wolfSSL_check_domain_name(ssl->engine, name) != WOLFSSL_SUCCESS)) {
        free(copy);
        ssl->error = SSL_ERR_MEMORY;
        return 0;
    }
    free(ssl->domain);
    ssl->domain = copy;
    return 1;
}

TETHER_API void CyaSSL_SetIORecv(SSLCtx *ctx, SSLRecvCallback cb) {
    if (ctx)
        ctx->recv_cb = cb ? cb : EmbedReceive;
}

TETHER_API void CyaSSL_SetIOSend(SSLCtx *ctx, SSLSendCallback cb) {
    if (ctx)
        ctx->send_cb = cb ? cb : EmbedSend;
}

TETHER_API void CyaSSL_SetIOReadCtx(SSLSession *ssl, void *rctx) {
    if (ssl)
        ssl->read_ctx = rctx;
}

TETHER_API void CyaSSL_SetIOWriteCtx(SSLSession *ssl, void *wctx) {
    if (ssl)
        ssl->write_ctx = wctx;
}

TETHER_API void CyaSSL_SetIOReadFlags(SSLSession *ssl, int flags) {
    if (ssl)
        ssl->read_flags = flags;
}

TETHER_API void CyaSSL_SetIOWriteFlags(SSLSession *ssl, int flags) {
    if (ssl)
        ssl->write_flags = flags;
}

TETHER_API int EmbedReceive(SSLSession *ssl, char *buf, int sz, void *ctx) {
    int fd = *static_cast<int *>(ctx);
    ssize_t n = recv(fd, buf, static_cast<size_t>(sz), ssl->read_flags);
    if (n > 0)
        return static_cast<int>(n);
    if (n == 0)
        return SSL_CBIO_ERR_CONN_CLOSE;
    switch (errno) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return SSLDtls(ssl) && !ssl->nonblock ? SSL_CBIO_ERR_TIMEOUT : SSL_CBIO_ERR_WANT_READ;
    case ECONNREFUSED: return SSL_CBIO_ERR_WANT_READ;
    case ECONNRESET: return SSL_CBIO_ERR_CONN_RST;
    case EINTR: return SSL_CBIO_ERR_ISR;
    case ECONNABORTED: return SSL_CBIO_ERR_CONN_CLOSE;
    default: return SSL_CBIO_ERR_GENERAL;
    }
}

TETHER_API int EmbedSend(SSLSession *ssl, char *buf, int sz, void *ctx) {
    int fd = *static_cast<int *>(ctx);
    // A peer that went away must give EPIPE here, not kill the process.
    ssize_t n = send(fd, buf, static_cast<size_t>(sz), ssl->write_flags | MSG_NOSIGNAL);
    if (n >= 0)
        return static_cast<int>(n);
    switch (errno) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return SSL_CBIO_ERR_WANT_WRITE;
    case ECONNRESET: return SSL_CBIO_ERR_CONN_RST;
    case EINTR: return SSL_CBIO_ERR_ISR;
    case EPIPE: return SSL_CBIO_ERR_CONN_CLOSE;
    default: return SSL_CBIO_ERR_GENERAL;
    }
}

TETHER_API void CyaSSL_ERR_free_strings(void) {}

}  // extern "C"
