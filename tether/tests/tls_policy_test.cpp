// The two TLS policies on sessions joined through memory: the setter's
// contract, what each ClientHello carries, and which pairings of client and
// server policy agree.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "tls_support.h"

using namespace tls_test;

namespace {

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// A ClientHello record split into what the tests compare.
struct Hello {
    std::vector<uint16_t> suites;
    std::map<uint16_t, std::vector<uint8_t>> extensions;
    std::vector<uint8_t> after_random;  // everything past the random
};

// The first record the client session sends, parsed; false when it is not
// one well-formed ClientHello.
bool first_hello(SSLCtx *ctx, Hello *out) {
    MemPipe to_server, to_client;
    use_memory_io(ctx);
    SSLSession *s = SSLNew(ctx);
    if (!s)
        return false;
    CyaSSL_SetIOReadCtx(s, &to_client);
    CyaSSL_SetIOWriteCtx(s, &to_server);
    SSLConnect(s);
    SSLFree(s);
    if (to_server.writes.size() != 1)
        return false;
    std::vector<uint8_t> r(to_server.writes[0].begin(), to_server.writes[0].end());
    if (r.size() < 5 + 4 + 2 + 32 + 1 || r[0] != 22 || r[5] != 1 || be16(r.data() + 3) != r.size() - 5)
        return false;
    size_t off = 5 + 4 + 2 + 32;
    out->after_random.assign(r.begin() + static_cast<long>(off), r.end());
    off += 1 + r[off];
    size_t n = be16(&r[off]);
    for (size_t i = 0; i < n; i += 2)
        out->suites.push_back(be16(&r[off + 2 + i]));
    off += 2 + n;
    off += 1 + r[off];
    size_t end = off + 2 + be16(&r[off]);
    if (end != r.size())
        return false;
    for (off += 2; off + 4 <= end;) {
        uint16_t type = be16(&r[off]);
        size_t len = be16(&r[off + 2]);
        out->extensions[type].assign(r.begin() + static_cast<long>(off + 4),
                                     r.begin() + static_cast<long>(off + 4 + len));
        off += 4 + len;
    }
    return off == end;
}

constexpr uint16_t kSupportedGroups = 10;
constexpr uint16_t kSupportedVersions = 43;
constexpr uint16_t kKeyShare = 51;

}  // namespace

TEST(TlsPolicy, SetterBeforeTheFirstSessionOnly) {
    EXPECT_EQ(tether_set_tls_policy(nullptr, TETHER_TLS_POLICY_MODERN), -1);
    SSLCtx *ctx = client_ctx(certs().ca_pem);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(tether_set_tls_policy(ctx, 2), -1);
    EXPECT_EQ(tether_set_tls_policy(ctx, -1), -1);
    EXPECT_EQ(tether_set_tls_policy(ctx, TETHER_TLS_POLICY_MODERN), 0);
    EXPECT_EQ(tether_set_tls_policy(ctx, TETHER_TLS_POLICY_SPEC), 0);
    SSLSession *s = SSLNew(ctx);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(tether_set_tls_policy(ctx, TETHER_TLS_POLICY_MODERN), -1);
    SSLFree(s);
    EXPECT_EQ(tether_set_tls_policy(ctx, TETHER_TLS_POLICY_MODERN), -1) << "also once the session is gone";
    SSLCtxFree(ctx);
}

// A context switched to the modern policy and back sends exactly the hello
// of one that never left the default policy.
TEST(TlsPolicy, DefaultHelloAfterTheModernPolicyAndBack) {
    SSLCtx *fresh = client_ctx(certs().ca_pem), *moved = client_ctx(certs().ca_pem);
    ASSERT_TRUE(fresh && moved);
    ASSERT_EQ(tether_set_tls_policy(moved, TETHER_TLS_POLICY_MODERN), 0);
    ASSERT_EQ(tether_set_tls_policy(moved, TETHER_TLS_POLICY_SPEC), 0);
    Hello a, b;
    ASSERT_TRUE(first_hello(fresh, &a));
    ASSERT_TRUE(first_hello(moved, &b));
    EXPECT_EQ(a.after_random, b.after_random);
    SSLCtxFree(fresh);
    SSLCtxFree(moved);
}

