// The TLS facade on sessions joined through memory: handshakes stepped by
// hand, the ClientHello byte for byte, the server policy on crafted hellos,
// certificate checks, loads, conversions and the engine features the policy
// needs.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tls_support.h"

using namespace tls_test;

namespace {

std::vector<uint8_t> bytes_of(const std::string &s) { return {s.begin(), s.end()}; }

// A ClientHello record: version, random, empty session id, the suites, null
// compression, no extensions.
std::string client_hello(uint16_t version, const std::vector<uint16_t> &suites,
                         uint16_t record_version = 0x0301) {
    // Built from the inside out, as each length field needs the size of what it wraps. One suite
    // gives a body of 2 + 32 + 1 + 2 + 2 + 2 = 41 bytes, a handshake message of 45 and a record of
    // 50.
    std::string body;
    body += static_cast<char>(version >> 8);
    body += static_cast<char>(version & 0xff);
    body += std::string(32, '\x11');
    body += '\0';
    body += static_cast<char>((suites.size() * 2) >> 8);
    body += static_cast<char>((suites.size() * 2) & 0xff);
    for (uint16_t s : suites) {
        body += static_cast<char>(s >> 8);
        body += static_cast<char>(s & 0xff);
    }
    body += std::string("\x01\x00", 2);
    std::string hs;
    hs += '\x01';
    // The handshake length has three bytes; the top one is fixed at 0, so the body has to stay
    // below 65536 bytes.
    hs += '\0';
    hs += static_cast<char>(body.size() >> 8);
    hs += static_cast<char>(body.size() & 0xff);
    hs += body;
    std::string rec;
    rec += '\x16';
    rec += static_cast<char>(record_version >> 8);
    rec += static_cast<char>(record_version & 0xff);
    rec += static_cast<char>(hs.size() >> 8);
    rec += static_cast<char>(hs.size() & 0xff);
    return rec + hs;
}

// Puts bytes straight into the pipe, past mem_send, so they are neither limited by capacity nor
// recorded in writes.
void feed(MemPipe &p, const std::string &data) { p.bytes.insert(p.bytes.end(), data.begin(), data.end()); }

// Looks at the first byte of each write, so it counts records only where each write starts one; a
// second record in the same write is not counted.
int count_records(const MemPipe &p, uint8_t type) {
    int n = 0;
    for (const std::string &w : p.writes)
        n += !w.empty() && static_cast<uint8_t>(w[0]) == type;
    return n;
}

constexpr uint8_t kAlertRecord = 21;
// Engine codes passed through unchanged (the linked engine's numbering).
constexpr int kNoSigner = -188;
// The first is for a certificate that is not valid yet, the second for one that has expired.
constexpr int kBeforeDate = -150;
constexpr int kAfterDate = -151;

// Runs a client handshake against a memory server with the given server
// certificate; returns the client's error (0 on success).
int client_result(SSLCtx *client_ctx, const std::string &server_pem,
                  const std::string &server_key = certs().server_key, const char *name = nullptr) {
    MemPair p;
    if (!p.open(server_pem, server_key))
        return 1;
    // Swap in the caller's client context.
    SSLFree(p.client);
    SSLCtxFree(p.client_ctx);
    // From here p owns the caller's context and frees it on return, so callers must not use or
    // free it afterwards.
    p.client_ctx = client_ctx;
    // client_ctx() installs no memory callbacks, so they are added here. It sets no policy either,
    // so for its contexts the policy holds on the server side only.
    use_memory_io(client_ctx);
    p.client = SSLNew(client_ctx);
    CyaSSL_SetIOReadCtx(p.client, &p.to_client);
    CyaSSL_SetIOWriteCtx(p.client, &p.to_server);
    // The call only registers the name and returns 1 even for a wrong one; the mismatch comes out
    // as the handshake's error.
    if (name) {
        EXPECT_EQ(SSLCheckDomainName(p.client, name), 1);
    }
    if (p.handshake())
        return 0;
    return SSLGetLastError(p.client);
}

}  // namespace

