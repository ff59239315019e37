// The TLS server on the event loop against clients on loopback in a private
// namespace: good clients (the library's own client sessions) shake hands
// and exchange data; bad ones send a record header and wait, or garbage.
// The flood holds 1,100 such connections from a child process, more than
// the loop can watch at once.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "basalt.h"
#include "tether.h"
#include "tls_support.h"
#include "wait.h"

namespace {
// With g_no_accept4 the test program's accept4, below, answers as a kernel
// or C library without it would.
std::atomic<bool> g_no_accept4{false};
}  // namespace

// Takes the place of the C library's accept4 in this program and in the
// libraries it loads.
extern "C" __attribute__((visibility("default"))) int accept4(int fd, struct sockaddr *addr,
                                                              socklen_t *len, int flags) {
    using Fn = int (*)(int, struct sockaddr *, socklen_t *, int);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "accept4"));
    if (g_no_accept4) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, addr, len, flags);
}

namespace {

using tls_test::certs;

constexpr int kWaitMs = 20000;  // generous bound on every awaited event
constexpr int kFloodConnections = 1100;
constexpr int kGoodClients = 20;
// A TLS handshake record header announcing 200 bytes that never come.
const uint8_t kRecordHeader[5] = {0x16, 0x03, 0x01, 0x00, 0xc8};
const char kPing[] = "pan 30 tilt -5";

void start_loop_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        ASSERT_EQ(inet_init(), 0);
        std::thread([] { inet_start_loop(); }).detach();
    });
}

template <typename Pred>
bool wait_for(Pred pred, int timeout_ms = kWaitMs) {
    return testsupport::wait_for(pred, timeout_ms);
}

// Sessions the server handed over, taken by the test thread.
struct Ready {
    std::mutex m;
    std::deque<std::pair<SSLSession *, int>> items;
    static void cb(SSLSession *ssl, int sock, void *user) {
        Ready *r = static_cast<Ready *>(user);
        std::lock_guard<std::mutex> g(r->m);
        r->items.emplace_back(ssl, sock);
    }
    bool take(SSLSession **ssl, int *sock) {
        bool got = wait_for([&] {
            std::lock_guard<std::mutex> g(m);
            return !items.empty();
        });
        if (!got)
            return false;
        std::lock_guard<std::mutex> g(m);
        *ssl = items.front().first;
        *sock = items.front().second;
        items.pop_front();
        return true;
    }
    ~Ready() {
        for (auto &i : items) {
            SSLFree(i.first);
            close(i.second);
        }
    }
};

int listener(uint16_t *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(fd, SOMAXCONN) != 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return fd;
}

// Connects fd (blocking) to the server, or a new socket when fd is -1; the
// socket, or -1. Async-signal-safe calls only, so that the flood child may
// use it.
int dial(uint16_t port, int fd = -1) {
    if (fd < 0)
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// True when the server closes the connection (EOF or reset) within the
// bound; whatever it sends before (an alert) is read and dropped.
bool closed_by_server(int fd) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    char buf[256];
    while (std::chrono::steady_clock::now() < until) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) == 1 && read(fd, buf, sizeof buf) <= 0)
            return true;
    }
    return false;
}

SSLCtx *client_ctx() { return sslClientCtxInit(certs().ca_pem.c_str(), 1, 0); }

