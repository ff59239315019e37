// Our client against openssl s_server and our server against openssl
// s_client, on loopback inside the test's own network namespace. The peers
// are children of the test process, so they share its namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tls_support.h"

using namespace tls_test;

namespace {

// Each wait gets this limit for itself: connecting, accepting, a handshake or one read. A test
// with several such steps can therefore take several times as long before it fails.
constexpr int kWaitMs = 10000;
// Users pre-increment it, so the first port taken is 24431. A test that loops over cases takes a
// new port for each server it makes, so a case does not meet a port still held by the one before.
int g_port = 24430;  // each test takes the next port

// The steady clock keeps the deadlines below right when the wall clock is set while a test runs.
long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A connected non-blocking socket to 127.0.0.1:port; retries while the peer
// is still starting.
int connect_loopback(int port) {
    long long end = now_ms() + kWaitMs;
    while (now_ms() < end) {
        // Each attempt needs its own socket, since the state of a socket after a failed connect is
        // unspecified.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            // The socket turns non-blocking only once it is connected; set earlier, connect would
            // return EINPROGRESS and the loop would take that for a failure.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            return fd;
        }
        close(fd);
        // A refused loopback connect fails at once, so this pause is what keeps the loop from
        // spinning until the peer listens.
        usleep(20 * 1000);
    }
    return -1;
}

int listen_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets bind succeed while connections of an earlier run on the same port are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // After listen the kernel completes up to the backlog of connections by itself, before any
    // accept. TcpPair::open depends on that: it connects and then accepts on one thread.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int accept_within(int lfd, int timeout_ms) {
    pollfd p{lfd, POLLIN, 0};
    // Anything but 1 means that nobody came in time (0) or that poll failed (-1); both give -1, so
    // a peer that fails to start cannot hang the test in accept.
    if (poll(&p, 1, timeout_ms) != 1)
        return -1;
    // On Linux an accepted socket does not take O_NONBLOCK from its listener, so the flag is asked
    // for here; drive counts on steps that return instead of blocking.
    int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return fd;
}

// Both ends of one loopback TCP connection (and its listener).
struct TcpPair {
    // -1 marks an end that is not open. The destructor closes whatever is not -1, so a test that
    // closes an end itself must set the field back to -1.
    int lfd = -1, cfd = -1, sfd = -1;
    bool open() {
        int port = ++g_port;
        lfd = listen_loopback(port);
        // Each step runs only if the one before gave a descriptor, so after a failure the later
        // fields stay -1 and sfd alone tells whether the whole pair is open.
        cfd = lfd >= 0 ? connect_loopback(port) : -1;
        sfd = cfd >= 0 ? accept_within(lfd, kWaitMs) : -1;
        return sfd >= 0;
    }
    ~TcpPair() {
        for (int fd : {sfd, cfd, lfd})
            if (fd >= 0)
                close(fd);
    }
};

// Repeats a handshake step while it wants input; 1, or the session's code.
int drive(SSLSession *s, int (*step)(SSLSession *)) {
    // The outcomes are kept apart by value: 1 for a finished handshake, 0 when time ran out, and
    // otherwise the session's own error code, which the tests compare directly.
    long long end = now_ms() + kWaitMs;
    while (now_ms() < end) {
        if (step(s) == 1)
            return 1;
        int e = SSLGetLastError(s);
        if (e != SSL_ERR_WANT_READ && e != SSL_ERR_WANT_WRITE)
            return e;
        // The wait follows the direction the session asked for; polling for POLLOUT while it wants
        // input would return at once and make this a busy loop.
        pollfd p{SSLGetFd(s), static_cast<short>(e == SSL_ERR_WANT_READ ? POLLIN : POLLOUT), 0};
        // The result is ignored on purpose: ready or not, the step is tried again, and the 100 ms
        // cap makes sure that the deadline is looked at regularly.
        poll(&p, 1, 100);
    }
    return 0;
}