TEST(TlsFacade, ClientHelloIsExactlyThePolicy) {
    MemPair p;
    ASSERT_TRUE(p.open());
    // The first step writes the hello and then stops, as there is no answer to read.
    ASSERT_EQ(SSLConnect(p.client), -1);
    EXPECT_EQ(SSLGetLastError(p.client), SSL_ERR_WANT_READ);
    ASSERT_EQ(p.to_server.writes.size(), 1u);
    std::vector<uint8_t> r = bytes_of(p.to_server.writes[0]);
    // 5 bytes of record header, 4 of handshake header, 2 of version and 32 of random come before
    // the session id.
    ASSERT_GE(r.size(), 5u + 4u + 2u + 32u);
    EXPECT_EQ(r[0], 22);  // handshake record
    ASSERT_EQ(static_cast<size_t>(r[3] << 8 | r[4]), r.size() - 5);
    const uint8_t *h = r.data() + 5;
    EXPECT_EQ(h[0], 1);  // client_hello
    // The handshake length leaves out both headers. For the hello expected here the record has 64
    // bytes, so the two length fields read 59 and 55.
    ASSERT_EQ(static_cast<size_t>(h[1] << 16 | h[2] << 8 | h[3]), r.size() - 9);
    // The random differs from run to run, so the comparison starts after it. h - 5 + r.size() is
    // the end of r.
    std::vector<uint8_t> rest(h + 4 + 2 + 32, h - 5 + r.size());
    EXPECT_EQ(h[4], 3);
    EXPECT_EQ(h[5], 3);  // TLS 1.2
    const std::vector<uint8_t> expected = {
        0x00,                                // empty session id
        0x00, 0x04, 0x00, 0x3D, 0x00, 0x2F,  // AES256-SHA256, AES128-SHA
        0x01, 0x00,                          // null compression only
        0x00, 0x0A,                          // extensions: 10 bytes
        0x00, 0x0D, 0x00, 0x06,              // signature_algorithms
        0x00, 0x04, 0x04, 0x01, 0x02, 0x01,  // SHA-256/RSA, SHA-1/RSA
    };
    EXPECT_EQ(rest, expected);
}

TEST(TlsFacade, ClientRefusesAHigherServerVersion) {
    MemPair p;
    ASSERT_TRUE(p.open());
    ASSERT_EQ(SSLConnect(p.client), -1);
    // A ServerHello with version 3.4, an empty session id, suite 0x003D and null compression.
    std::string body = std::string("\x03\x04", 2) + std::string(32, 'r') + std::string("\x00\x00\x3D\x00", 4);
    // One cast byte holds each length, which works because both are small: the body has 38 bytes
    // and the message 42.
    std::string hs = std::string("\x02\x00\x00", 3) + static_cast<char>(body.size()) + body;
    std::string rec = std::string("\x16\x03\x03\x00", 4) + static_cast<char>(hs.size()) + hs;
    feed(p.to_client, rec);
    EXPECT_EQ(SSLConnect(p.client), -1);
    EXPECT_EQ(SSLGetLastError(p.client), SSL_ERR_VERSION);
}

TEST(TlsFacade, SteppedHandshakeWantReadPendingAndReadCap) {
    MemPair p;
    ASSERT_TRUE(p.open());
    int r = SSLConnect(p.client);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(SSLGetError(p.client, r), SSL_ERROR_WANT_READ_CODE);
    EXPECT_EQ(SSLGetError(p.client, 1), 0) << "positive results have no error";
    r = SSLAccept(p.server);
    EXPECT_EQ(SSLGetError(p.server, r), SSL_ERROR_WANT_READ_CODE);
    ASSERT_TRUE(p.handshake());
    EXPECT_EQ(SSLConnect(p.client), 1) << "a finished handshake stays finished";

    char buf[100000];
    // No data gives 0, the same result as a closed peer; only the error code tells them apart.
    EXPECT_EQ(SSLRead(p.server, buf, sizeof buf), 0);
    EXPECT_EQ(SSLGetError(p.server, 0), SSL_ERROR_WANT_READ_CODE);

    // 20000 bytes are more than the 16384 a TLS record may carry, so at least two records are
    // needed. The repeating alphabet makes lost or swapped parts show.
    std::string big(20000, 'x');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(SSLWrite(p.client, big.data(), static_cast<int>(big.size())), 20000);
    ASSERT_EQ(SSLRead(p.server, buf, 100), 100);
    // One chunk of SSL_READ_MAX bytes is ready at this point, of which 100 are taken.
    EXPECT_EQ(SSLPending(p.server), SSL_READ_MAX - 100);
    // The buffer has room for far more, but a read stops at the end of the chunk already decoded.
    int n = SSLRead(p.server, buf + 100, sizeof buf - 100);
    EXPECT_EQ(n, SSL_READ_MAX - 100);
    int m = SSLRead(p.server, buf + 100 + n, 100000);
    EXPECT_LE(m, SSL_READ_MAX);
    ASSERT_EQ(100 + n + m, 20000);
    EXPECT_EQ(std::string(buf, 20000), big);
    EXPECT_EQ(SSLPending(p.server), 0);
}

