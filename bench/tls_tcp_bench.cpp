// TLS handshakes over TCP loopback, from connect to a finished client
// handshake, with the same RSA-2048 certificate and key on both sides and the
// same suite, beside OpenSSL's own pair on the same loopback:
//   tcp/<policy>/tether      a client session (sslClientInit, SSLConnect on a
//                            blocking socket, the CA checked) -> tls_server_new
//                            on the event loop
//   tcp/<policy>/openssl     libssl's client set as that policy's client ->
//                            openssl s_server with that policy's server settings
//   tcp/<policy>/tether_client  our client session -> s_server
//   tcp/<policy>/tether_server  libssl's client -> tls_server_new
//   manager/<policy>/tether  tcp_connection_start -> on_connected
//                            ("SSL_CERT_NO_CHECK_SERVER") -> the same
//                            s_server, less the 100 ms supervision tick that
//                            the connection waits for before its ClientHello
//                            (the loop thread would otherwise do the work of
//                            both sides, tls_server_new being on it too)
//   manager/<policy>/whole   the same path, its whole wait
//   manager/<policy>/openssl the OpenSSL pair without certificate checks
// Policies: default (TLS 1.2, TLS_RSA_WITH_AES_256_CBC_SHA256) and modern (TLS
// 1.3, TLS_AES_128_GCM_SHA256 over X25519). Runs in a private network
// namespace; figures are reported, never asserted.
//
// Run: build/default/bench/bench_tls_tcp
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include "basalt.h"
#include "netns.h"
#include "tether.h"
#include "tls_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTickMs = 100;          // the manager's supervision period
constexpr int kWaitMs = 10000;        // bound on one connection in the bench
constexpr int kManagerConnections = 10;  // per repetition: each waits for a tick
constexpr const char kName[] = "camera.test";  // in the test certificates
// On lo of the private namespace; a loopback literal (127/8) would be sent to
// the resolver's servers as a name instead.
constexpr const char kAddr[] = "10.20.0.1";

struct Policy {
    const char *name;
    int policy;
    std::vector<std::string> s_server_flags;  // the same server settings
};