// Reads until `want` has arrived (or the peer closed / time ran out).
std::string read_until(SSLSession *s, const std::string &want) {
    std::string got;
    long long end = now_ms() + kWaitMs;
    char buf[4096];
    // The search covers all the text gathered so far, so a match split over two reads is still
    // found: "hello fr" and then "om s_server\n" add up. The result may hold more than the wanted
    // text, or less after a close or a timeout, so callers search it again.
    while (got.find(want) == std::string::npos && now_ms() < end) {
        // The small attempt count brings control back often enough to check the deadline.
        // WANT_READ then means nothing has come yet, and any other error ends the loop.
        int n = sslRecvData(s, buf, sizeof buf, 10);
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
        else if (SSLGetLastError(s) != SSL_ERR_WANT_READ)
            break;
    }
    return got;
}

// The cipher is the string given to s_server, the suite is the name it prints back. They differ
// where the cipher string also carries a security level, as in "AES128-SHA:@SECLEVEL=0" against
// "AES128-SHA".
struct ServerCase {
    const char *name;
    const char *version_flag;
    const char *cipher;
    const char *protocol;  // as s_server -brief reports it
    const char *suite;
};

class AgainstSServer : public ::testing::TestWithParam<ServerCase> {};

// Current OpenSSL releases refuse TLS 1.0 and 1.1 above security level 0, hence the suffix in
// those two rows. The name of a row becomes the end of the test's name, where googletest does not
// allow characters such as dots or dashes.
INSTANTIATE_TEST_SUITE_P(
    Versions, AgainstSServer,
    ::testing::Values(ServerCase{"Tls12", "-tls1_2", "AES256-SHA256", "TLSv1.2", "AES256-SHA256"},
                      ServerCase{"Tls11", "-tls1_1", "AES128-SHA:@SECLEVEL=0", "TLSv1.1", "AES128-SHA"},
                      ServerCase{"Tls10", "-tls1", "AES128-SHA:@SECLEVEL=0", "TLSv1", "AES128-SHA"}),
    [](const auto &info) { return std::string(info.param.name); });

struct SServer {
    Child peer;
    // Taken when the object is made, so the port is known to the client side without asking the
    // child process.
    int port = ++g_port;
    bool start(const std::string &pem, const std::string &key, const char *version_flag,
               const char *cipher) {
        // With "-naccept 1" s_server exits after one connection, which is what lets a test wait
        // for its exit status. "-brief" makes it print the protocol and suite lines the tests look
        // for.
        return peer.start({"openssl", "s_server", "-brief", "-accept", "127.0.0.1:" + std::to_string(port),
                           "-cert", pem, "-key", key, version_flag, "-cipher", cipher, "-naccept", "1"});
    }
};

// connect returns what drive returns, and also 0 when the set-up fails before the handshake, so a
// 0 in a failed expectation means either a set-up failure or a timeout.
struct Client {
    SSLCtx *ctx = nullptr;
    SSLSession *ssl = nullptr;
    int fd = -1;
    // CA file (or none, verification off), skip-date switch, expected name.
    int connect(int port, const std::string &ca, bool skip_date, const char *name = "camera.test") {
        fd = connect_loopback(port);
        if (fd < 0)
            return 0;
        // An empty CA name does two things together: it passes no file and turns verification off.
        ctx = sslClientCtxInit(ca.empty() ? nullptr : ca.c_str(), !ca.empty(), skip_date);
        if (!ctx)
            return 0;
        ssl = sslClientInit(ctx, fd);
        if (!ssl)
            return 0;
        if (name)
            SSLCheckDomainName(ssl, name);
        return drive(ssl, SSLConnect);
    }
    ~Client() {
        // Once a session exists, sslClientClose is left to deal with the context and the socket as
        // well, and nothing here touches them again. Only a set-up that stopped before the session
        // is cleaned up by hand.
        if (ssl)
            sslClientClose(ssl);
        else {
            SSLCtxFree(ctx);
            if (fd >= 0)
                close(fd);
        }
    }
};

}  // namespace