TEST(TlsFacade, WantWriteResumesWithTheSameBuffer) {
    MemPair p;
    ASSERT_TRUE(p.open());
    ASSERT_TRUE(p.handshake());
    // mem_send takes a write whole or not at all, so a record with 1000 bytes of data cannot pass.
    p.to_server.capacity = 100;
    std::string data(1000, 'w');
    int r = SSLWrite(p.client, data.data(), 1000);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(SSLGetError(p.client, r), SSL_ERROR_WANT_WRITE_CODE);
    p.to_server.capacity = 1 << 20;
    // Retried with the same buffer and length, the call gets the held data out and reports all
    // 1000 bytes.
    EXPECT_EQ(SSLWrite(p.client, data.data(), 1000), 1000);
    char buf[2000];
    EXPECT_EQ(SSLRead(p.server, buf, sizeof buf), 1000);
    EXPECT_EQ(std::string(buf, 1000), data);
}

TEST(TlsFacade, ShutdownSendsOneCloseNotify) {
    EXPECT_EQ(SSLShutdown(nullptr), -1);
    MemPair p;
    ASSERT_TRUE(p.open());
    ASSERT_TRUE(p.handshake());
    EXPECT_EQ(SSLShutdown(p.client), 1);
    // A repeat still returns 1 but sends no second alert; the last error shows that the session is
    // closed.
    EXPECT_EQ(SSLShutdown(p.client), 1);
    EXPECT_EQ(SSLGetLastError(p.client), SSL_ERROR_CLOSED_CODE);
    EXPECT_EQ(count_records(p.to_server, kAlertRecord), 1);
    char buf[16];
    EXPECT_EQ(SSLRead(p.server, buf, sizeof buf), 0) << "peer closed";
    EXPECT_EQ(SSLGetLastError(p.server), SSL_ERR_ZERO_RETURN);
    EXPECT_EQ(SSLGetError(p.server, 0), SSL_ERROR_ZERO_RET_CODE);
    // The server's session is closed already: nothing more is sent.
    EXPECT_EQ(SSLShutdown(p.server), 1);
    EXPECT_EQ(count_records(p.to_client, kAlertRecord), 0);
}

TEST(TlsFacade, SidesAndServerPrerequisites) {
    MemPair p;
    ASSERT_TRUE(p.open());
    EXPECT_EQ(SSLConnect(p.server), -1);
    EXPECT_EQ(SSLAccept(p.client), -1);
    EXPECT_TRUE(p.to_server.writes.empty() && p.to_client.writes.empty()) << "no handshake started";
    EXPECT_EQ(SSLDtls(p.client), 0);
    EXPECT_EQ(SSLDtls(p.server), 0);
    SSLSetUsingNonblock(p.client, 5);
    EXPECT_EQ(SSLGetUsingNonblock(p.client), 1);
    // 42 is only stored and read back. The pipes are set again below in case setting a descriptor
    // has replaced the I/O contexts.
    EXPECT_EQ(SSLSetFd(p.client, 42), 1);
    EXPECT_EQ(SSLGetFd(p.client), 42);
    CyaSSL_SetIOReadCtx(p.client, &p.to_client);
    CyaSSL_SetIOWriteCtx(p.client, &p.to_server);
    // SSLNegotiate picks the side's own step.
    EXPECT_EQ(SSLNegotiate(p.client), -1);
    EXPECT_EQ(SSLGetLastError(p.client), SSL_ERR_WANT_READ);
    EXPECT_EQ(p.to_server.writes.size(), 1u);

    // The first pass has neither certificate nor key, the second a certificate alone; both report
    // the missing key.
    for (int with_cert = 0; with_cert < 2; ++with_cert) {
        SSLCtx *ctx = SSLCtxNew(SSLv23ServerMethod());
        ASSERT_NE(ctx, nullptr);
        if (with_cert) {
            ASSERT_EQ(load_pem(ctx, SSLCtxUseCertificateBuffer, certs().server_pem), 1);
        }
        SSLSession *s = SSLNew(ctx);
        EXPECT_EQ(SSLAccept(s), -1);
        EXPECT_EQ(SSLGetLastError(s), SSL_ERR_NO_PRIVATE_KEY);
        SSLFree(s);
        SSLCtxFree(ctx);
    }
    EXPECT_EQ(SSLCtxNew(nullptr), nullptr);
    EXPECT_EQ(SSLNew(nullptr), nullptr);
    SSLFree(nullptr);
    SSLCtxFree(nullptr);
}

