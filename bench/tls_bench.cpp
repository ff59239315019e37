// Facade against wolfSSL direct, on memory pipes so that only TLS work is
// measured: full handshakes (TLS 1.2, TLS_RSA_WITH_AES_256_CBC_SHA256,
// 2048-bit RSA, peer verification on the client) and bulk transfer in 16 KB
// writes. Memory: heap in use for one client connection (context with its CA
// plus a session after the handshake), from mallinfo2.
//
// Run: build/default/bench/bench_tls
#include <malloc.h>

#include <atomic>

#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

// The engine and the facade both declare EmbedReceive/EmbedSend.
#define EmbedReceive wolfssl_EmbedReceive
// The renaming lasts only while the wolfSSL headers are read. It has to be undone before tether.h,
// or the facade's own declarations would be renamed too.
#define EmbedSend wolfssl_EmbedSend
#include <wolfssl/options.h>
#include <wolfssl/ssl.h>
#undef EmbedReceive
#undef EmbedSend

#include "tether.h"
#include "tls_support.h"

namespace {

// Also the largest plaintext a single TLS record can carry, so one write fits in one record.
constexpr int kChunk = 16384;

// A byte queue for one direction, used from one thread. Bytes before head are already consumed.
struct Pipe {
    std::vector<char> data;
    size_t head = 0;
    int read(char *buf, int sz) {
        size_t avail = data.size() - head;
        if (avail == 0)
            return -2;  // want read, in both numberings
        size_t n = avail < static_cast<size_t>(sz) ? avail : static_cast<size_t>(sz);
        memcpy(buf, data.data() + head, n);
        head += n;
        // Space is reclaimed only once everything is read. With 100 bytes queued, a read of 60
        // moves head to 60; the next returns 40 and resets both. clear() keeps the capacity, so
        // later writes seldom allocate.
        if (head == data.size()) {
            data.clear();
            head = 0;
        }
        return static_cast<int>(n);
    }
    // Accepts everything at once, so a sender never has to wait for its reader.
    int write(const char *buf, int sz) {
        data.insert(data.end(), buf, buf + sz);
        return sz;
    }
};

// Steps both sides until both are done; true when both returned 1.
template <class S>
bool step_both(S *c, S *s, int (*connect)(S *), int (*accept)(S *)) {
    // A side that has returned 1 is not called again. Any other result counts as not finished yet,
    // so a real error ends the loop through the limit of 20 rounds. The client goes first, which
    // gives the server a hello to read.
    int a = 0, b = 0;
    for (int i = 0; i < 20 && (a != 1 || b != 1); ++i) {
        if (a != 1)
            a = connect(c);
        if (b != 1)
            b = accept(s);
    }
    return a == 1 && b == 1;
}

// ---- facade
int f_recv(SSLSession *, char *b, int n, void *p) { return static_cast<Pipe *>(p)->read(b, n); }
int f_send(SSLSession *, char *b, int n, void *p) { return static_cast<Pipe *>(p)->write(b, n); }

struct FacadeWorld {
    SSLCtx *cctx, *sctx;
    FacadeWorld() {
        cctx = tls_test::client_ctx(tls_test::certs().ca_pem);
        sctx = tls_test::server_ctx(tls_test::certs().server_pem, tls_test::certs().server_key);
        for (SSLCtx *c : {cctx, sctx}) {
            CyaSSL_SetIORecv(c, f_recv);
            CyaSSL_SetIOSend(c, f_send);
        }
    }
    // A shallow copy: both objects hold the same contexts and both destructors free them. Whoever
    // copies must clear the copy's pointers before it goes out of scope, as facade_connection
    // does.
    FacadeWorld(const FacadeWorld &) = default;
    ~FacadeWorld() {
        SSLCtxFree(cctx);
        SSLCtxFree(sctx);
    }
};

// The sessions keep the addresses of up and down, so a connection must stay where it was built and
// not be copied. up carries client to server, down the reverse. The destructor body frees the
// sessions while the pipes still exist.
struct FacadeConn {
    Pipe up, down;
    SSLSession *c, *s;
    FacadeConn(FacadeWorld &w) : c(SSLNew(w.cctx)), s(SSLNew(w.sctx)) {
        CyaSSL_SetIOReadCtx(c, &down);
        CyaSSL_SetIOWriteCtx(c, &up);
        CyaSSL_SetIOReadCtx(s, &up);
        CyaSSL_SetIOWriteCtx(s, &down);
    }
    bool handshake() { return step_both(c, s, SSLConnect, SSLAccept); }
    ~FacadeConn() {
        SSLFree(c);
        SSLFree(s);
    }
};

// ---- wolfSSL direct, configured as the facade configures the default
// policy (a TLS 1.2 method: one of TLS 1.3 would add key shares)
int w_recv(WOLFSSL *, char *b, int n, void *p) { return static_cast<Pipe *>(p)->read(b, n); }
int w_send(WOLFSSL *, char *b, int n, void *p) { return static_cast<Pipe *>(p)->write(b, n); }

struct DirectWorld {
    WOLFSSL_CTX *cctx, *sctx;
    DirectWorld() {
        // Has to come before any other wolfSSL call here.
        wolfSSL_Init();
        cctx = wolfSSL_CTX_new(wolfTLSv1_2_client_method());
        // The client offers two suites, but the server below accepts only the first, so that one
        // is negotiated.
        wolfSSL_CTX_set_cipher_list(cctx, "AES256-SHA256:AES128-SHA");
        // Turning these two extensions off at the client is enough, since a server may only answer
        // extensions the client has offered.
        wolfSSL_CTX_DisableExtendedMasterSecret(cctx);
        wolfSSL_CTX_AllowEncryptThenMac(cctx, 0);
        wolfSSL_CTX_set_verify(cctx, WOLFSSL_VERIFY_PEER, nullptr);
        wolfSSL_CTX_load_verify_locations(cctx, tls_test::certs().ca_pem.c_str(), nullptr);
        sctx = wolfSSL_CTX_new(wolfTLSv1_2_server_method());
        wolfSSL_CTX_set_cipher_list(sctx, "AES256-SHA256");
        wolfSSL_CTX_use_certificate_file(sctx, tls_test::certs().server_pem.c_str(), WOLFSSL_FILETYPE_PEM);
        wolfSSL_CTX_use_PrivateKey_file(sctx, tls_test::certs().server_key.c_str(), WOLFSSL_FILETYPE_PEM);
        // wolfSSL_new copies the callbacks from the context, so they must be set before the first
        // session is made.
        for (WOLFSSL_CTX *c : {cctx, sctx}) {
            wolfSSL_CTX_SetIORecv(c, w_recv);
            wolfSSL_CTX_SetIOSend(c, w_send);
        }
    }
    ~DirectWorld() {
        wolfSSL_CTX_free(cctx);
        wolfSSL_CTX_free(sctx);
    }
};

struct DirectConn {
    Pipe up, down;
    WOLFSSL *c, *s;
    DirectConn(DirectWorld &w) : c(wolfSSL_new(w.cctx)), s(wolfSSL_new(w.sctx)) {
        wolfSSL_SetIOReadCtx(c, &down);
        wolfSSL_SetIOWriteCtx(c, &up);
        wolfSSL_SetIOReadCtx(s, &up);
        wolfSSL_SetIOWriteCtx(s, &down);
    }
    bool handshake() { return step_both(c, s, wolfSSL_connect, wolfSSL_accept); }
    ~DirectConn() {
        wolfSSL_free(c);
        // Null once direct_connection has freed the server session early.
        if (s)
            wolfSSL_free(s);
    }
};

template <class World, class Conn>
void handshakes(benchmark::State &state) {
    // Contexts and certificates are loaded once, outside the loop; creating and freeing the two
    // sessions is part of each measured handshake.
    World w;
    for (auto _ : state) {
        Conn conn(w);
        if (!conn.handshake())
            state.SkipWithError("handshake failed");
    }
    state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}

// These four give both libraries one signature, so bulk can take them as template arguments. Data
// is written by the client and read by the server.
int facade_write(FacadeConn &c, const char *d, int n) { return SSLWrite(c.c, d, n); }
int facade_read(FacadeConn &c, char *d, int n) { return SSLRead(c.s, d, n); }
int direct_write(DirectConn &c, const char *d, int n) { return wolfSSL_write(c.c, d, n); }
int direct_read(DirectConn &c, char *d, int n) { return wolfSSL_read(c.s, d, n); }

template <class World, class Conn, int (*Write)(Conn &, const char *, int), int (*Read)(Conn &, char *, int)>
void bulk(benchmark::State &state) {
    World w;
    Conn conn(w);
    if (!conn.handshake()) {
        state.SkipWithError("handshake failed");
        return;
    }
    std::string out(kChunk, 'v');
    std::vector<char> in(kChunk);
    for (auto _ : state) {
        // The pipe holds the whole encrypted chunk, so one thread can finish the write before it
        // starts to read.
        if (Write(conn, out.data(), kChunk) != kChunk)
            state.SkipWithError("write failed");
        int got = 0;
        // A read may return less than a chunk. Reading on until all of it has arrived also keeps
        // data from piling up in the pipe between iterations.
        while (got < kChunk) {
            int n = Read(conn, in.data(), kChunk);
            if (n <= 0) {
                state.SkipWithError("read failed");
                break;
            }
            got += n;
        }
    }
    // Counts plaintext only; record headers, padding and MACs are left out.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
}

// Live heap bytes of the whole process, counted by the allocator wrappers
// at the end of this file.
std::atomic<long long> g_live_bytes{0};
// The counter is constant-initialised, so allocations made before main can already be added to it.
size_t heap_in_use() { return static_cast<size_t>(g_live_bytes.load()); }

struct Span {
    size_t ctx, session;
};

// One client connection through the facade: context with its CA, then a
// session taken through a handshake (the server session is freed before the
// count).
Span facade_connection(FacadeWorld &w) {
    // The figures are differences between readings of a process-wide counter, so nothing else may
    // allocate or free in between.
    size_t before = heap_in_use();
    SSLCtx *ctx = tls_test::client_ctx(tls_test::certs().ca_pem);
    CyaSSL_SetIORecv(ctx, f_recv);
    CyaSSL_SetIOSend(ctx, f_send);
    size_t after_ctx = heap_in_use();
    {
        FacadeWorld one = w;  // shares the server context
        one.cctx = ctx;
        FacadeConn conn(one);
        conn.handshake();
        // Leaves only the client's memory in the count. The pointer is then cleared so that the
        // destructor does not free the session again.
        SSLFree(conn.s);
        conn.s = nullptr;
        // Drained pipes still hold their capacity, which would otherwise be counted as session
        // memory.
        conn.up.data.shrink_to_fit();
        conn.down.data.shrink_to_fit();
        Span r{after_ctx - before, heap_in_use() - after_ctx};
        // The server context still belongs to w and ctx is freed by hand below, so the copy must
        // give up both before its destructor runs.
        one.cctx = one.sctx = nullptr;
        SSLCtxFree(ctx);
        return r;
    }
}

Span direct_connection(DirectWorld &w) {
    size_t before = heap_in_use();
    WOLFSSL_CTX *ctx = wolfSSL_CTX_new(wolfTLSv1_2_client_method());
    wolfSSL_CTX_set_cipher_list(ctx, "AES256-SHA256:AES128-SHA");
    wolfSSL_CTX_DisableExtendedMasterSecret(ctx);
    wolfSSL_CTX_AllowEncryptThenMac(ctx, 0);
    wolfSSL_CTX_set_verify(ctx, WOLFSSL_VERIFY_PEER, nullptr);
    wolfSSL_CTX_load_verify_locations(ctx, tls_test::certs().ca_pem.c_str(), nullptr);
    wolfSSL_CTX_SetIORecv(ctx, w_recv);
    wolfSSL_CTX_SetIOSend(ctx, w_send);
    size_t after_ctx = heap_in_use();
    Span r;
    {
        // The DirectConn constructor reads the context from w, so ctx is swapped in just for that
        // and the original put back for w to free.
        WOLFSSL_CTX *saved = w.cctx;
        w.cctx = ctx;
        DirectConn conn(w);
        w.cctx = saved;
        conn.handshake();
        wolfSSL_free(conn.s);
        conn.s = nullptr;
        conn.up.data.shrink_to_fit();
        conn.down.data.shrink_to_fit();
        // Read inside the block, while the client session is still alive.
        r = Span{after_ctx - before, heap_in_use() - after_ctx};
    }
    wolfSSL_CTX_free(ctx);
    return r;
}

void connection_memory(benchmark::State &state) {
    // Both worlds exist before the first reading, so their contexts and wolfSSL's global set-up
    // stay out of the figures.
    FacadeWorld w;
    DirectWorld d;
    for (auto _ : state) {
        Span f = facade_connection(w);
        Span x = direct_connection(d);
        state.counters["facade_ctx_B"] = static_cast<double>(f.ctx);
        state.counters["facade_session_B"] = static_cast<double>(f.session);
        state.counters["wolfssl_ctx_B"] = static_cast<double>(x.ctx);
        state.counters["wolfssl_session_B"] = static_cast<double>(x.session);
    }
}

}  // namespace