TEST_P(AgainstSServer, HandshakeDataBothWaysAndCloseNotify) {
    const ServerCase &c = GetParam();
    SServer server;
    ASSERT_TRUE(server.start(certs().server_pem, certs().server_key, c.version_flag, c.cipher));
    Client client;
    ASSERT_EQ(client.connect(server.port, certs().ca_pem, false), 1);
    // The newline is part of the match. Without it the TLS 1.0 row's "Protocol version: TLSv1"
    // would also be found in "Protocol version: TLSv1.1", and "AES128-SHA" in "AES128-SHA256".
    EXPECT_TRUE(server.peer.wait_for(std::string("Protocol version: ") + c.protocol + "\n"))
        << server.peer.seen;
    EXPECT_TRUE(server.peer.wait_for(std::string("Ciphersuite: ") + c.suite + "\n")) << server.peer.seen;

    const std::string up = "hello from the camera\n";
    ASSERT_EQ(sslSendData(client.ssl, up.data(), static_cast<int>(up.size()), 100),
              static_cast<int>(up.size()));
    EXPECT_TRUE(server.peer.wait_for(up)) << server.peer.seen;
    // s_server passes its standard input on to the connected client, so this text comes back to us
    // as application data.
    server.peer.send("hello from s_server\n");
    EXPECT_NE(read_until(client.ssl, "hello from s_server\n").find("hello from s_server\n"),
              std::string::npos);

    // Our close_notify ends s_server's connection (it reads end of data).
    EXPECT_EQ(SSLShutdown(client.ssl), 1);
    EXPECT_EQ(server.peer.finish(), 0) << server.peer.seen;
}

TEST(AgainstSServerChecks, CertificateFailuresAndSkipDate) {
    const Certs &c = certs();
    // Each failing row changes one thing against a setup that works, so the expected code can be
    // tied to that one check. The rows expecting 1 show that the skip-date switch and the missing
    // CA really turn their checks off.
    struct Case {
        const char *name;
        std::string server_pem, ca;
        bool skip_date;
        const char *host;
        int expect;
    } cases[] = {
        {"wrong CA", c.server_pem, c.other_ca_pem, false, "camera.test", -188},
        {"name mismatch", c.server_pem, c.ca_pem, false, "door.test", SSL_ERR_DOMAIN_MISMATCH},
        {"expired", c.expired_pem, c.ca_pem, false, "camera.test", -151},
        {"expired, dates skipped", c.expired_pem, c.ca_pem, true, "camera.test", 1},
        {"no CA, verification off", c.self_pem, "", false, nullptr, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        SServer server;
        // The self-signed certificate has a key of its own; the good and the expired one share the
        // server key. s_server refuses to start with a key that does not belong to its
        // certificate.
        const std::string &key = k.server_pem == c.self_pem ? c.self_key : c.server_key;
        ASSERT_TRUE(server.start(k.server_pem, key, "-tls1_2", "AES256-SHA256"));
        // Declared after the server, so it is destroyed first: our end of the connection closes
        // before the peer object goes away.
        Client client;
        EXPECT_EQ(client.connect(server.port, k.ca, k.skip_date, k.host), k.expect) << server.peer.seen;
    }
}

namespace {

// Here our side is the server. It owns the listener, the accepted socket and the session, and
// keeps in printed what the library wrote to stdout during the handshake.
struct SClient {
    Child peer;
    int port = ++g_port;
    int lfd = -1;
    SSLSession *ssl = nullptr;
    int fd = -1;
    std::string printed;

    // Starts s_client with extra arguments against our server; returns the
    // result of our handshake (1, or the server session's code).
    int run(const std::vector<std::string> &args) {
        // The listener must exist before the child starts, since s_client tries to connect once
        // and gives up if it is refused.
        lfd = listen_loopback(port);
        if (lfd < 0)
            return 0;
        std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                         "127.0.0.1:" + std::to_string(port), "-servername", "camera.test"};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!peer.start(argv))
            return 0;
        fd = accept_within(lfd, kWaitMs);
        if (fd < 0)
            return 0;
        // Capturing starts only after the last early return, because googletest allows one stdout
        // capture at a time and an unfinished one would break the next test that captures. It has
        // to start before setSSLAccept, which already runs the first handshake step.
        testing::internal::CaptureStdout();
        ssl = setSSLAccept(fd, certs().server_key.c_str(), certs().server_pem.c_str());
        int r = ssl ? drive(ssl, SSLAccept) : 0;
        printed = testing::internal::GetCapturedStdout();
        return r;
    }
    ~SClient() {
        // The session goes before the socket it works on. The socket and the listener remain this
        // struct's to close.
        freeSrvSSL(ssl);
        if (fd >= 0)
            close(fd);
        if (lfd >= 0)
            close(lfd);
    }
};

}  // namespace