TEST(TlsFacade, ContextOutlivesItsCreatorsReference) {
    MemPair p;
    ASSERT_TRUE(p.open());
    // Drop the creators' references: the sessions keep both contexts.
    SSLCtxFree(p.client_ctx);
    SSLCtxFree(p.server_ctx);
    // Without this, the pair's destructor would free both contexts a second time.
    p.client_ctx = p.server_ctx = nullptr;
    ASSERT_TRUE(p.handshake());
    EXPECT_EQ(SSLWrite(p.client, "ok", 2), 2);
    char buf[4];
    EXPECT_EQ(SSLRead(p.server, buf, sizeof buf), 2);
}

struct PolicyCase {
    const char *name;
    uint16_t version;
    std::vector<uint16_t> suites;
    int error;  // 0: accepted, the engine goes on (want read)
    // Exact text expected on stdout: one line for each suite passed over.
    std::string printed;
    // Description byte of the alert; not looked at when error is 0.
    uint8_t alert;
};

class ServerPolicy : public ::testing::TestWithParam<PolicyCase> {};

std::string skipped_lines(int n) {
    std::string s;
    char line[32];
    for (int i = 0; i < n; ++i) {
        // Matches the suites of many_suites, 0x0100 + i: the high byte prints as 1 and the low
        // byte without a leading zero, so i = 98 gives 1-62. n must not exceed 256, or the high
        // byte would change.
        snprintf(line, sizeof line, "the cipher is 1-%x\n", i);
        s += line;
    }
    return s;
}

std::vector<uint16_t> many_suites(int n) {
    std::vector<uint16_t> v;
    for (int i = 0; i < n; ++i)
        v.push_back(static_cast<uint16_t>(0x0100 + i));
    // The one suite the server takes comes last, so the rest are passed over first.
    v.push_back(0x003D);
    return v;
}

