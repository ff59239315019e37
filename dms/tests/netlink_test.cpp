// Netlink transport against the kernel's own sockets.
#include <sys/time.h>

#include "bus_support.h"

namespace {

using bustest::raw_sendto;
using bustest::raw_socket;
// A table of transport functions. Most tests here call it directly, with no bus handler in
// between.
const network_module &net = g_network_module;

// Fixture that owns the descriptors a test opens. A failed ASSERT returns from the test body at
// once, so closing is left to TearDown, which still runs then.
class Netlink : public ::testing::Test {
protected:
    void SetUp() override { SKIP_WITHOUT_NETLINK(); }
    void TearDown() override {
        for (int s : socks_) close(s);
    }
    // Hands s back, so a call that opens a socket can be wrapped in place. The check is non-fatal:
    // the test carries on after a failed open.
    int keep(int s) {
        EXPECT_GE(s, 0);
        socks_.push_back(s);
        return s;
    }
    // A transport socket bound to port.
    int bound(uint32_t port, uint32_t groups = 0) {
        int s = keep(net.network_init());
        EXPECT_EQ(net.network_bind(s, port, groups), 0);
        return s;
    }
    // Open until TearDown, so a port bound early in a test stays taken for the rest of it.
    std::vector<int> socks_;
};

// Waits for the socket to become readable, then reads without blocking, so a missing datagram
// fails the expectation instead of hanging the test. An error or a timeout gives an empty vector;
// a datagram longer than cap is cut to cap bytes.
std::vector<uint8_t> raw_recv(int s, size_t cap = 16384) {
    std::vector<uint8_t> buf(cap);
    EXPECT_TRUE(bustest::readable(s, bustest::kWaitMs));
    ssize_t n = recv(s, buf.data(), buf.size(), MSG_DONTWAIT);
    buf.resize(n > 0 ? size_t(n) : 0);
    return buf;
}

// len is the payload alone; size is the whole datagram: a 16-byte header plus the payload, padded
// to a multiple of 4.
struct DatagramCase {
    uint32_t len, size;
};

TEST_F(Netlink, DatagramLayoutAndSize) {
    int rx = keep(raw_socket(4201));
    int tx = keep(net.network_init());
    // 5 bytes make 16 + 5 = 21, padded to 24. The lengths 8216, 0 and 4 are already multiples of
    // 4, so they only gain the header: 8232, 16 and 20.
    for (DatagramCase c : {DatagramCase{5, 24}, DatagramCase{8216, 8232}, DatagramCase{0, 16},
                           DatagramCase{4, 20}}) {
        std::vector<uint8_t> data(c.len + 1);  // never a null pointer, even for 0
        // The spare byte after the payload is non-zero for these lengths (6 when len is 5), so a
        // send that copied one byte too many would show up in the padding check below.
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i + 1);
        
        ASSERT_EQ(net.network_send(tx, data.data(), c.len, 4201, 0, 777), 0);
        std::vector<uint8_t> d = raw_recv(rx);
        ASSERT_EQ(d.size(), c.size) << "payload " << c.len;
        nlmsghdr nh;
        memcpy(&nh, d.data(), sizeof nh);
        // For 5 bytes this is 5, where the usual netlink length would count the header too and be
        // 21.
        EXPECT_EQ(nh.nlmsg_len, c.len);  // the payload alone, not the netlink convention
        EXPECT_EQ(nh.nlmsg_type, 0);
        EXPECT_EQ(nh.nlmsg_flags, 0);
        EXPECT_EQ(nh.nlmsg_seq, 0u);
        // tx was never bound to 777: the header carries whatever number the caller passes as the
        // last argument.
        EXPECT_EQ(nh.nlmsg_pid, 777u);
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + c.len, d.begin() + 16));
        for (size_t i = 16 + c.len; i < d.size(); ++i) {
            EXPECT_EQ(d[i], 0) << "padding";
        }
    }
}