// A good client: handshake with verification of camera.test, then one
// message; the server side of it must come out of on_ready and read it.
// The session may be made beforehand on an unconnected socket, as making
// one takes a descriptor (the engine's random source).
void serve_good_client(uint16_t port, Ready *ready, SSLSession *client = nullptr,
                       bool check_flags = false) {
    if (!client)
        client = sslClientInit(client_ctx(), socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_NE(client, nullptr);
    int fd = dial(port, SSLGetFd(client));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fcntl(fd, F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(SSLCheckDomainName(client, "camera.test"), 1);
    int r = -1;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while ((r = SSLConnect(client)) != 1 && std::chrono::steady_clock::now() < until) {
        int err = SSLGetLastError(client);
        ASSERT_TRUE(err == SSL_ERR_WANT_READ || err == SSL_ERR_WANT_WRITE) << err;
        struct pollfd p = {fd, static_cast<short>(err == SSL_ERR_WANT_READ ? POLLIN : POLLOUT), 0};
        poll(&p, 1, 100);
    }
    ASSERT_EQ(r, 1) << "client handshake, engine code " << SSLGetLastError(client);
    ASSERT_EQ(sslSendData(client, kPing, sizeof kPing, 100), static_cast<int>(sizeof kPing));
    SSLSession *server = nullptr;
    int server_sock = -1;
    ASSERT_TRUE(ready->take(&server, &server_sock));
    if (check_flags) {
        EXPECT_NE(fcntl(server_sock, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(fcntl(server_sock, F_GETFD) & FD_CLOEXEC, 0);
    }
    char buf[64] = {};
    EXPECT_EQ(sslRecvData(server, buf, sizeof buf, 1000), static_cast<int>(sizeof kPing));
    EXPECT_STREQ(buf, kPing);
    SSLFree(server);
    close(server_sock);
    sslClientClose(client);
}

// The flood and the server side both need more descriptors than a default
// soft limit of 1,024.
bool raise_fd_limit(rlim_t want) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return false;
    if (rl.rlim_cur >= want)
        return true;
    if (rl.rlim_max < want)
        rl.rlim_max = want;  // root may raise the hard limit too
    rl.rlim_cur = want;
    return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// A child holding count connections that sent only a record header; it
// reports on ready_fd when all are open and exits when stop_fd closes. It
// runs with the descriptor limit given.
// With hold, the child dials only once flood_go() says so, so the parent
// can first change what the server may open.
pid_t start_flood(uint16_t port, int count, int *ready_fd, int *stop_fd,
                  struct rlimit limit = {RLIM_INFINITY, RLIM_INFINITY}, bool hold = false) {
    int ready[2], stop[2];
    if (pipe(ready) != 0 || pipe(stop) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(stop[1]);
        if (limit.rlim_cur != RLIM_INFINITY)
            setrlimit(RLIMIT_NOFILE, &limit);
        char go = 0;
        if (hold && read(stop[0], &go, 1) != 1)
            _exit(4);
        for (int i = 0; i < count; ++i) {
            int fd = dial(port);
            if (fd < 0 || write(fd, kRecordHeader, sizeof kRecordHeader) != sizeof kRecordHeader)
                _exit(2);
        }
        char c = 'k';
        if (write(ready[1], &c, 1) != 1)
            _exit(3);
        while (read(stop[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(stop[0]);
    *ready_fd = ready[0];
    *stop_fd = stop[1];
    return pid;
}

void flood_go(int stop_fd) {
    char c = 'g';
    ASSERT_EQ(write(stop_fd, &c, 1), 1);
}

// Waits for the flood child's report; false when it failed.
bool flood_ready(int ready_fd) {
    struct pollfd p = {ready_fd, POLLIN, 0};
    char c = 0;
    return poll(&p, 1, 3 * kWaitMs) == 1 && read(ready_fd, &c, 1) == 1;
}

void end_flood(pid_t pid, int ready_fd, int stop_fd) {
    close(stop_fd);
    close(ready_fd);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class TlsServer : public testing::Test {
protected:
    void SetUp() override {
        start_loop_once();
        fd_ = listener(&port_);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        tls_server_free(srv_);
        if (fd_ >= 0)
            close(fd_);
    }
    void make(int handshake_ms, int max_pending) {
        srv_ = tls_server_new(fd_, certs().server_key.c_str(), certs().server_pem.c_str(),
                              handshake_ms, max_pending, Ready::cb, &ready_);
        ASSERT_NE(srv_, nullptr);
    }
    uint16_t port_ = 0;
    int fd_ = -1;
    tls_server *srv_ = nullptr;
    Ready ready_;
};

TEST_F(TlsServer, RefusesWhatItCannotRun) {
    const char *key = certs().server_key.c_str(), *pem = certs().server_pem.c_str();
    EXPECT_EQ(tls_server_new(-1, key, pem, 1000, 0, Ready::cb, nullptr), nullptr);
    EXPECT_EQ(tls_server_new(FD_SETSIZE, key, pem, 1000, 0, Ready::cb, nullptr), nullptr);
    EXPECT_EQ(tls_server_new(fd_, key, pem, 0, 0, Ready::cb, nullptr), nullptr);
    EXPECT_EQ(tls_server_new(fd_, key, pem, 1000, -1, Ready::cb, nullptr), nullptr);
    EXPECT_EQ(tls_server_new(fd_, key, pem, 1000, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(tls_server_new(fd_, "/nonexistent", pem, 1000, 0, Ready::cb, nullptr), nullptr);
    make(1000, 0);
    EXPECT_EQ(tls_server_new(fd_, key, pem, 1000, 0, Ready::cb, nullptr), nullptr)
        << "a second server on the same listener";
    EXPECT_EQ(tls_server_pending(nullptr), -1);
    tls_server_free(nullptr);
}

// A key the server cannot use is named in the log with the reason, and so
// is one that only the modern policy can serve with; every key and
// certificate here is made by openssl for the case.
TEST_F(TlsServer, KeysItCannotUseAreNamedWithTheReason) {
    const std::string dir = certs().dir + "/unusable";
    struct Case {
        const char *name;
        std::string make;  // shell commands writing k.key and k.pem in the case's directory
        const char *reason;
        bool refused;
    } cases[] = {
        {"RSA-4096", "openssl genrsa -traditional -out k.key 4096", "too large for the 1800-byte key buffer",
         true},
        {"P-256", "openssl ecparam -name prime256v1 -genkey -noout -out k.key",
         "not an RSA key: the default TLS policy needs", false},
        {"P-256 PKCS#8", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out k.key",
         "not an RSA key: the default TLS policy needs", false},
        {"broken RSA", "openssl genrsa -traditional -out r.key 2048 && sed 3d r.key > k.key",
         "cannot load", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string d = dir + "/" + std::to_string(&c - cases);
        std::string cmd = "mkdir -p " + d + " && cd " + d + " && (" + c.make +
                          ") 2>/dev/null && openssl req -x509 -key " +
                          (std::string(c.name) == "broken RSA" ? "r.key" : "k.key") +
                          " -out k.pem -days 30 -subj /CN=camera.test 2>/dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        testing::internal::CaptureStdout();
        tls_server *srv = tls_server_new(fd_, (d + "/k.key").c_str(), (d + "/k.pem").c_str(),
                                         1000, 0, Ready::cb, nullptr);
        fflush(stdout);
        std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(srv == nullptr, c.refused);
        tls_server_free(srv);
        EXPECT_NE(said.find("tls_server_new():"), std::string::npos) << said;
        EXPECT_NE(said.find(d + "/k.key"), std::string::npos) << said;
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(tls_server_new(fd_, "/nonexistent", certs().server_pem.c_str(), 1000, 0, Ready::cb,
                             nullptr),
              nullptr);
    fflush(stdout);
    std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("cannot read key file /nonexistent"), std::string::npos) << said;
}

// A connection that stops after a record header is closed at its deadline;
// one that sends no TLS at all is closed at once; a good client meanwhile
// is served.
// Accepted connections are non-blocking and closed on exec whether the
// kernel and C library offer accept4 or not.
TEST_F(TlsServer, ConnectionsAreNonBlockingAndCloseOnExecWithOrWithoutAccept4) {
    make(TLS_SERVER_HANDSHAKE_MS, 0);
    for (bool without : {false, true}) {
        SCOPED_TRACE(without ? "accept4 answers ENOSYS" : "accept4");
        g_no_accept4 = without;
        serve_good_client(port_, &ready_, nullptr, true);
    }
    g_no_accept4 = false;
}

TEST_F(TlsServer, HandshakeDeadlineAndFailureClose) {
    make(2000, 0);
    int idle = dial(port_);
    ASSERT_GE(idle, 0);
    ASSERT_EQ(write(idle, kRecordHeader, sizeof kRecordHeader), 5);
    int junk = dial(port_);
    ASSERT_GE(junk, 0);
    ASSERT_EQ(write(junk, "GET / HTTP/1.0\r\n\r\n", 18), 18);
    serve_good_client(port_, &ready_);
    EXPECT_TRUE(closed_by_server(junk));
    EXPECT_TRUE(closed_by_server(idle));
    EXPECT_TRUE(wait_for([&] { return tls_server_pending(srv_) == 0; }));
    EXPECT_EQ(tls_server_expired(srv_), 1);
    EXPECT_EQ(tls_server_evicted(srv_), 0);
    close(idle);
    close(junk);
}

// With max_pending handshakes running, the next connection closes the oldest.
TEST_F(TlsServer, PendingCapClosesTheOldest) {
    constexpr int kCap = 4;
    make(TLS_SERVER_HANDSHAKE_MS, kCap);
    std::vector<int> idle;
    for (int i = 0; i < kCap + 2; ++i) {
        idle.push_back(dial(port_));
        ASSERT_GE(idle.back(), 0);
        ASSERT_EQ(write(idle.back(), kRecordHeader, sizeof kRecordHeader), 5);
        ASSERT_TRUE(wait_for([&] { return tls_server_pending(srv_) + tls_server_evicted(srv_) == i + 1; }));
    }
    EXPECT_TRUE(closed_by_server(idle[0]));
    EXPECT_TRUE(closed_by_server(idle[1]));
    EXPECT_EQ(tls_server_pending(srv_), kCap);
    serve_good_client(port_, &ready_);
    EXPECT_EQ(tls_server_evicted(srv_), 3);
    for (int fd : idle)
        close(fd);
}

// 1,100 connections that send a record header and wait: more than the loop
// can watch. Good clients are still served, each in turn making room by
// closing the oldest waiting connection.
TEST_F(TlsServer, GoodClientsServedThroughHalfOpenFlood) {
    ASSERT_TRUE(raise_fd_limit(4 * FD_SETSIZE)) << "cannot raise RLIMIT_NOFILE";
    make(TLS_SERVER_HANDSHAKE_MS, 0);
    int ready_fd = -1, stop_fd = -1;
    pid_t flood = start_flood(port_, kFloodConnections, &ready_fd, &stop_fd);
    ASSERT_GT(flood, 0);
    ASSERT_TRUE(flood_ready(ready_fd)) << "the flood could not open its connections";
    ASSERT_TRUE(wait_for([&] {
        return tls_server_pending(srv_) + tls_server_evicted(srv_) >= kFloodConnections;
    }));
    EXPECT_LT(tls_server_pending(srv_), FD_SETSIZE);
    EXPECT_GT(tls_server_evicted(srv_), 0);
    for (int i = 0; i < kGoodClients; ++i)
        serve_good_client(port_, &ready_);
    EXPECT_EQ(tls_server_expired(srv_), 0);
    end_flood(flood, ready_fd, stop_fd);
}

// The process out of descriptors (EMFILE): accepting closes the oldest
// waiting connection first, and a good client (its session made before) is
// served.
TEST_F(TlsServer, OutOfDescriptorsClosesTheOldest) {
    constexpr int kRoom = 6;  // descriptors left to the server
    make(TLS_SERVER_HANDSHAKE_MS, 0);
    SSLSession *client = sslClientInit(client_ctx(), socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_NE(client, nullptr);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    int ready_fd = -1, stop_fd = -1;
    pid_t flood = start_flood(port_, 2 * kRoom, &ready_fd, &stop_fd, old, true);
    ASSERT_GT(flood, 0);
    // The limit is lowered before the first connection arrives.
    int next_free = dup(0);
    close(next_free);
    struct rlimit low = {static_cast<rlim_t>(next_free + kRoom), old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    flood_go(stop_fd);
    bool flooded = flood_ready(ready_fd) && wait_for([&] {
        return tls_server_pending(srv_) + tls_server_evicted(srv_) >= 2 * kRoom;
    });
    int evicted = tls_server_evicted(srv_);
    serve_good_client(port_, &ready_, client);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_TRUE(flooded);
    EXPECT_GT(evicted, 0);
    EXPECT_LE(tls_server_pending(srv_), kRoom);
    end_flood(flood, ready_fd, stop_fd);
}

}  // namespace
