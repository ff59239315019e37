// Every allocation of TLS set-up and of a handshake is made to fail in
// turn: contexts, certificate, key and CA loading, sessions, and both sides
// of a handshake over memory. Each failure must surface as a null object or
// an error result, leak nothing (the asan lane checks), and the same work
// must succeed once nothing fails.
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "alloc_fail.h"
#include "tether.h"

namespace {

std::string slurp(const std::string &name) {
    std::ifstream f(std::string(TLS_FUZZ_CERTS) + "/" + name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A one-way memory pipe with a fixed buffer: the harness allocates nothing
// while a failure is armed.
struct Pipe {
    char buf[32768];
    size_t head = 0, tail = 0;
};

int pipe_recv(SSLSession *, char *out, int sz, void *ctx) {
    Pipe *p = static_cast<Pipe *>(ctx);
    size_t n = p->tail - p->head;
    if (n == 0)
        return SSL_CBIO_ERR_WANT_READ;
    if (n > size_t(sz))
        n = size_t(sz);
    memcpy(out, p->buf + p->head, n);
    p->head += n;
    return int(n);
}

int pipe_send(SSLSession *, char *in, int sz, void *ctx) {
    Pipe *p = static_cast<Pipe *>(ctx);
    if (p->tail + size_t(sz) > sizeof p->buf)
        return SSL_CBIO_ERR_WANT_WRITE;
    memcpy(p->buf + p->tail, in, size_t(sz));
    p->tail += size_t(sz);
    return sz;
}

struct Material {
    std::string ca = slurp("ca.pem"), cert = slurp("server.pem"), key = slurp("server.key");
};

const unsigned char *bytes(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

SSLCtx *memory_ctx(SSLMethod *method) {
    SSLCtx *c = SSLCtxNew(method);
    if (c) {
        CyaSSL_SetIORecv(c, pipe_recv);
        CyaSSL_SetIOSend(c, pipe_send);
    }
    return c;
}

SSLCtx *server_ctx(const Material &m) {
    SSLCtx *c = memory_ctx(SSLv23ServerMethod());
    if (c && (SSLCtxUseCertificateBuffer(c, bytes(m.cert), long(m.cert.size()), SSL_FORMAT_PEM) != 1 ||
              SSLCtxUsePrivateKeyBuffer(c, bytes(m.key), long(m.key.size()), SSL_FORMAT_PEM) != 1)) {
        SSLCtxFree(c);
        return nullptr;
    }
    return c;
}

SSLCtx *client_ctx(const Material &m) {
    SSLCtx *c = memory_ctx(SSLClientMethod());
    if (c && (!SSLCtxSetVerify(c, SSL_VERIFY_PEER_MODE, nullptr) ||
              SSLCtxLoadVerifyBuffer(c, bytes(m.ca), long(m.ca.size()), SSL_FORMAT_PEM) != 1)) {
        SSLCtxFree(c);
        return nullptr;
    }
    return c;
}

// Both sides stepped until both finish or one fails; then one record each way.
bool handshake(SSLSession *c, SSLSession *s) {
    int rc = 0, rs = 0;
    for (int i = 0; i < 64 && (rc != 1 || rs != 1); ++i) {
        if (rc != 1 && (rc = SSLConnect(c)) != 1 && SSLGetError(c, rc) != SSL_ERROR_WANT_READ_CODE)
            return false;
        if (rs != 1 && (rs = SSLAccept(s)) != 1 && SSLGetError(s, rs) != SSL_ERROR_WANT_READ_CODE)
            return false;
    }
    char got[8] = {};
    return rc == 1 && rs == 1 && SSLWrite(c, "ping", 4) == 4 && SSLRead(s, got, sizeof got) == 4 &&
           memcmp(got, "ping", 4) == 0;
}

bool tls_life(const Material &m, Pipe *to_s, Pipe *to_c) {
    *to_s = Pipe();
    *to_c = Pipe();
    SSLCtx *sc = server_ctx(m), *cc = client_ctx(m);
    SSLSession *s = sc ? SSLNew(sc) : nullptr, *c = cc ? SSLNew(cc) : nullptr;
    bool ok = false;
    if (s && c) {
        CyaSSL_SetIOReadCtx(s, to_s);
        CyaSSL_SetIOWriteCtx(s, to_c);
        CyaSSL_SetIOReadCtx(c, to_c);
        CyaSSL_SetIOWriteCtx(c, to_s);
        ok = SSLCheckDomainName(c, "camera.test") == 1 && handshake(c, s);
    }
    SSLFree(c);
    SSLFree(s);
    SSLCtxFree(cc);
    SSLCtxFree(sc);
    return ok;
}

TEST(AllocFailure, TlsSetUpAndHandshake) {
    ASSERT_EQ(SSLInit(), 1);
    Material m;
    ASSERT_FALSE(m.ca.empty() || m.cert.empty() || m.key.empty());
    static Pipe to_s, to_c;
    long needed = alloc_fail::sweep([&](long) { return tls_life(m, &to_s, &to_c); }, [](long, bool) {}, 5000);
    EXPECT_GT(needed, 0);
    EXPECT_TRUE(tls_life(m, &to_s, &to_c));
}

}  // namespace