const Policy kPolicies[] = {
    {"default", TETHER_TLS_POLICY_SPEC, {"-tls1_2", "-cipher", "AES256-SHA256"}},
    {"modern", TETHER_TLS_POLICY_MODERN,
     {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256", "-groups", "X25519"}},
};

// ---- servers, one of each kind per policy, for the whole run

sockaddr_in server_addr(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, kAddr, &a.sin_addr);
    return a;
}

int listen_loopback(uint16_t *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = server_addr(0);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// A finished server handshake: nothing more to do with it.
void drop_ready(SSLSession *ssl, int sock, void *) {
    SSLFree(ssl);
    close(sock);
}

struct Servers {
    uint16_t ours = 0, theirs = 0;  // ports
    tls_server *srv = nullptr;
    tls_test::Child s_server;
};
Servers g_servers[2];

// Ours on the loop (before the loop thread runs, so that the policy is set
// first); OpenSSL's as a child process on a port that was just free.
bool start_servers() {
    const tls_test::Certs &k = tls_test::certs();
    for (int i = 0; i < 2; ++i) {
        Servers &s = g_servers[i];
        int fd = listen_loopback(&s.ours);
        s.srv = fd < 0 ? nullptr
                       : tls_server_new(fd, k.server_key.c_str(), k.server_pem.c_str(),
                                        TLS_SERVER_HANDSHAKE_MS, 0, drop_ready, nullptr);
        if (!s.srv || tls_server_set_tls_policy(s.srv, kPolicies[i].policy) != 0)
            return false;
        int probe = listen_loopback(&s.theirs);
        if (probe < 0)
            return false;
        close(probe);
        std::string cmd = std::string("exec openssl s_server -quiet -accept ") + kAddr + ":" + std::to_string(s.theirs) +
                          " -cert " + k.server_pem + " -key " + k.server_key + " -num_tickets 0";
        for (const std::string &f : kPolicies[i].s_server_flags)
            cmd += " " + f;
        // Its stdin stays open (a closed one ends it); its output is not read.
        if (!s.s_server.start({"sh", "-c", cmd + " >/dev/null 2>&1"}))
            return false;
    }
    auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
    for (Servers &s : g_servers)
        while (!tls_test::listening(s.theirs))
            if (Clock::now() > end)
                return false;
            else
                usleep(10 * 1000);
    return true;
}

int connect_to(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = server_addr(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// ---- clients

// OpenSSL's client set as our policy's client sets itself.
SSL_CTX *openssl_client(const Policy &p, bool verify) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    if (p.policy == TETHER_TLS_POLICY_SPEC) {
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(ctx, "AES256-SHA256:AES128-SHA");
        SSL_CTX_set_options(ctx, SSL_OP_NO_EXTENDED_MASTER_SECRET | SSL_OP_NO_ENCRYPT_THEN_MAC);
    } else {
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set1_groups_list(ctx, "X25519:P-256");
    }
    if (verify) {
        SSL_CTX_load_verify_locations(ctx, tls_test::certs().ca_pem.c_str(), nullptr);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    return ctx;
}

bool openssl_handshake(SSL_CTX *ctx, uint16_t port, bool verify) {
    int fd = connect_to(port);
    SSL *s = fd < 0 ? nullptr : SSL_new(ctx);
    bool ok = false;
    if (s) {
        SSL_set_fd(s, fd);
        if (verify)
            SSL_set1_host(s, kName);
        ok = SSL_connect(s) == 1;
        SSL_free(s);
    }
    if (fd >= 0)
        close(fd);
    return ok;
}

// Our client session on a blocking socket, as a program with a thread of its
// own for the connection would drive it.
bool tether_handshake(SSLCtx *ctx, uint16_t port) {
    int fd = connect_to(port);
    SSLSession *s = fd < 0 ? nullptr : sslClientInit(ctx, fd);
    bool ok = false;
    if (s && SSLCheckDomainName(s, kName) == 1) {
        int r;
        while ((r = SSLConnect(s)) != 1 &&
               (SSLGetLastError(s) == SSL_ERR_WANT_READ || SSLGetLastError(s) == SSL_ERR_WANT_WRITE)) {
        }
        ok = r == 1;
    }
    SSLFree(s);
    if (fd >= 0)
        close(fd);
    return ok;
}

// Our client session against a server port (ours or s_server).
void tcp_tether(benchmark::State &state, int i, bool to_s_server) {
    SSLCtx *ctx = sslClientCtxInit(tls_test::certs().ca_pem.c_str(), 1, 0);
    if (!ctx || tether_set_tls_policy(ctx, kPolicies[i].policy) != 0) {
        SSLCtxFree(ctx);
        state.SkipWithError("client context");
        return;
    }
    for (auto _ : state)
        if (!tether_handshake(ctx, to_s_server ? g_servers[i].theirs : g_servers[i].ours)) {
            state.SkipWithError("handshake failed");
            break;
        }
    SSLCtxFree(ctx);
    state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}

// libssl's client against a server port (s_server or ours).
void tcp_openssl(benchmark::State &state, int i, bool verify, bool to_s_server) {
    SSL_CTX *ctx = openssl_client(kPolicies[i], verify);
    for (auto _ : state)
        if (!openssl_handshake(ctx, to_s_server ? g_servers[i].theirs : g_servers[i].ours, verify)) {
            state.SkipWithError("handshake failed");
            break;
        }
    SSL_CTX_free(ctx);
    state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}

// ---- the connection manager

struct Outcome {
    std::mutex m;
    std::condition_variable cv;
    int connected = 0, failed = 0;
};

void note(tcp_connection *c, bool ok) {
    Outcome *o = static_cast<Outcome *>(c->user_data);
    std::lock_guard<std::mutex> g(o->m);
    (ok ? o->connected : o->failed)++;
    o->cv.notify_all();
}
void on_connected(tcp_connection *c) { note(c, true); }
void on_error(tcp_connection *c) { note(c, false); }

// Milliseconds from tcp_connection_start to on_connected, or -1.
double manager_connect(int i) {
    Outcome o;
    tcp_connection *c = tcp_connection_new(kAddr, g_servers[i].theirs, 1, "SSL_CERT_NO_CHECK_SERVER",
                                           on_connected, nullptr, on_error, &o);
    if (!c || tcp_connection_set_tls_policy(c, kPolicies[i].policy) != 0) {
        tcp_connection_free(c);
        return -1;
    }
    auto t0 = Clock::now();
    tcp_connection_start(c);
    bool done;
    {
        std::unique_lock<std::mutex> g(o.m);
        done = o.cv.wait_for(g, std::chrono::milliseconds(kWaitMs), [&] { return o.connected || o.failed; });
    }
    auto t1 = Clock::now();
    bool ok = done && o.connected;
    tcp_connection_free(c);
    return ok ? std::chrono::duration<double, std::milli>(t1 - t0).count() : -1;
}

// The whole wait, or what is left of it past the supervision tick.
void manager_tether(benchmark::State &state, int i, bool whole) {
    for (auto _ : state) {
        double ms = manager_connect(i);
        if (ms < 0) {
            state.SkipWithError("connection failed");
            break;
        }
        state.SetIterationTime((whole ? ms : ms - kTickMs) / 1000.0);
    }
}

int dns_none(uint32_t *a, uint32_t *b, uint32_t *c) {
    *a = *b = *c = 0;
    return 0;
}

void register_all() {
    for (int i = 0; i < 2; ++i) {
        std::string p = kPolicies[i].name;
        benchmark::RegisterBenchmark(("tcp/" + p + "/tether").c_str(), tcp_tether, i, false)->UseRealTime();
        benchmark::RegisterBenchmark(("tcp/" + p + "/openssl").c_str(), tcp_openssl, i, true, true)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("tcp/" + p + "/tether_client").c_str(), tcp_tether, i, true)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("tcp/" + p + "/tether_server").c_str(), tcp_openssl, i, true, false)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("manager/" + p + "/tether").c_str(), manager_tether, i, false)
            ->UseManualTime()
            ->Iterations(kManagerConnections);
        benchmark::RegisterBenchmark(("manager/" + p + "/whole").c_str(), manager_tether, i, true)
            ->UseManualTime()
            ->Iterations(kManagerConnections);
        benchmark::RegisterBenchmark(("manager/" + p + "/openssl").c_str(), tcp_openssl, i, false, true)
            ->UseRealTime();
    }
}

}  // namespace

int main(int argc, char **argv) {
    const char *addrs[] = {kAddr};
    if (!testsupport::enter_private_netns(addrs, 1)) {
        fprintf(stderr, "bench_tls_tcp: no private network namespace\n");
        return 2;
    }
    if (inet_init() != 0 || dns_list_init() != 0 || register_get_dns_server_handle(dns_none) != 0 ||
        tcp_connection_list_init() != 0 || !start_servers()) {
        fprintf(stderr, "bench_tls_tcp: set-up failed\n");
        return 2;
    }
    std::thread([] { inet_start_loop(); }).detach();
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (Servers &s : g_servers)
        tls_server_free(s.srv);
    return 0;
}
