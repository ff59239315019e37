// Ready-made sessions from files on socket pairs: file limits and final
// newlines, the server counter, the client context variants, the retrying
// data functions and the free/close variants.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "tls_support.h"

using namespace tls_test;

namespace {

// Counts the entries of /proc/self/fd whose name has no leading dot. The descriptor opendir itself
// holds is counted too, so the result is one too high; callers compare two results, where that
// extra one cancels out.
int open_fds() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// `text` preceded by filler lines so that the file has exactly `size` bytes.
std::string padded_to(const std::string &text, size_t size) {
    std::string fill;
    // Whole six-byte lines are added while they still fit. `size` must be at least text.size():
    // below that, the unsigned subtraction after the loop wraps around and std::string throws.
    while (fill.size() + text.size() + 6 <= size)
        fill += "xxxxx\n";
    // The remaining 0 to 5 bytes have no newline, so they stand on the same line as the start of
    // `text`. With 1,679 bytes of text, a size of 1799 takes 20 filler lines and no remainder;
    // 1800 takes the same 20 and one more x.
    fill += std::string(size - fill.size() - text.size(), 'x');
    return fill + text;
}

std::string key_text() { return read_file(certs().server_key); }
std::string cert_text() { return read_file(certs().server_pem); }

std::string file_with(const std::string &name, const std::string &text) {
    std::string path = temp_path(name);
    write_file(path, text);
    return path;
}

// Counts calls to the receive and send callbacks of sessions made after
// install(); delegates to the socket callbacks.
int g_recv_calls, g_send_calls;
// While set, counting_send reports a full socket without touching it, so a test can stall the
// engine's output at will and release it later.
bool g_refuse_sends;
int counting_recv(SSLSession *s, char *buf, int sz, void *ctx) {
    ++g_recv_calls;
    // ctx goes through unchanged, since the socket callback finds its descriptor there.
    return EmbedReceive(s, buf, sz, ctx);
}
int counting_send(SSLSession *s, char *buf, int sz, void *ctx) {
    ++g_send_calls;
    return g_refuse_sends ? SSL_CBIO_ERR_WANT_WRITE : EmbedSend(s, buf, sz, ctx);
}

// A server session from setSSLAccept and a client session from
// sslClientInit on the two ends of a non-blocking socket pair.
struct SessionPair {
    int fds[2] = {-1, -1};
    SSLSession *server = nullptr, *client = nullptr;
    // Returns true once both handshakes are complete. A null `ca` also turns verification off.
    // After a failure the destructor still releases the sessions and descriptors stored so far.
    bool open(const char *ca = certs().ca_pem.c_str(), bool counting = false) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
            return false;
        server = setSSLAccept(fds[0], certs().server_key.c_str(), certs().server_pem.c_str());
        SSLCtx *ctx = sslClientCtxInit(ca, ca != nullptr, 0);
        if (!server || !ctx)
            return false;
        // The callbacks are set on the context before sslClientInit, because a session takes them
        // over when it is made.
        if (counting) {
            CyaSSL_SetIORecv(ctx, counting_recv);
            CyaSSL_SetIOSend(ctx, counting_send);
        }
        client = sslClientInit(ctx, fds[1]);
        if (!client)
            return false;
        // One thread plays both ends, which works only because the sockets do not block: each call
        // goes as far as it can and leaves the rest to the peer. A side that has finished is
        // called again and must keep returning 1 until the other is done as well.
        for (int i = 0; i < 100; ++i) {
            int c = SSLConnect(client), s = SSLAccept(server);
            if (c == 1 && s == 1)
                return true;
        }
        return false;
    }
    // Sessions go before descriptors, as sslClientFree still writes close_notify to the socket. A
    // test that releases the client itself must set `client` to null, and one that closes a socket
    // must set its entry in fds to -1, or both would be released twice.
    ~SessionPair() {
        if (client)
            sslClientFree(client);
        freeSrvSSL(server);
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
};

}  // namespace

