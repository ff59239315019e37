// Handshake cost of each TLS policy and key exchange, this library against
// OpenSSL on the same certificates, on memory pipes so that only TLS work is
// measured. The peer that decides the key exchange is an OpenSSL context set
// to one configuration; the side under test is either this library (through
// the facade, the policy named) or OpenSSL set as that policy sets itself:
//   client/<config>/tether   our client   -> OpenSSL server <config>
//   client/<config>/openssl  OpenSSL client -> OpenSSL server <config>
//   server/<config>/tether   OpenSSL client <config> -> our server
//   server/<config>/openssl  OpenSSL client <config> -> OpenSSL server
// Configurations: the default policy (TLS 1.2, static RSA, AES-256-CBC)
// and the modern one with TLS 1.3 over X25519 or P-256 and TLS 1.2 ECDHE
// with RSA and ECDSA certificates. Figures are reported, never asserted.
//
// Run: build/default/bench/bench_tls_policy
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tether.h"
#include "tls_support.h"

namespace {

struct Config {
    const char *name;
    int policy;         // our side's policy
    bool tls13;         // else TLS 1.2 only
    const char *suites; // TLS 1.2 suites of the deciding peer
    const char *groups; // groups of the deciding peer
    bool ecdsa;         // server certificate with a P-256 key
};

const Config kConfigs[] = {
    {"default_rsa_aes256cbc", TETHER_TLS_POLICY_SPEC, false, "AES256-SHA256", "X25519:P-256", false},
    {"tls13_x25519_rsa", TETHER_TLS_POLICY_MODERN, true, "", "X25519", false},
    {"tls13_p256_rsa", TETHER_TLS_POLICY_MODERN, true, "", "P-256", false},
    {"tls13_x25519_ecdsa", TETHER_TLS_POLICY_MODERN, true, "", "X25519", true},
    {"tls12_ecdhe_rsa_aes128gcm", TETHER_TLS_POLICY_MODERN, false, "ECDHE-RSA-AES128-GCM-SHA256", "X25519", false},
    {"tls12_ecdhe_ecdsa_chacha", TETHER_TLS_POLICY_MODERN, false, "ECDHE-ECDSA-CHACHA20-POLY1305", "P-256", true},
};

// The two directions between one client and one server.
struct Pipe {
    std::string data;
    int read(char *buf, int sz) {
        if (data.empty())
            return -2;  // want read, in the facade's numbering
        size_t n = data.size() < static_cast<size_t>(sz) ? data.size() : static_cast<size_t>(sz);
        data.copy(buf, n);
        data.erase(0, n);
        return static_cast<int>(n);
    }
};
struct Wire {
    Pipe to_server, to_client;
};

// ---- OpenSSL on a Pipe through a BIO of its own
int bio_write(BIO *b, const char *buf, int n) {
    static_cast<Pipe *>(BIO_get_data(b))->data.append(buf, static_cast<size_t>(n));
    return n;
}
int bio_read(BIO *b, char *buf, int n) {
    BIO_clear_retry_flags(b);
    int got = static_cast<Pipe *>(BIO_get_data(b))->read(buf, n);
    if (got < 0) {
        BIO_set_retry_read(b);
        return -1;
    }
    return got;
}
long bio_ctrl(BIO *, int cmd, long, void *) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
int bio_create(BIO *b) {
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD *pipe_method() {
    static BIO_METHOD *m = [] {
        BIO_METHOD *bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pipe");
        BIO_meth_set_write(bm, bio_write);
        BIO_meth_set_read(bm, bio_read);
        BIO_meth_set_ctrl(bm, bio_ctrl);
        BIO_meth_set_create(bm, bio_create);
        return bm;
    }();
    return m;
}

SSL *openssl_session(SSL_CTX *ctx, Pipe *in, Pipe *out) {
    SSL *s = SSL_new(ctx);
    BIO *r = BIO_new(pipe_method()), *w = BIO_new(pipe_method());
    BIO_set_data(r, in);
    BIO_set_data(w, out);
    SSL_set_bio(s, r, w);
    return s;
}

// A server's certificate and key, or a client's CA and peer verification.
SSL_CTX *with_certificates(SSL_CTX *ctx, const Config &c, bool server) {
    const tls_test::Certs &k = tls_test::certs();
    if (server) {
        SSL_CTX_use_certificate_file(ctx, (c.ecdsa ? k.ec_server_pem : k.server_pem).c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, (c.ecdsa ? k.ec_server_key : k.server_key).c_str(), SSL_FILETYPE_PEM);
    } else {
        SSL_CTX_load_verify_locations(ctx, (c.ecdsa ? k.ec_ca_pem : k.ca_pem).c_str(), nullptr);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    return ctx;
}

// The deciding peer's context for a configuration (server or client side).
SSL_CTX *deciding_ctx(const Config &c, bool server) {
    SSL_CTX *ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    SSL_CTX_set_security_level(ctx, 0);
    int version = c.tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
    if (!c.tls13)
        SSL_CTX_set_cipher_list(ctx, c.suites);
    SSL_CTX_set1_groups_list(ctx, c.groups);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    return with_certificates(ctx, c, server);
}

// OpenSSL set as our policy sets itself, for the side under test.
SSL_CTX *policy_ctx(const Config &c, bool server) {
    SSL_CTX *ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    if (c.policy == TETHER_TLS_POLICY_SPEC) {
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(ctx, server ? "AES256-SHA256" : "AES256-SHA256:AES128-SHA");
        SSL_CTX_set_options(ctx, SSL_OP_NO_EXTENDED_MASTER_SECRET | SSL_OP_NO_ENCRYPT_THEN_MAC);
    } else {
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                     "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                     "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
        SSL_CTX_set1_groups_list(ctx, "X25519:P-256");
        if (server)
            SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    }
    return with_certificates(ctx, c, server);
}

// ---- this library on a Pipe
int f_recv(SSLSession *, char *b, int n, void *p) { return static_cast<Pipe *>(p)->read(b, n); }
int f_send(SSLSession *, char *b, int n, void *p) {
    static_cast<Pipe *>(p)->data.append(b, static_cast<size_t>(n));
    return n;
}

SSLCtx *tether_ctx(const Config &c, bool server) {
    const tls_test::Certs &k = tls_test::certs();
    SSLCtx *ctx = server ? tls_test::server_ctx(c.ecdsa ? k.ec_server_pem : k.server_pem,
                                                c.ecdsa ? k.ec_server_key : k.server_key)
                         : tls_test::client_ctx(c.ecdsa ? k.ec_ca_pem : k.ca_pem);
    if (!ctx || tether_set_tls_policy(ctx, c.policy) != 0) {
        SSLCtxFree(ctx);
        return nullptr;
    }
    CyaSSL_SetIORecv(ctx, f_recv);
    CyaSSL_SetIOSend(ctx, f_send);
    return ctx;
}

SSLSession *tether_session(SSLCtx *ctx, Pipe *in, Pipe *out) {
    SSLSession *s = SSLNew(ctx);
    CyaSSL_SetIOReadCtx(s, in);
    CyaSSL_SetIOWriteCtx(s, out);
    return s;
}

// One step of either kind of session: 1 when its handshake is done.
struct Side {
    SSL *o = nullptr;
    SSLSession *t = nullptr;
    bool server = false;
    int step() {
        if (o)
            return SSL_do_handshake(o) == 1 ? 1 : 0;
        return (server ? SSLAccept(t) : SSLConnect(t)) == 1 ? 1 : 0;
    }
    ~Side() {
        SSL_free(o);
        SSLFree(t);
    }
};

bool handshake(Side &client, Side &server) {
    int a = 0, b = 0;
    for (int i = 0; i < 30 && (a != 1 || b != 1); ++i) {
        if (a != 1)
            a = client.step();
        if (b != 1)
            b = server.step();
    }
    return a == 1 && b == 1;
}

void run(benchmark::State &state, const Config &c, bool test_server, bool ours) {
    SSL_CTX *deciding = deciding_ctx(c, !test_server);
    SSL_CTX *peer_ctx = ours ? nullptr : policy_ctx(c, test_server);
    SSLCtx *our_ctx = ours ? tether_ctx(c, test_server) : nullptr;
    if (!deciding || (ours ? !our_ctx : !peer_ctx)) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        Wire w;
        Side client, server;
        server.server = true;
        Side &tested = test_server ? server : client;
        Side &other = test_server ? client : server;
        Pipe *t_in = test_server ? &w.to_server : &w.to_client, *t_out = test_server ? &w.to_client : &w.to_server;
        other.o = openssl_session(deciding, t_out, t_in);
        if (test_server)
            SSL_set_connect_state(other.o);
        else
            SSL_set_accept_state(other.o);
        if (ours) {
            tested.t = tether_session(our_ctx, t_in, t_out);
        } else {
            tested.o = openssl_session(peer_ctx, t_in, t_out);
            if (test_server)
                SSL_set_accept_state(tested.o);
            else
                SSL_set_connect_state(tested.o);
        }
        if (!handshake(client, server)) {
            state.SkipWithError("handshake failed");
            break;
        }
    }
    state.counters["handshakes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    SSL_CTX_free(deciding);
    SSL_CTX_free(peer_ctx);
    SSLCtxFree(our_ctx);
}

void register_all() {
    for (const Config &c : kConfigs)
        for (bool test_server : {false, true})
            for (bool ours : {true, false}) {
                std::string name = std::string(test_server ? "server/" : "client/") + c.name +
                                   (ours ? "/tether" : "/openssl");
                benchmark::RegisterBenchmark(name.c_str(), [&c, test_server, ours](benchmark::State &s) {
                    run(s, c, test_server, ours);
                })->UseRealTime();
            }
}

}  // namespace

int main(int argc, char **argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