TEST(AgainstSClient, Tls12WithAes256Sha256) {
    SClient c;
    ASSERT_EQ(c.run({"-tls1_2", "-cipher", "AES256-SHA256"}), 1) << c.peer.seen;
    EXPECT_TRUE(c.peer.wait_for("Cipher is AES256-SHA256")) << c.peer.seen;
    const std::string down = "hello from the camera's server\n";
    EXPECT_EQ(sslSendData(c.ssl, down.data(), static_cast<int>(down.size()), 100),
              static_cast<int>(down.size()));
    EXPECT_TRUE(c.peer.wait_for(down)) << c.peer.seen;
    c.peer.send("hello from s_client\n");
    EXPECT_NE(read_until(c.ssl, "hello from s_client\n").find("hello from s_client\n"), std::string::npos);
    // End of s_client's input: it sends close_notify.
    c.peer.close_stdin();
    char buf[64];
    long long end = now_ms() + kWaitMs;
    // Reads until the session reports ZERO_RETURN, the sign of a received close_notify. A plain
    // end of the TCP stream would not satisfy the check below, so this tells an orderly TLS close
    // from a dropped connection.
    while (now_ms() < end && SSLGetLastError(c.ssl) != SSL_ERR_ZERO_RETURN)
        sslRecvData(c.ssl, buf, sizeof buf, 10);
    EXPECT_EQ(SSLGetLastError(c.ssl), SSL_ERR_ZERO_RETURN);
    // The library prints a line for a suite it cannot match, as OnlyAes128ShaHasNoMatch shows;
    // silence means that the first one offered was taken.
    EXPECT_EQ(c.printed, "") << "the first suite offered matched";
}