TEST_F(Netlink, ReceiveReportsLengthAndSourcePort) {
    int rx = bound(4202);
    ASSERT_EQ(net.network_set_nonblocking(rx), 0);
    int tx = bound(4203);
    // The header claims 99999 while the socket is bound to 4203, so the two possible sources of
    // the reported port can be told apart.
    ASSERT_EQ(net.network_send(tx, "hello", 5, 4202, 0, 99999), 0);
    ASSERT_TRUE(bustest::readable(rx, bustest::kWaitMs));
    char buf[64] = {};
    uint32_t len = 0, from = 0;
    ASSERT_EQ(net.network_receive(rx, buf, sizeof buf, &len, &from), 0);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // The kernel's source address, not what the sender wrote in its header.
    EXPECT_EQ(from, 4203u);
}

TEST_F(Netlink, EmptyNonBlockingSocketIsSilent) {
    int rx = bound(4204);
    ASSERT_EQ(net.network_set_nonblocking(rx), 0);
    char buf[32];
    uint32_t len, from;
    testing::internal::CaptureStdout();
    // Nothing waiting is an ordinary result for a polling caller: it returns -1 but must not write
    // a log line.
    EXPECT_EQ(net.network_receive(rx, buf, sizeof buf, &len, &from), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(Netlink, LengthFieldMismatchIsRefused) {
    int rx = bound(4205);
    int tx = keep(raw_socket(0));
    uint8_t d[40] = {};
    nlmsghdr nh{};
    nh.nlmsg_len = 10;  // NLMSG_SPACE(10) is 28, not 40
    memcpy(d, &nh, sizeof nh);
    ASSERT_EQ(raw_sendto(tx, d, sizeof d, 4205, 0), ssize_t(sizeof d));
    ASSERT_TRUE(bustest::readable(rx, bustest::kWaitMs));
    char buf[64];
    uint32_t len, from;
    testing::internal::CaptureStdout();
    EXPECT_EQ(net.network_receive(rx, buf, sizeof buf, &len, &from), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("]: recv_len != NLMSG_SPACE(*recv_buflen): "), std::string::npos) << out;
    // rfind with position 0 matches only at the very start, so the log line has to begin with the
    // function's name.
    EXPECT_EQ(out.rfind("[network_receive()]:[", 0), 0u) << out;
}

TEST_F(Netlink, LongDatagramDoesNotOverrunShortBuffer) {
    int rx = bound(4206);
    int tx = keep(net.network_init());
    std::vector<uint8_t> data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    ASSERT_EQ(net.network_send(tx, data.data(), 300, 4206, 0, 1), 0);
    ASSERT_TRUE(bustest::readable(rx, bustest::kWaitMs));
    // The payload bytes that would land in the guard area are 64 to 95, none of them 0xEE, so each
    // overrun byte would be noticed.
    std::vector<uint8_t> buf(64 + 32, 0xEE);  // 64 usable, 32 guard bytes
    uint32_t len = 0, from = 0;
    // A cut datagram still returns 0, so the return value alone does not tell a caller that the
    // message is whole; it must compare len with its buffer size.
    ASSERT_EQ(net.network_receive(rx, buf.data(), 64, &len, &from), 0);
    EXPECT_EQ(len, 300u);  // the caller sees the real length and refuses it
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 64, buf.begin()));
    for (size_t i = 64; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << "overrun at " << i;
}

TEST_F(Netlink, BindGroupsAndUnicast) {
    bound(4207, 1);
    // A port id is one socket's.
    int again = keep(net.network_init());
    testing::internal::CaptureStdout();
    EXPECT_EQ(net.network_bind(again, 4207, 0), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("]: bind: "), std::string::npos);
    // A group send reaches every member and counts as sent.
    int m1 = keep(raw_socket(4208, 2)), m2 = keep(raw_socket(4209, 2 | 1));
    int tx = keep(net.network_init());
    // Port 0 with group mask 2: m1 has mask 2 and m2 has mask 3, so both share that bit.
    EXPECT_EQ(net.network_send(tx, "grp", 3, 0, 2, 5), 0);
    // 16 + 3 = 19 bytes, padded to 20.
    EXPECT_EQ(raw_recv(m1).size(), 20u);
    EXPECT_EQ(raw_recv(m2).size(), 20u);
    // Nobody at a port: a failed send, reported.
    testing::internal::CaptureStdout();
    EXPECT_EQ(net.network_send(tx, "x", 1, 4299, 0, 5), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("]: sendto error: "), std::string::npos);
}

TEST_F(Netlink, InvalidParameters) {
    char buf[8];
    uint32_t len, from;
    testing::internal::CaptureStdout();
    EXPECT_EQ(net.network_send(-1, "x", 1, 1, 0, 1), -1);
    // Descriptor 0 is not negative, so here the null data pointer is what makes the call invalid.
    EXPECT_EQ(net.network_send(0, nullptr, 1, 1, 0, 1), -1);
    EXPECT_EQ(net.network_receive(-1, buf, 8, &len, &from), -1);
    EXPECT_EQ(net.network_receive(0, buf, 8, nullptr, &from), -1);
    // One capture covers all four calls, so the text checks show that each function logged at
    // least once, not that each call did.
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[network_send()]:["), std::string::npos) << out;
    EXPECT_NE(out.find("]: sock_send_netlink(): invalid parameter: "), std::string::npos) << out;
    EXPECT_NE(out.find("]: sock_receive_netlink(): invalid parameter: "), std::string::npos) << out;
}

TEST_F(Netlink, SendTimeoutAndReceiveBuffer) {
    int s = keep(net.network_init());
    struct Case {
        int ms;
        long sec, usec;
    };
    // The milliseconds must be split, since the kernel refuses a tv_usec of 1000000 or more: 1500
    // becomes 1 s and 500000 us. The other two cases leave one part at zero.
    for (Case c : {Case{10, 0, 10000}, Case{1500, 1, 500000}, Case{2000, 2, 0}}) {
        ASSERT_EQ(net.network_set_sndtimeo(s, c.ms), 0);
        timeval tv{};
        socklen_t l = sizeof tv;
        ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, &l), 0);
        // The kernel keeps time-outs in scheduler ticks: the value read back is
        // the one set, rounded up to a whole tick (at most 10 ms here).
        long got = tv.tv_sec * 1000000L + tv.tv_usec, want = c.sec * 1000000L + c.usec;
        EXPECT_GE(got, want) << c.ms;
        EXPECT_LT(got, want + 10000) << c.ms;
    }
    ASSERT_EQ(net.network_set_rcvbuf(s, 131072), 0);
    int rb = 0;
    socklen_t l = sizeof rb;
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVBUF, &rb, &l), 0);
    // Linux doubles the requested size for its own bookkeeping and reports the doubled value, so
    // this is a lower bound.
    EXPECT_GE(rb, 131072);
}

