// Records behind the facade's opaque handles, shared by the facade's sources.
//
// Invariants: a context lives while refs > 0 (its creator's reference plus
// one per session); the engine context and the method die with it. A
// session's engine object calls back into the session through the
// trampolines of tls.cpp, which run the session's own receive and send
// callbacks (the context's at SSLNew time).
#pragma once

#include <pthread.h>

#include <cstdint>

// The engine declares socket callbacks of its own under the names this
// library exports; they are renamed here (never called) so both can be seen.
#define EmbedReceive wolfssl_EmbedReceive
#define EmbedSend wolfssl_EmbedSend
#include <wolfssl/options.h>
#include <wolfssl/ssl.h>
#include <wolfssl/error-ssl.h>
#include <wolfssl/wolfcrypt/error-crypt.h>
#undef EmbedReceive
#undef EmbedSend

#include "tether.h"

struct SSLMethod {
    uint8_t major;
    uint8_t minor;
    uint8_t side;       // kSideClient or kSideServer
    uint8_t downgrade;  // a lower version chosen by the server is accepted
};

struct SSLCertManager {
    pthread_mutex_t lock;
    int skip_date;  // CA certificates are loaded without date checks
    int ca_count;
};

struct SSLCtx {
    WOLFSSL_CTX *engine;
    SSLMethod *method;
    SSLCertManager *cm;
    pthread_mutex_t lock;  // guards refs
    int refs;
    int verify_mode;
    SSLVerifyCallback verify_cb;
    int skip_date;
    SSLRecvCallback recv_cb;
    SSLSendCallback send_cb;
    int have_cert;
    int have_key;
    int policy;        // a TETHER_TLS_POLICY_ value
    int had_session;   // a session was made: the policy is fixed (under lock)
};

enum class HelloState : uint8_t { Pending, Accepted, Rejected };

struct SSLSession {
    WOLFSSL *engine;
    SSLCtx *ctx;
    int rfd;
    int wfd;
    void *read_ctx;
    void *write_ctx;
    int read_flags;
    int write_flags;
    int nonblock;
    int server;
    SSLRecvCallback recv_cb;
    SSLSendCallback send_cb;
    int handshake_done;
    int error;  // last engine code, in this library's numbering
    int close_notify_sent;
    char *domain;
    // Server side: the client's first bytes, kept until the ClientHello has
    // been inspected (then freed).
    uint8_t *hello;
    uint16_t hello_len;
    HelloState hello_state;
    int hello_error;
    // Server side: the record version of the client's first bytes, and
    // whether the engine has sent anything yet (an unanswered refusal gets
    // its alert from tls.cpp).
    uint16_t peer_record_version;
    uint8_t engine_sent;
    // The last writing call (handshake step, write, shutdown) left output in
    // the engine that the socket did not take.
    int output_pending;
};

namespace tether {

constexpr uint8_t kSideClient = 0;
constexpr uint8_t kSideServer = 1;

// The one place where the linked engine's numbering becomes this library's.
int engine_code(int wolf_code);

// A server context from a key file and a certificate file as sslCtxInit
// makes it. With `who` set, a failure is logged under that function's name
// with its reason (a file unreadable or too large for its buffer, a key that
// is not RSA, a load the engine refused); null `who` stays silent.
SSLCtx *server_ctx_from_files(const char *key_file, const char *cert_file, const char *who);

// What a PEM private key holds, told from its header (and, for PKCS#8, its
// algorithm) without loading it.
enum class KeyKind { kRsa, kOther, kUnknown };
KeyKind key_kind(const unsigned char *pem, long sz);

// Versions, suites, groups and hello extensions of policy (a
// TETHER_TLS_POLICY_ value) on c's engine context, which has no session
// yet; false when the engine refuses a setting (tls_policy.cpp).
bool apply_protocol_policy(SSLCtx *c, int policy);

// Takes a pthread mutex; false when it cannot be taken. The thread's log
// lines wait while it is held, so no log handler runs inside it.
inline bool lock(pthread_mutex_t *m) {
    basalt_log_hold();
    if (pthread_mutex_lock(m) == 0)
        return true;
    basalt_log_release();
    return false;
}
inline void unlock(pthread_mutex_t *m) {
    pthread_mutex_unlock(m);
    basalt_log_release();
}

}  // namespace tether