TEST(TlsServerFiles, FinalNewlineAndBufferLimits) {
    const std::string key = key_text(), cert = cert_text();
    ASSERT_EQ(key.back(), '\n');
    ASSERT_LT(key.size(), SSL_SERVER_KEY_BUF_SIZE - 1u) << "test key must leave room for padding";
    struct Case {
        const char *name;
        std::string key, cert;
        bool loads;
    } cases[] = {
        {"as written", key, cert, true},
        {"key without final newline", key.substr(0, key.size() - 1), cert, false},
        {"certificate without final newline", key, cert.substr(0, cert.size() - 1), false},
        {"key of 1799 bytes", padded_to(key, SSL_SERVER_KEY_BUF_SIZE - 1), cert, true},
        {"key of 1800 bytes", padded_to(key, SSL_SERVER_KEY_BUF_SIZE), cert, false},
        {"certificate of 5199 bytes", key, padded_to(cert, SSL_SERVER_CERT_BUF_SIZE - 1), true},
        {"certificate of 5200 bytes", key, padded_to(cert, SSL_SERVER_CERT_BUF_SIZE), false},
        {"empty key", "", cert, false},
        {"certificate as key", cert, cert, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string kp = file_with("k.pem", c.key), cp = file_with("c.pem", c.cert);
        // Both baselines are taken anew for every case, so a context loaded in an earlier round
        // cannot shift the expected counts.
        int before = serverSslCnt, fds = open_fds();
        SSLCtx *ctx = sslCtxInit(kp.c_str(), cp.c_str());
        EXPECT_EQ(ctx != nullptr, c.loads);
        EXPECT_EQ(serverSslCnt, before + (c.loads ? 1 : 0));
        // Checked while the context is still alive: loading must have closed both files, not
        // merely put it off until the context is freed.
        EXPECT_EQ(open_fds(), fds) << "no descriptor left open";
        SSLCtxFree(ctx);
    }
}

TEST(TlsServerFiles, MissingFilesAndNullPaths) {
    int before = serverSslCnt, fds = open_fds();
    const char *key = certs().server_key.c_str(), *cert = certs().server_pem.c_str();
    std::string missing = temp_path("missing.pem");
    // Each of the two files is missing once while the other is readable, so the failure after one
    // file has already been read is covered whichever is read first.
    EXPECT_EQ(sslCtxInit(key, missing.c_str()), nullptr);
    EXPECT_EQ(sslCtxInit(missing.c_str(), cert), nullptr);
    EXPECT_EQ(sslCtxInit(nullptr, cert), nullptr);
    EXPECT_EQ(sslCtxInit(key, nullptr), nullptr);
    EXPECT_EQ(setSSLAccept(3, nullptr, cert), nullptr);
    EXPECT_EQ(setSSLAccept(3, key, missing.c_str()), nullptr);
    EXPECT_EQ(serverSslCnt, before);
    EXPECT_EQ(open_fds(), fds);
}

TEST(TlsSessions, ServerCounterAndHandshakeOverASocketPair) {
    int before = serverSslCnt;
    {
        SessionPair a, b;
        ASSERT_TRUE(a.open());
        ASSERT_TRUE(b.open());
        EXPECT_EQ(serverSslCnt, before + 2);
        EXPECT_EQ(sslGetsocket(a.client), a.fds[1]);
        EXPECT_EQ(sslGetsocket(a.server), a.fds[0]);
        EXPECT_EQ(SSLGetUsingNonblock(a.client), 1);
        EXPECT_EQ(SSLGetUsingNonblock(a.server), 1);
        const char msg[] = "frame header";
        // sizeof counts the terminating NUL, so 13 bytes travel for the 12 characters; that lets
        // EXPECT_STREQ read the uninitialised buffer below.
        EXPECT_EQ(sslSendData(a.client, msg, sizeof msg, 100), static_cast<int>(sizeof msg));
        char buf[64];
        EXPECT_EQ(sslRecvData(a.server, buf, sizeof buf, 30), static_cast<int>(sizeof msg));
        EXPECT_STREQ(buf, msg);
    }
    EXPECT_EQ(sslGetsocket(nullptr), -1);
}

TEST(TlsSessions, DataFunctionArgumentsAndAttempts) {
    SessionPair p;
    ASSERT_TRUE(p.open(certs().ca_pem.c_str(), true));
    char buf[32];
    EXPECT_EQ(sslRecvData(nullptr, buf, sizeof buf, 1), -1);
    EXPECT_EQ(sslRecvData(p.client, nullptr, sizeof buf, 1), -1);
    EXPECT_EQ(sslRecvData(p.client, buf, 0, 1), -1);
    g_recv_calls = 0;
    // Zero attempts is an argument error (-1) for receiving, whereas attempts that find no data
    // give 0. Sending differs: zero still tries once, and only a negative count is refused.
    EXPECT_EQ(sslRecvData(p.client, buf, sizeof buf, 0), -1);
    EXPECT_EQ(g_recv_calls, 0) << "no attempt at all";
    EXPECT_EQ(sslRecvData(p.client, buf, sizeof buf, 30), 0) << "nothing to read";
    // Each attempt reaches the receive callback exactly once, so the number of calls is the number
    // of attempts.
    EXPECT_EQ(g_recv_calls, 30);

    EXPECT_EQ(sslSendData(nullptr, "x", 1, 1), -1);
    EXPECT_EQ(sslSendData(p.client, nullptr, 1, 1), -1);
    EXPECT_EQ(sslSendData(p.client, "x", 0, 1), -1);
    EXPECT_EQ(sslSendData(p.client, "x", 1, -1), -1);
    g_refuse_sends = true;
    g_send_calls = 0;
    EXPECT_EQ(sslSendData(p.client, "abc", 3, 0), 0) << "the socket takes nothing";
    EXPECT_EQ(g_send_calls, 1) << "zero attempts still make one";
    g_send_calls = 0;
    // The same three bytes are offered again, because the record made by the first refused call is
    // still waiting to go out.
    EXPECT_EQ(sslSendData(p.client, "abc", 3, 5), 0);
    EXPECT_EQ(g_send_calls, 5);
    g_refuse_sends = false;
    // The engine resumes the pending record: the data arrives once.
    EXPECT_EQ(sslSendData(p.client, "abc", 3, 5), 3);
    EXPECT_EQ(sslRecvData(p.server, buf, sizeof buf, 30), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST(TlsSessions, ClientContextVariants) {
    // No CA and no verification: any server certificate will do.
    SessionPair any;
    EXPECT_TRUE(any.open(nullptr));

    std::string no_pem = file_with("no_pem.txt", "there is no certificate in here\n");
    EXPECT_EQ(sslClientCtxInit(no_pem.c_str(), 1, 0), nullptr);
    EXPECT_EQ(sslClientCtxInit(temp_path("absent.pem").c_str(), 1, 0), nullptr);
    std::string empty = file_with("empty.pem", "");
    EXPECT_EQ(sslClientCtxInit(empty.c_str(), 1, 0), nullptr);

    SSLCtx *ctx = sslClientCtxInit(certs().ca_pem.c_str(), 1, 0);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(sslClientInit(ctx, -1), nullptr);
    EXPECT_EQ(sslClientInit(nullptr, 3), nullptr);
    // sslClientInit leaves the context with the caller when it fails, so it is freed here. After a
    // success SessionPair frees only the session.
    SSLCtxFree(ctx);
}

TEST(TlsSessions, FreeAndCloseVariants) {
    EXPECT_EQ(sslClientClose(nullptr), 0);
    sslClientFree(nullptr);
    freeSrvSSL(nullptr);
    {
        // sslClientFree: close_notify reaches the server, the socket stays.
        SessionPair p;
        ASSERT_TRUE(p.open());
        sslClientFree(p.client);
        p.client = nullptr;
        // F_GETFD fails on a closed descriptor, which makes it a test for whether the socket is
        // still open.
        EXPECT_NE(fcntl(p.fds[1], F_GETFD), -1);
        char buf[8];
        EXPECT_EQ(sslRecvData(p.server, buf, sizeof buf, 5), 0);
        // sslRecvData returns 0 for an empty socket as well; only the error code shows that
        // close_notify arrived.
        EXPECT_EQ(SSLGetLastError(p.server), SSL_ERR_ZERO_RETURN);
    }
    {
        // sslClientClose closes the socket too.
        SessionPair p;
        ASSERT_TRUE(p.open());
        int fd = p.fds[1];
        EXPECT_EQ(sslClientClose(p.client), 0);
        p.client = nullptr;
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);
        // The number may already belong to another file by the time the destructor runs, so it
        // must not be closed a second time.
        p.fds[1] = -1;
    }
}

TEST(TlsSocketCallbacks, ResultTable) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    SSLCtx *ctx = SSLCtxNew(SSLClientMethod());
    SSLSession *s = SSLNew(ctx);
    SSLSetFd(s, fds[0]);
    // The callbacks use the descriptor behind the pointer they are given, not the one set on the
    // session. 1000 stands for a descriptor that is not open.
    int fd = fds[0], bad = 1000;
    char buf[8] = "abc";
    EXPECT_EQ(EmbedReceive(s, buf, sizeof buf, &fd), SSL_CBIO_ERR_WANT_READ) << "EAGAIN";
    EXPECT_EQ(EmbedSend(s, buf, 3, &fd), 3);
    EXPECT_EQ(recv(fds[1], buf, sizeof buf, 0), 3);
    EXPECT_EQ(send(fds[1], "xy", 2, 0), 2);
    // The read flags reach recv: a peek leaves the data in place.
    CyaSSL_SetIOReadFlags(s, MSG_PEEK);
    EXPECT_EQ(EmbedReceive(s, buf, sizeof buf, &fd), 2);
    CyaSSL_SetIOReadFlags(s, 0);
    EXPECT_EQ(EmbedReceive(s, buf, sizeof buf, &fd), 2);
    EXPECT_EQ(EmbedReceive(s, buf, sizeof buf, &bad), SSL_CBIO_ERR_GENERAL) << "EBADF";
    EXPECT_EQ(EmbedSend(s, buf, 1, &bad), SSL_CBIO_ERR_GENERAL) << "EBADF";
    // Both directions have been read empty by now. On Linux, closing a Unix socket with unread
    // data would give the peer ECONNRESET instead of an end of stream.
    close(fds[1]);
    EXPECT_EQ(EmbedReceive(s, buf, sizeof buf, &fd), SSL_CBIO_ERR_CONN_CLOSE) << "orderly close";
    EXPECT_EQ(EmbedSend(s, buf, 1, &fd), SSL_CBIO_ERR_CONN_CLOSE) << "EPIPE, and no SIGPIPE";
    SSLFree(s);
    SSLCtxFree(ctx);
    close(fds[0]);
}

// A record half sent when the socket filled up is still in the engine's
// output buffer. Freeing the client then must not put close_notify behind
// it: the engine would write the alert over the unsent part and send bytes
// from past the end of its buffer. The peer reads the whole records that
// went out and then the end of the stream, never a record it cannot
// decrypt.
TEST(TlsSessions, FreeWithARecordHalfSentSendsNothingElse) {
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len), 0);
    int cfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    // Set before connecting, and small, so that the writes below soon fill the socket and stop in
    // the middle of a record.
    setsockopt(cfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ASSERT_EQ(connect(cfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    int sfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ASSERT_GE(sfd, 0);
    close(lfd);
    // Only after the blocking connect has completed; from here on both ends run in this one
    // thread, and neither may wait for the other.
    ASSERT_EQ(sock_non_block(cfd), 0);
    SSLSession *server = setSSLAccept(sfd, certs().server_key.c_str(), certs().server_pem.c_str());
    SSLSession *client = sslClientInit(sslClientCtxInit(certs().ca_pem.c_str(), 1, 0), cfd);
    ASSERT_NE(server, nullptr);
    ASSERT_NE(client, nullptr);
    bool up = false;
    for (int i = 0; i < 1000 && !up; ++i) {
        int c = SSLConnect(client), s = SSLAccept(server);
        up = c == 1 && s == 1;
        usleep(100);
    }
    ASSERT_TRUE(up);

    // A TLS record holds at most 16,384 bytes of plaintext, so each 64 KiB write spans at least
    // four records.
    std::vector<char> chunk(64 * 1024, 'z');
    int written = 0;
    while (SSLWrite(client, chunk.data(), static_cast<int>(chunk.size())) > 0) written++;
    // The peer reads a little, so that the socket could take the alert.
    std::vector<char> buf(SSL_READ_MAX);
    long got = 0;
    int n;
    for (int i = 0; i < 4 && (n = sslRecvData(server, buf.data(), int(buf.size()), 200)) > 0; ++i)
        got += n;
    EXPECT_EQ(SSLShutdown(client), -1) << "close_notify behind a half-sent record";
    EXPECT_EQ(SSLGetLastError(client), SSL_ERR_WANT_WRITE);
    sslClientClose(client);

    while ((n = sslRecvData(server, buf.data(), static_cast<int>(buf.size()), 200)) > 0) got += n;
    EXPECT_EQ(n, 0) << "the peer read a record it could not decrypt: " << SSLGetLastError(server);
    // A lower bound, since the write that failed may have sent some whole records too: with two
    // complete writes, at least 131,072 bytes must arrive.
    EXPECT_GE(got, static_cast<long>(written) * static_cast<long>(chunk.size()));
    freeSrvSSL(server);
    // freeSrvSSL leaves the socket to its caller, while sslClientClose above has already closed
    // cfd.
    close(sfd);
}