BENCHMARK(handshakes<FacadeWorld, FacadeConn>)->Name("handshake/facade")->UseRealTime();
BENCHMARK(handshakes<DirectWorld, DirectConn>)->Name("handshake/wolfssl")->UseRealTime();
BENCHMARK(bulk<FacadeWorld, FacadeConn, facade_write, facade_read>)->Name("bulk16k/facade");
BENCHMARK(bulk<DirectWorld, DirectConn, direct_write, direct_read>)->Name("bulk16k/wolfssl");
// The result is a size and not a time, so one iteration is enough.
BENCHMARK(connection_memory)->Name("memory/client_connection")->Iterations(1);

BENCHMARK_MAIN();

// Allocator wrappers: every allocation of the process (the libraries' too)
// goes through these, so live bytes are exact.
extern "C" {
// glibc's own entry points. The wrappers need them, as calling malloc from here would recurse.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);

// Counts the usable size, not the requested one, so that free can subtract the same amount: on
// 64-bit glibc a request for 100 bytes adds 104 and later removes 104.
void *malloc(size_t n) {
    void *p = __libc_malloc(n);
    if (p)
        g_live_bytes += static_cast<long long>(malloc_usable_size(p));
    return p;
}
void *calloc(size_t n, size_t m) {
    void *p = __libc_calloc(n, m);
    if (p)
        g_live_bytes += static_cast<long long>(malloc_usable_size(p));
    return p;
}
void *realloc(void *old, size_t n) {
    // Measured first, because the old block may be gone after the call.
    long long was = old ? static_cast<long long>(malloc_usable_size(old)) : 0;
    void *p = __libc_realloc(old, n);
    // A failed realloc leaves the old block in place, so its bytes stay counted. With n of 0 a
    // null result means the block was freed, so they are removed.
    if (p || n == 0)
        g_live_bytes -= was;
    if (p)
        g_live_bytes += static_cast<long long>(malloc_usable_size(p));
    return p;
}
void free(void *p) {
    // The size has to be read before the block is released.
    if (p)
        g_live_bytes -= static_cast<long long>(malloc_usable_size(p));
    __libc_free(p);
}
}