TEST(TlsPolicy, ModernClientHello) {
    SSLCtx *ctx = client_ctx(certs().ca_pem);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(tether_set_tls_policy(ctx, TETHER_TLS_POLICY_MODERN), 0);
    Hello h;
    ASSERT_TRUE(first_hello(ctx, &h));
    const std::vector<uint16_t> suites = {
        0x1301, 0x1302, 0x1303,  // TLS 1.3: AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305
        0xC02B, 0xC02F,          // ECDHE-ECDSA / ECDHE-RSA with AES-128-GCM
        0xC02C, 0xC030,          // ... with AES-256-GCM
        0xCCA9, 0xCCA8,          // ... with ChaCha20-Poly1305
    };
    EXPECT_EQ(h.suites, suites);
    EXPECT_EQ(h.extensions[kSupportedVersions], (std::vector<uint8_t>{4, 0x03, 0x04, 0x03, 0x03}))
        << "TLS 1.3 and 1.2, nothing older";
    EXPECT_EQ(h.extensions[kSupportedGroups], (std::vector<uint8_t>{0, 4, 0x00, 0x1D, 0x00, 0x17}))
        << "X25519, P-256";
    ASSERT_GE(h.extensions[kKeyShare].size(), 4u);
    uint16_t share_group = be16(h.extensions[kKeyShare].data() + 2);
    EXPECT_TRUE(share_group == 0x001D || share_group == 0x0017) << share_group;
    SSLCtxFree(ctx);
}

// Every pairing of the two policies through memory: each policy meets its
// own, and neither side falls back to meet the other.
TEST(TlsPolicy, PairingsOfClientAndServerPolicy) {
    struct Case {
        const char *what;
        int client, server;
        int client_code, server_code;  // 0: handshake complete
    } cases[] = {
        {"default both", TETHER_TLS_POLICY_SPEC, TETHER_TLS_POLICY_SPEC, 0, 0},
        {"modern both", TETHER_TLS_POLICY_MODERN, TETHER_TLS_POLICY_MODERN, 0, 0},
        {"default client, modern server", TETHER_TLS_POLICY_SPEC, TETHER_TLS_POLICY_MODERN,
         SSL_ERR_ALERT_FATAL, SSL_ERR_MATCH_SUITE},
        {"modern client, default server", TETHER_TLS_POLICY_MODERN, TETHER_TLS_POLICY_SPEC,
         SSL_ERR_ALERT_FATAL, SSL_ERR_MATCH_SUITE},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        MemPair p;
        p.client_ctx = client_ctx(certs().ca_pem);
        p.server_ctx = server_ctx(certs().server_pem, certs().server_key);
        ASSERT_TRUE(p.client_ctx && p.server_ctx);
        ASSERT_EQ(tether_set_tls_policy(p.client_ctx, k.client), 0);
        ASSERT_EQ(tether_set_tls_policy(p.server_ctx, k.server), 0);
        use_memory_io(p.client_ctx);
        use_memory_io(p.server_ctx);
        p.client = SSLNew(p.client_ctx);
        p.server = SSLNew(p.server_ctx);
        CyaSSL_SetIOReadCtx(p.client, &p.to_client);
        CyaSSL_SetIOWriteCtx(p.client, &p.to_server);
        CyaSSL_SetIOReadCtx(p.server, &p.to_server);
        CyaSSL_SetIOWriteCtx(p.server, &p.to_client);
        testing::internal::CaptureStdout();
        bool done = p.handshake();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(done, k.client_code == 0);
        if (!done) {
            // The refusing side stops first; the other reads its alert.
            SSLConnect(p.client);
            EXPECT_EQ(SSLGetLastError(p.server), k.server_code);
            EXPECT_EQ(SSLGetLastError(p.client), k.client_code);
        }
    }
}

// Each side writes a flight (ServerHello to ServerHelloDone, key exchange to
// Finished) in one piece: over TCP, a message written after another still
// unacknowledged waits for the peer's delayed acknowledgement, tens of
// milliseconds per flight. Stepped by hand, so that every step shows its
// writes; the records themselves are the policy's either way.
TEST(TlsPolicy, EachFlightIsOneWrite) {
    for (int policy : {TETHER_TLS_POLICY_SPEC, TETHER_TLS_POLICY_MODERN}) {
        SCOPED_TRACE(policy);
        MemPair p;
        ASSERT_TRUE(p.open(certs().server_pem, certs().server_key, policy));
        int c = 0, s = 0;
        for (int step = 0; step < 20 && (c != 1 || s != 1); ++step) {
            size_t before = p.to_server.writes.size();
            if (c != 1)
                c = SSLConnect(p.client);
            EXPECT_LE(p.to_server.writes.size() - before, 1u) << "client step " << step;
            before = p.to_client.writes.size();
            if (s != 1)
                s = SSLAccept(p.server);
            EXPECT_LE(p.to_client.writes.size() - before, 1u) << "server step " << step;
        }
        EXPECT_EQ(c, 1);
        EXPECT_EQ(s, 1);
    }
}