// The pointer itself carries the state: init needs it null and fills it, destroy sets it back to
// null, and that is how a repeated call of either is recognised.
TEST(NetlinkMutex, InitAndDestroy) {
    pthread_mutex_t *m = nullptr;
    ASSERT_EQ(net.init_mutex(&m), 0);
    ASSERT_NE(m, nullptr);
    pthread_mutex_t *kept = m;
    testing::internal::CaptureStdout();
    // The refused call must leave m as it was; overwriting it would lose the first mutex.
    EXPECT_EQ(net.init_mutex(&m), -1);
    EXPECT_EQ(m, kept);
    EXPECT_EQ(net.init_mutex(nullptr), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("]: mutex cannot be initialized twice!\n"), std::string::npos) << out;
    EXPECT_NE(out.find("]: mutex is null!\n"), std::string::npos) << out;
    // Default attributes: not recursive, so a second lock attempt fails.
    EXPECT_EQ(net.send_mutex_lock(m), 0);
    // trylock, because a plain second lock from the same thread would hang on a non-recursive
    // mutex.
    EXPECT_EQ(pthread_mutex_trylock(m), EBUSY);
    // Unlocked before the destroy: destroying a locked mutex is undefined in POSIX.
    EXPECT_EQ(net.send_mutex_unlock(m), 0);
    EXPECT_EQ(net.destroy_mutex(&m), 0);
    EXPECT_EQ(m, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(net.destroy_mutex(&m), -1);
    EXPECT_EQ(net.destroy_mutex(nullptr), -1);
    EXPECT_EQ(net.send_mutex_lock(nullptr), -1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("]: pthread_mutex_t is null: "), std::string::npos) << out;
}

// The environment forces either protocol; unforced, the transport takes 30
// where the kernel has it and NETLINK_USERSOCK otherwise.
TEST_F(Netlink, ProtocolChoice) {
    auto proto_of = [](int s) {
        // Stays -1 if getsockopt fails, which matches neither protocol.
        int p = -1;
        socklen_t l = sizeof p;
        getsockopt(s, SOL_SOCKET, SO_PROTOCOL, &p, &l);
        return p;
    };
    // Opened before the test touches the environment; the later checks compare against this
    // choice.
    int dflt = keep(net.network_init());
    int auto_proto = proto_of(dflt);
    EXPECT_TRUE(auto_proto == 30 || auto_proto == NETLINK_USERSOCK) << auto_proto;

    // The sockets opened below follow each new value, so the variable has to take effect on every
    // network_init, not just the first in the process.
    setenv(DMS_NETLINK_PROTOCOL_ENV, "2", 1);
    int s2 = keep(net.network_init());
    EXPECT_EQ(proto_of(s2), NETLINK_USERSOCK);

    setenv(DMS_NETLINK_PROTOCOL_ENV, "30", 1);
    testing::internal::CaptureStdout();
    // Not wrapped in keep yet, because a failure is a legitimate outcome here and keep would
    // report it.
    int s30 = net.network_init();
    std::string out = testing::internal::GetCapturedStdout();
    if (s30 >= 0) {
        keep(s30);
        EXPECT_EQ(proto_of(s30), 30);
    } else {
        EXPECT_EQ(auto_proto, NETLINK_USERSOCK);  // only where 30 is missing
        EXPECT_NE(out.find("]: socket: "), std::string::npos) << out;
        EXPECT_NE(out.find("]: netlink protocol 30 is not supported here (DMS_NETLINK_PROTOCOL asks for it): "), std::string::npos)
            << out;
        // An endpoint cannot open then, and says so.
        testing::internal::CaptureStdout();
        // The variable still asks for 30, so the handler meets the same refusal as the socket
        // above.
        EXPECT_EQ(dms_create_handler(4250), nullptr);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("]: sock_create_netlink fail.\n"),
                  std::string::npos);
    }
    // Has to come before the next create, which would otherwise fail where 30 is missing, and it
    // keeps the setting from leaking into later tests. The test has no ASSERT, so no early return
    // skips it.
    unsetenv(DMS_NETLINK_PROTOCOL_ENV);
    dms_handler *h = dms_create_handler(4250);
    EXPECT_NE(h, nullptr);
    dms_destroy_handler(h);
}

// Under user-mode emulation (qemu-user), which refuses the bus's netlink
// sockets, an endpoint cannot open and says why and where it can run.
TEST(NetlinkMissing, EndpointSaysWhereItCanRun) {
    // Probes the kernel directly rather than through the fixture, whose SetUp would skip on the
    // very machines this test is for.
    int s = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_USERSOCK);
    // errno is read only when the open failed, and before any other call can change it. Every
    // other outcome skips the test, closing the socket if there is one.
    if (s >= 0 || errno != EPROTONOSUPPORT) {
        if (s >= 0) close(s);
        GTEST_SKIP() << "this kernel has NETLINK_USERSOCK";
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(dms_create_handler(4260), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("]: socket: "), std::string::npos) << out;
    // Here the protocol was not forced, so the message lacks the remark about DMS_NETLINK_PROTOCOL
    // that ProtocolChoice expects.
    EXPECT_NE(out.find("]: netlink protocol 2 is not supported here: "), std::string::npos) << out;
    EXPECT_NE(out.find("run it in a guest system or on the board\n"), std::string::npos) << out;
}

}  // namespace