TEST(AgainstSClient, Tls11IsRefused) {
    SClient c;
    // Security level 0 lets s_client offer TLS 1.1 at all. Without it the client would give up by
    // itself and the refusal would not be our server's.
    EXPECT_EQ(c.run({"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}), SSL_ERR_VERSION) << c.peer.seen;
    EXPECT_TRUE(c.peer.wait_for("alert protocol version")) << c.peer.seen;
}

TEST(AgainstSClient, OnlyAes128ShaHasNoMatch) {
    SClient c;
    // The text checked below has one line for each suite tried, its two bytes in hex: 0x002f is
    // AES128-SHA and 0x00ff the signalling value. It also shows that the search went through the
    // whole list before it failed.
    EXPECT_EQ(c.run({"-tls1_2", "-cipher", "AES128-SHA"}), SSL_ERR_MATCH_SUITE) << c.peer.seen;
    // s_client adds the renegotiation signalling value after its suite.
    EXPECT_EQ(c.printed, "the cipher is 0-2f\nthe cipher is 0-ff\n");
    EXPECT_TRUE(c.peer.wait_for("alert handshake failure")) << c.peer.seen;
}

// Appends the high byte first, as TLS does: 202 becomes 00 ca. Only the low 16 bits are kept, so v
// must not be over 65535.
void put16(std::string *out, size_t v) {
    *out += static_cast<char>((v >> 8) & 0xff);
    *out += static_cast<char>(v & 0xff);
}

// A hand-made ClientHello record: no openssl build offers over 100 suites or
// a 33-byte session id.
std::string raw_client_hello(uint16_t version, size_t sid_len, const std::vector<uint16_t> &suites) {
    // The body has to be complete before the headers, because both lengths are taken from its
    // size. For 101 suites and no session id it has 2 + 32 + 1 + 0 + 2 + 202 + 2 = 241 bytes, so
    // the record length is 245 and the whole record 250 bytes. There are no extensions, which TLS
    // 1.2 permits.
    std::string body;
    put16(&body, version);
    body += std::string(32, 'r');
    // The length is a single byte written as given, so a session id longer than the protocol's 32
    // bytes can be announced and sent.
    body += static_cast<char>(sid_len);
    body += std::string(sid_len, 's');
    put16(&body, suites.size() * 2);
    for (uint16_t suite : suites) put16(&body, suite);
    body += std::string("\x01\x00", 2);  // null compression only
    std::string rec = std::string("\x16\x03\x01", 3);
    // The 4 extra bytes are the handshake header: one byte of type and three of length.
    put16(&rec, body.size() + 4);
    // Type 1 is ClientHello, and the zero is the top byte of the 24-bit length whose lower two
    // follow. The explicit size is needed because the literal contains a zero byte, where the
    // plain constructor would stop.
    rec += std::string("\x01\x00", 2);
    put16(&rec, body.size());
    return rec + body;
}

TEST(AgainstRawClient, SuiteListOverTwoHundredBytes) {
    TcpPair t;
    ASSERT_TRUE(t.open());
    int cfd = t.cfd, sfd = t.sfd;
    std::vector<uint16_t> suites;
    // 101 suites of two bytes give 202 bytes, just past the 200 in the test's name. The length
    // alone must cause the refusal: the expected code is the buffer error, not the one for no
    // matching suite.
    for (int i = 0; i < 101; ++i) suites.push_back(static_cast<uint16_t>(0x0100 + i));
    std::string rec = raw_client_hello(0x0303, 0, suites);
    ASSERT_EQ(send(cfd, rec.data(), rec.size(), 0), static_cast<ssize_t>(rec.size()));
    SSLSession *s = setSSLAccept(sfd, certs().server_key.c_str(), certs().server_pem.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(drive(s, SSLAccept), SSL_ERR_BUFFER);
    // An unencrypted alert record is 5 bytes of header, then level and description. So alert[0] is
    // the content type, 21 for alert, and alert[6] the reason.
    char alert[7];
    // The client socket does not block, so this works only because drive returns after the server
    // has sent its alert.
    ASSERT_EQ(recv(cfd, alert, sizeof alert, 0), 7);
    EXPECT_EQ(alert[0], 21);
    EXPECT_EQ(alert[6], 50);  // decode_error
    freeSrvSSL(s);
}

// A hello already queued when setSSLAccept runs is refused by its first
// step. A server that waits for the next readable event would wait for ever
// (the client sent all it will send): the next SSLAccept call, made at once,
// reports the refusal, and nothing was closed behind the caller's back.
TEST(AgainstRawClient, QueuedRefusedHelloIsReportedByTheNextAccept) {
    struct Case {
        const char *what;
        uint16_t version;
        size_t sid_len;
        std::vector<uint16_t> suites;
        int code;
        int alert;
    };
    // Each row has one fault. Suite 0x003d is the AES256-SHA256 our server accepts elsewhere, so
    // the first and last rows can fail only for the version and the session id. The alerts are 70
    // protocol_version, 40 handshake_failure and 50 decode_error.
    const Case cases[] = {
        {"TLS 1.1 only", 0x0302, 32, {0x003d}, SSL_ERR_VERSION, 70},
        {"TLS 1.3 suites only", 0x0303, 32, {0x1301, 0x1302, 0x1303}, SSL_ERR_MATCH_SUITE, 40},
        {"no common suite", 0x0303, 32, {0x002f}, SSL_ERR_MATCH_SUITE, 40},
        {"33-byte session id", 0x0303, 33, {0x003d}, SSL_ERR_BUFFER, 50},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        TcpPair t;
        ASSERT_TRUE(t.open());
        std::string rec = raw_client_hello(k.version, k.sid_len, k.suites);
        ASSERT_EQ(send(t.cfd, rec.data(), rec.size(), 0), static_cast<ssize_t>(rec.size()));
        // Waits until the hello can be read at the server's end. Otherwise setSSLAccept might find
        // nothing yet and leave the refusal to a later step, which is not the case tested here.
        pollfd queued{t.sfd, POLLIN, 0};
        ASSERT_EQ(poll(&queued, 1, kWaitMs), 1);
        testing::internal::CaptureStdout();
        SSLSession *s = setSSLAccept(t.sfd, certs().server_key.c_str(), certs().server_pem.c_str());
        testing::internal::GetCapturedStdout();
        ASSERT_NE(s, nullptr);
        char alert[7];
        // Read before any SSLAccept call of the test's own, so the alert must have been sent from
        // within setSSLAccept.
        ASSERT_EQ(recv(t.cfd, alert, sizeof alert, 0), 7) << "the refusal went out";
        EXPECT_EQ(alert[0], 21);
        EXPECT_EQ(alert[6], k.alert);
        // The second round shows that the failure sticks: a repeated call gives the same code and
        // does not start over or wait for input.
        for (int call = 0; call < 2; ++call) {
            EXPECT_EQ(SSLAccept(s), -1) << "call " << call;
            EXPECT_EQ(SSLGetLastError(s), k.code) << "call " << call;
        }
        EXPECT_NE(fcntl(t.sfd, F_GETFD), -1) << "the caller's socket stays open";
        char more;
        // A closed connection would return 0 here and further data 1; only an open, silent one
        // gives -1 with EAGAIN.
        EXPECT_EQ(recv(t.cfd, &more, 1, MSG_DONTWAIT), -1) << "no close and nothing more sent";
        EXPECT_EQ(errno, EAGAIN);
        freeSrvSSL(s);
    }
}

TEST(SocketCallbacks, ConnectionResetOnLoopback) {
    TcpPair t;
    ASSERT_TRUE(t.open());
    int cfd = t.cfd;
    // Closing with a zero linger time resets the connection.
    linger l{1, 0};
    setsockopt(t.sfd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(t.sfd);
    // Keeps the destructor from closing the number again, which by then could belong to another
    // descriptor.
    t.sfd = -1;
    pollfd p{cfd, POLLIN, 0};
    // poll reports errors and hang-ups even when only POLLIN is asked for, so it returns 1 once
    // the reset has arrived.
    ASSERT_EQ(poll(&p, 1, kWaitMs), 1);
    SSLCtx *ctx = SSLCtxNew(SSLClientMethod());
    SSLSession *s = SSLNew(ctx);
    char buf[8];
    // The callback is called directly, with the address of the descriptor as its context. The
    // session is there only because the signature needs one; it is not attached to the socket. A
    // reset must get its own code, apart from an ordinary close.
    EXPECT_EQ(EmbedReceive(s, buf, sizeof buf, &cfd), SSL_CBIO_ERR_CONN_RST);
    SSLFree(s);
    SSLCtxFree(ctx);
}

// ------------------------------------------------------ the modern policy

namespace {

// The same rows serve both directions, so the flags must be valid for s_server and s_client alike.
// The protocol text is checked only where s_server is the peer.
struct PeerSetting {
    const char *name;
    std::vector<std::string> args;  // s_server or s_client version and suite flags
    bool ecdsa;                     // the server's certificate has a P-256 key
    const char *protocol;           // as the openssl peer reports it
    const char *suite;
};

// RSA and ECDSA certificates, TLS 1.3 and the two TLS 1.2 AEAD families.
const PeerSetting kModernSettings[] = {
    {"Tls13Rsa", {"-tls1_3"}, false, "TLSv1.3", "TLS_AES_128_GCM_SHA256"},
    {"Tls13Ecdsa", {"-tls1_3"}, true, "TLSv1.3", "TLS_AES_128_GCM_SHA256"},
    {"Tls12EcdheRsaAesGcm", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, false, "TLSv1.2",
     "ECDHE-RSA-AES128-GCM-SHA256"},
    {"Tls12EcdheEcdsaChacha", {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, true, "TLSv1.2",
     "ECDHE-ECDSA-CHACHA20-POLY1305"},
};

// Certificate, key and CA are picked by the same flag in this and the next two helpers. They must
// change together, or the server will not start or the client will not trust it.
const std::string &server_pem_of(const PeerSetting &s) {
    return s.ecdsa ? certs().ec_server_pem : certs().server_pem;
}
const std::string &server_key_of(const PeerSetting &s) {
    return s.ecdsa ? certs().ec_server_key : certs().server_key;
}
const std::string &ca_of(const PeerSetting &s) { return s.ecdsa ? certs().ec_ca_pem : certs().ca_pem; }

// An s_server for `accepts` connections with a setting's flags.
struct PolicySServer {
    Child peer;
    int port = ++g_port;
    bool start(const PeerSetting &s, int accepts) {
        // The accept count must equal the number of clients a test connects, failed handshakes
        // included: with too high a count s_server waits for another connection instead of
        // exiting. Even a bare TCP connect uses one up, so a separate probe for readiness would
        // upset the count.
        std::vector<std::string> argv = {"openssl", "s_server", "-brief", "-accept",
                                         "127.0.0.1:" + std::to_string(port), "-cert", server_pem_of(s),
                                         "-key", server_key_of(s), "-naccept", std::to_string(accepts)};
        argv.insert(argv.end(), s.args.begin(), s.args.end());
        return peer.start(argv);
    }
};

// A client session of the given policy, verifying against ca for name.
struct PolicyClient {
    SSLCtx *ctx = nullptr;
    SSLSession *ssl = nullptr;
    int fd = -1;
    int connect(int port, int policy, const std::string &ca, const char *name) {
        fd = connect_loopback(port);
        ctx = fd >= 0 ? sslClientCtxInit(ca.c_str(), 1, 0) : nullptr;
        // The policy is set on the context before the session is made from it, and a refused
        // policy ends the set-up with 0.
        if (!ctx || tether_set_tls_policy(ctx, policy) != 0)
            return 0;
        ssl = sslClientInit(ctx, fd);
        if (!ssl || SSLCheckDomainName(ssl, name) != 1)
            return 0;
        return drive(ssl, SSLConnect);
    }
    ~PolicyClient() {
        if (ssl) {
            sslClientClose(ssl);
        } else {
            SSLCtxFree(ctx);
            if (fd >= 0)
                close(fd);
        }
    }
};

class ModernAgainstSServer : public ::testing::TestWithParam<PeerSetting> {};

INSTANTIATE_TEST_SUITE_P(Settings, ModernAgainstSServer, ::testing::ValuesIn(kModernSettings),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// One s_server per setting for three clients in turn: the modern policy
// completes and carries data both ways, a wrong expected name is refused,
// and the default policy finds nothing it shares and fails.
TEST_P(ModernAgainstSServer, HandshakeDataNameCheckAndNoFallback) {
    const PeerSetting &s = GetParam();
    PolicySServer server;
    ASSERT_TRUE(server.start(s, 3));
    {
        // The block ends this client's connection before the next one starts, which matters
        // because s_server handles one connection at a time.
        PolicyClient client;
        ASSERT_EQ(client.connect(server.port, TETHER_TLS_POLICY_MODERN, ca_of(s), "camera.test"), 1)
            << server.peer.seen;
        EXPECT_TRUE(server.peer.wait_for(std::string("Protocol version: ") + s.protocol + "\n"))
            << server.peer.seen;
        EXPECT_TRUE(server.peer.wait_for(std::string("Ciphersuite: ") + s.suite + "\n")) << server.peer.seen;
        const std::string up = "modern hello from the camera\n";
        ASSERT_EQ(sslSendData(client.ssl, up.data(), static_cast<int>(up.size()), 100),
                  static_cast<int>(up.size()));
        EXPECT_TRUE(server.peer.wait_for(up)) << server.peer.seen;
        server.peer.send("modern hello from s_server\n");
        EXPECT_NE(read_until(client.ssl, "modern hello from s_server\n").find("modern hello from s_server\n"),
                  std::string::npos);
        EXPECT_EQ(SSLShutdown(client.ssl), 1);
    }
    {
        PolicyClient client;
        // Same policy and CA as before, so only the name can be the cause.
        EXPECT_EQ(client.connect(server.port, TETHER_TLS_POLICY_MODERN, ca_of(s), "door.test"),
                  SSL_ERR_DOMAIN_MISMATCH)
            << server.peer.seen;
    }
    {
        PolicyClient client;
        // The CA and the name are right and only the policy differs. The expected code is a
        // received fatal alert: s_server turns the offer down, not our own checks.
        EXPECT_EQ(client.connect(server.port, TETHER_TLS_POLICY_SPEC, ca_of(s), "camera.test"),
                  SSL_ERR_ALERT_FATAL)
            << server.peer.seen;
    }
    // s_server must still exit with 0, although two of its three handshakes failed.
    EXPECT_EQ(server.peer.finish(), 0) << server.peer.seen;
}

namespace {

// Our server with the modern policy against one s_client; the result of our
// handshake (1, or the session's code).
struct ModernSClient {
    // Unlike SClient, this one builds context and session itself, because the policy has to be set
    // between the two steps that setSSLAccept does in one call.
    Child peer;
    int port = ++g_port;
    int lfd = -1, fd = -1;
    SSLCtx *ctx = nullptr;
    SSLSession *ssl = nullptr;
    int run(const std::vector<std::string> &args, bool ecdsa) {
        lfd = listen_loopback(port);
        std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                         "-servername", "camera.test"};
        argv.insert(argv.end(), args.begin(), args.end());
        if (lfd < 0 || !peer.start(argv))
            return 0;
        fd = accept_within(lfd, kWaitMs);
        const Certs &c = certs();
        ctx = fd >= 0 ? sslCtxInit((ecdsa ? c.ec_server_key : c.server_key).c_str(),
                                   (ecdsa ? c.ec_server_pem : c.server_pem).c_str())
                      : nullptr;
        if (!ctx || tether_set_tls_policy(ctx, TETHER_TLS_POLICY_MODERN) != 0)
            return 0;
        ssl = SSLNew(ctx);
        if (!ssl)
            return 0;
        SSLSetFd(ssl, fd);
        // Tells the session that its socket does not block, which accept_within has already
        // arranged, so a step with no input comes back as WANT_READ for drive to handle.
        SSLSetUsingNonblock(ssl, 1);
        return drive(ssl, SSLAccept);
    }
    ~ModernSClient() {
        // Released in order of use: the session, then the context it came from, then the sockets.
        // All of them belong to this struct.
        SSLFree(ssl);
        SSLCtxFree(ctx);
        for (int f : {fd, lfd})
            if (f >= 0)
                close(f);
    }
};

class ModernServerAgainstSClient : public ::testing::TestWithParam<PeerSetting> {};

INSTANTIATE_TEST_SUITE_P(Settings, ModernServerAgainstSClient, ::testing::ValuesIn(kModernSettings),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

TEST_P(ModernServerAgainstSClient, HandshakeAndDataBothWays) {
    const PeerSetting &s = GetParam();
    ModernSClient c;
    ASSERT_EQ(c.run(s.args, s.ecdsa), 1) << c.peer.seen;
    // The TLS 1.3 rows give s_client no suite, so for them this also pins which suite our server
    // picks from the client's default offer.
    EXPECT_TRUE(c.peer.wait_for(std::string(", Cipher is ") + s.suite)) << c.peer.seen;
    const std::string down = "modern hello from the camera's server\n";
    EXPECT_EQ(sslSendData(c.ssl, down.data(), static_cast<int>(down.size()), 100),
              static_cast<int>(down.size()));
    EXPECT_TRUE(c.peer.wait_for(down)) << c.peer.seen;
    c.peer.send("hello from s_client\n");
    EXPECT_NE(read_until(c.ssl, "hello from s_client\n").find("hello from s_client\n"), std::string::npos);
}

// What the modern server turns away, and whose order of suites wins.
TEST(ModernServerAgainstSClientChecks, RefusalsAndServerOrder) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int expect;
        const char *alert;  // as s_client reports the one it received
    } cases[] = {
        {"static RSA with CBC only", {"-tls1_2", "-cipher", "AES256-SHA256:AES128-SHA"}, SSL_ERR_MATCH_SUITE,
         "alert handshake failure"},
        {"ECDHE with CBC only", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA"},
         SSL_ERR_MATCH_SUITE, "alert handshake failure"},
        {"TLS 1.1", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, SSL_ERR_VERSION, "alert protocol version"},
        {"TLS 1.0", {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, SSL_ERR_VERSION, "alert protocol version"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ModernSClient c;
        // All rows use the RSA certificate, which suits the RSA suites they offer, so a refusal
        // comes from the policy and not from a key of the wrong kind.
        EXPECT_EQ(c.run(k.args, false), k.expect) << c.peer.seen;
        EXPECT_TRUE(c.peer.wait_for(k.alert)) << c.peer.seen;
    }
    ModernSClient c;
    // s_client offers its suites in the order written, ChaCha20 first. Both are acceptable, so
    // ending up with AES-GCM proves that the server's order decides; by the client's order
    // ChaCha20 would be reported.
    ASSERT_EQ(c.run({"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256"}, false), 1)
        << c.peer.seen;
    EXPECT_TRUE(c.peer.wait_for(", Cipher is ECDHE-RSA-AES128-GCM-SHA256")) << c.peer.seen;
}