// A refused version leaves no suite lines. MatchAfterTwo stops at 0x003D and so prints nothing for
// 0x0035. The last two cases sit on either side of the limit: 99 + 1 suites take 200 bytes and
// pass, 100 + 1 take 202 and are refused without a line. The alerts are TLS's protocol_version
// (70), handshake_failure (40) and decode_error (50).
INSTANTIATE_TEST_SUITE_P(
    Hellos, ServerPolicy,
    ::testing::Values(
        PolicyCase{"Tls11", 0x0302, {0x003D}, SSL_ERR_VERSION, "", 70},
        PolicyCase{"Tls13LegacyField", 0x0304, {0x003D}, SSL_ERR_VERSION, "", 70},
        PolicyCase{"OnlyAes128Sha", 0x0303, {0x002F}, SSL_ERR_MATCH_SUITE, "the cipher is 0-2f\n", 40},
        PolicyCase{"MatchAfterTwo", 0x0303, {0x002F, 0xC02B, 0x003D, 0x0035}, 0,
                   "the cipher is 0-2f\nthe cipher is c0-2b\n", 0},
        PolicyCase{"HundredSuites", 0x0303, many_suites(99), 0, skipped_lines(99), 0},
        PolicyCase{"OverTwoHundredBytes", 0x0303, many_suites(100), SSL_ERR_BUFFER, "", 50}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_P(ServerPolicy, CraftedHello) {
    const PolicyCase &c = GetParam();
    MemPair p;
    ASSERT_TRUE(p.open());
    std::string hello = client_hello(c.version, c.suites);
    // One byte at a time: the inspection must wait for what it needs.
    testing::internal::CaptureStdout();
    int r = -1;
    for (char ch : hello) {
        feed(p.to_server, std::string(1, ch));
        r = SSLAccept(p.server);
        // Want read means that the server needs more of the hello. Another error is the refusal,
        // which may come before the last byte is fed.
        if (SSLGetLastError(p.server) != SSL_ERR_WANT_READ)
            break;
        // After an accepted hello the error is want read again, so the server's first write is the
        // sign that it has answered.
        if (!p.to_client.writes.empty())
            break;
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(out, c.printed);
    if (c.error) {
        EXPECT_EQ(SSLGetLastError(p.server), c.error);
        ASSERT_EQ(p.to_client.writes.size(), 1u);
        std::string alert = p.to_client.writes[0];
        // 5 bytes of record header, then level and description. Level 2 is fatal.
        ASSERT_EQ(alert.size(), 7u);
        EXPECT_EQ(static_cast<uint8_t>(alert[0]), kAlertRecord);
        EXPECT_EQ(static_cast<uint8_t>(alert[5]), 2);
        EXPECT_EQ(static_cast<uint8_t>(alert[6]), c.alert);
    } else {
        // Accepted: the engine answered with its ServerHello flight.
        EXPECT_EQ(SSLGetLastError(p.server), SSL_ERR_WANT_READ);
        ASSERT_FALSE(p.to_client.writes.empty());
        EXPECT_EQ(static_cast<uint8_t>(p.to_client.writes[0][0]), 22);
    }
}

// The policy's lines take the library's log path: with a handler installed
// they reach it whole, at info level, and nothing reaches stdout.
TEST(TlsLog, SkippedSuiteLinesReachTheHandler) {
    MemPair p;
    ASSERT_TRUE(p.open());
    std::vector<std::pair<int, std::string>> lines;
    basalt_set_log_handler(
        [](int level, const char *line, void *ctx) {
            static_cast<std::vector<std::pair<int, std::string>> *>(ctx)->emplace_back(level, line);
        },
        &lines);
    testing::internal::CaptureStdout();
    feed(p.to_server, client_hello(0x0303, {0x002F}));
    EXPECT_EQ(SSLAccept(p.server), -1);
    std::string out = testing::internal::GetCapturedStdout();
    // The handler points at a local vector, so it is removed before a failed assertion can leave
    // the test.
    basalt_set_log_handler(nullptr, nullptr);
    EXPECT_EQ(SSLGetLastError(p.server), SSL_ERR_MATCH_SUITE);
    EXPECT_EQ(out, "");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, BASALT_LOG_INFO);
    EXPECT_EQ(lines[0].second, "the cipher is 0-2f\n");
}

TEST(TlsChecks, CertificateVerification) {
    const Certs &c = certs();
    EXPECT_EQ(client_result(client_ctx(c.ca_pem), c.server_pem), 0);
    EXPECT_EQ(client_result(client_ctx(c.ca_pem), c.server_pem, c.server_key, "camera.test"), 0);
    EXPECT_EQ(client_result(client_ctx(c.ca_pem), c.server_pem, c.server_key, "other.test"),
              SSL_ERR_DOMAIN_MISMATCH);
    EXPECT_EQ(client_result(client_ctx(c.other_ca_pem), c.server_pem), kNoSigner);
    // A 4096-bit RSA signature, which the authorities of common chains make.
    EXPECT_EQ(client_result(client_ctx(c.big_ca_pem), c.big_ca_server_pem, c.server_key, "camera.test"), 0);
    // Verification off: any certificate.
    SSLCtx *none = SSLCtxNew(SSLClientMethod());
    SSLCtxSetVerify(none, SSL_VERIFY_NONE_MODE, nullptr);
    EXPECT_EQ(client_result(none, c.self_pem, c.self_key), 0);
}

TEST(TlsChecks, SkipDateSwitchChangesDatesOnly) {
    const Certs &c = certs();
    EXPECT_EQ(client_result(client_ctx(c.ca_pem), c.expired_pem), kAfterDate);
    EXPECT_EQ(client_result(client_ctx(c.ca_pem), c.future_pem), kBeforeDate);
    EXPECT_EQ(client_result(client_ctx(c.ca_pem, true), c.expired_pem), 0);
    EXPECT_EQ(client_result(client_ctx(c.ca_pem, true), c.future_pem, c.server_key, "camera.test"), 0);
    // Every other check stays.
    EXPECT_EQ(client_result(client_ctx(c.other_ca_pem, true), c.expired_pem), kNoSigner);
    EXPECT_EQ(client_result(client_ctx(c.ca_pem, true), c.expired_pem, c.server_key, "other.test"),
              SSL_ERR_DOMAIN_MISMATCH);

    // A CA that is not valid yet, as every CA is for a clock still in 1970:
    // refused without the switch, loaded and trusted with it.
    SSLCtx *strict = SSLCtxNew(SSLClientMethod());
    SSLCtxSetVerify(strict, SSL_VERIFY_PEER_MODE, nullptr);
    // The load itself checks dates, which is why client_ctx sets the switch first.
    EXPECT_EQ(load_pem(strict, SSLCtxLoadVerifyBuffer, c.future_ca_pem), kBeforeDate);
    SSLCtxFree(strict);
    SSLCtx *lenient = client_ctx(c.future_ca_pem, true);
    ASSERT_NE(lenient, nullptr);
    EXPECT_EQ(client_result(lenient, c.future_ca_server_pem, c.server_key, "camera.test"), 0);
}

TEST(TlsLoads, FormatsAndPemBlocks) {
    const Certs &c = certs();
    SSLCtx *ctx = SSLCtxNew(SSLv23ServerMethod());
    std::string pem = read_file(c.server_pem);
    auto u = [](const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); };
    long n = static_cast<long>(pem.size());
    // The format number is what fails: the private key loader is given a certificate here and
    // still reports the file type.
    EXPECT_EQ(SSLCtxUseCertificateBuffer(ctx, u(pem), n, 7), SSL_ERR_BAD_FILETYPE);
    EXPECT_EQ(SSLCtxUsePrivateKeyBuffer(ctx, u(pem), n, 7), SSL_ERR_BAD_FILETYPE);
    EXPECT_EQ(SSLCtxLoadVerifyBuffer(ctx, u(pem), n, 7), SSL_ERR_BAD_FILETYPE);
    // Proper BEGIN and END lines around a body that is no certificate, so the header is found and
    // the failure comes from the content.
    std::string broken = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
    EXPECT_EQ(SSLCtxUseCertificateBuffer(ctx, u(broken), static_cast<long>(broken.size()), 1),
              SSL_ERR_BAD_FILE);
    EXPECT_EQ(SSLCtxUsePrivateKeyBuffer(ctx, u(pem), n, SSL_FORMAT_PEM) < 0, true)
        << "a certificate is not a key";

    unsigned char der[4096];
    int der_len = PemToDer(u(pem), static_cast<int>(n), der, sizeof der, SSL_PEM_CERT);
    ASSERT_GT(der_len, 0);
    EXPECT_EQ(SSLCtxUseCertificateBuffer(ctx, der, der_len, SSL_FORMAT_DER), 1);
    EXPECT_EQ(SSLCtxUseCertificateBuffer(ctx, der, der_len, SSL_FORMAT_RAW), 1);
    EXPECT_EQ(SSLCtxUseCertificateBuffer(ctx, der, der_len / 2, SSL_FORMAT_DER), SSL_ERR_BAD_FILE);
    SSLCtxFree(ctx);

    SSLCtx *client = SSLCtxNew(SSLClientMethod());
    std::string text = "no certificates here\n";
    EXPECT_EQ(SSLCtxLoadVerifyBuffer(client, u(text), static_cast<long>(text.size()), 1),
              SSL_ERR_NO_PEM_HEADER);
    EXPECT_EQ(SSLCtxLoadVerifyBuffer(client, u(broken), static_cast<long>(broken.size()), 1),
              SSL_ERR_BAD_FILE);
    EXPECT_EQ(SSLCtxLoadVerifyBuffer(client, der, der_len, SSL_FORMAT_DER), 1);
    SSLCtxFree(client);
}

TEST(TlsLoads, BothCertificatesOfOneCaBufferAreTrusted) {
    const Certs &c = certs();
    // A self-signed leaf (CA:FALSE) first, then the CA, plus a broken block.
    std::string both = read_file(c.self_pem) + "junk\n" + read_file(c.ca_pem);
    std::string path = temp_path("both.pem");
    write_file(path, both);
    SSLCtx *a = client_ctx(path);
    ASSERT_NE(a, nullptr);
    // client_result frees the context, so the second check builds its own from the same file.
    EXPECT_EQ(client_result(a, c.server_pem), 0);
    SSLCtx *b = client_ctx(path);
    // A certificate listed in the CA buffer is accepted as the server's own, though it is marked
    // CA:FALSE.
    EXPECT_EQ(client_result(b, c.self_pem, c.self_key, "self.test"), 0);
}

TEST(TlsConversions, PemDerRoundTrips) {
    const Certs &c = certs();
    for (auto [path, type] : {std::pair{c.server_pem, SSL_PEM_CERT}, std::pair{c.server_key, SSL_PEM_RSA_KEY}}) {
        std::string pem = read_file(path);
        unsigned char der[4096], back[8192];
        int d = PemToDer(reinterpret_cast<const unsigned char *>(pem.data()), static_cast<int>(pem.size()),
                         der, sizeof der, type);
        ASSERT_GT(d, 0);
        int p = DerToPem(der, d, back, sizeof back, type);
        ASSERT_GT(p, 0);
        // Equal byte for byte with openssl's file, so labels and line lengths must match. The key
        // passes because the script writes it in the traditional RSA form.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(back), static_cast<size_t>(p)), pem);
        EXPECT_EQ(DerToPem(der, d, back, static_cast<int>(pem.size()) - 1, type), SSL_ERR_BAD_FUNC_ARG);
        EXPECT_EQ(DerToPem(der, d, back, sizeof back, 2), SSL_ERR_BAD_FUNC_ARG);
        EXPECT_EQ(DerToPem(nullptr, d, back, sizeof back, type), SSL_ERR_BAD_FUNC_ARG);
    }
    const unsigned char text[] = "plain text";
    unsigned char out[64];
    EXPECT_EQ(PemToDer(text, sizeof text, out, sizeof out, SSL_PEM_CERT), SSL_ERR_NO_PEM_HEADER);
}

TEST(TlsRandom, FillsTheBuffer) {
    EXPECT_EQ(CyaSSL_RAND_seed(nullptr, 0), 1);
    // Two equal random buffers of 70000 bytes are beyond any practical chance, so comparing them
    // is a sound test.
    std::vector<unsigned char> a(70000, 0), b(70000, 0);
    EXPECT_EQ(CyaSSL_RAND_bytes(a.data(), static_cast<int>(a.size())), 1);
    EXPECT_EQ(sslRandBytes(b.data(), static_cast<int>(b.size())), 1);
    EXPECT_NE(a, b);
    // The tail was written too (more than one generator block).
    EXPECT_NE(std::vector<unsigned char>(a.end() - 32, a.end()), std::vector<unsigned char>(32, 0));
    CyaSSL_ERR_free_strings();
}

TEST(TlsThreads, SessionsOfOneContextInManyThreads) {
    const Certs &c = certs();
    SSLCtx *client = client_ctx(c.ca_pem);
    SSLCtx *server = server_ctx(c.server_pem, c.server_key);
    ASSERT_TRUE(client && server);
    use_memory_io(client);
    use_memory_io(server);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i) {
                // Each handshake has its own pipes and sessions; the two contexts are the TLS
                // objects that the threads share.
                MemPipe up, down;
                SSLSession *cs = SSLNew(client), *ss = SSLNew(server);
                CyaSSL_SetIOReadCtx(cs, &down);
                CyaSSL_SetIOWriteCtx(cs, &up);
                CyaSSL_SetIOReadCtx(ss, &up);
                CyaSSL_SetIOWriteCtx(ss, &down);
                int a = 0, b = 0;
                // Errors are not looked at here, so the limit of 50 rounds is what ends a
                // handshake that fails.
                for (int round = 0; round < 50 && (a != 1 || b != 1); ++round) {
                    if (a != 1)
                        a = SSLConnect(cs);
                    if (b != 1)
                        b = SSLAccept(ss);
                }
                // Adds 1 only when both sides finished. 4 threads with 3 handshakes each give the
                // 12 checked after the join.
                ok += a == 1 && b == 1;
                // The sessions point at the pipes, so they are freed before the pipes go out of
                // scope.
                SSLFree(cs);
                SSLFree(ss);
            }
        });
    for (auto &t : threads)
        t.join();
    SSLCtxFree(client);
    SSLCtxFree(server);
    EXPECT_EQ(ok.load(), 12);
}
