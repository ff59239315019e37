// DNS packets: the query datagram on the wire (captured by a socket on
// 127.0.0.1:53 inside the test's namespace) and the response parsers, both
// the exported ones and the bounded core the resolver uses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "basalt.h"
#include "dns_internal.h"
#include "dns_responder.h"

using basalt::dns::kRecvBufSize;
using basalt::dns::parse_answers;
using testsupport::DnsReply;
using testsupport::dns_wire_name;

namespace {

// The result is in network byte order, as the query functions take a server and the parsers store
// an address, so tests compare the values directly. Arguments must be valid dotted IPv4 literals,
// since the outcome of inet_pton goes unchecked.
uint32_t ip(const char *dotted) {
    struct in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// A fake server on 127.0.0.1:53 and a client socket to send from.
class QueryWire : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        // The query functions take an address but no port, so the fake server has to sit on the
        // DNS port itself to see anything.
        sa.sin_port = htons(53);
        sa.sin_addr.s_addr = ip("127.0.0.1");
        // An ASSERT failure here ends SetUp and gtest skips the test body, so no test runs without
        // its server socket.
        ASSERT_EQ(bind(server_, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0);
        client_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(client_, 0);
    }
    void TearDown() override {
        close(server_);
        close(client_);
    }
    // Waits up to five seconds for one datagram. A time-out and an error both come back as an
    // empty vector, so callers check the size before they index into it or call id_of.
    std::vector<uint8_t> receive() {
        struct pollfd p = {server_, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            return {};
        uint8_t buf[2048];
        ssize_t n = recv(server_, buf, sizeof buf, 0);
        return n > 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>();
    }
    // A zero time-out makes poll report only what is queued already, so this belongs after the
    // send calls have returned. It consumes nothing.
    bool nothing_waiting() {
        struct pollfd p = {server_, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }
    int server_ = -1;
    int client_ = -1;
};

// The id is the first two bytes of the header, high byte first: 0x12 0x34 gives 0x1234. The
// datagram must hold at least those two bytes.
uint16_t id_of(const std::vector<uint8_t> &d) { return static_cast<uint16_t>(d[0] << 8 | d[1]); }

TEST_F(QueryWire, HostWithPathQueriesTheNameAlone) {
    const char *host = "abc.defgh.ijklm/some/path.html";
    ASSERT_EQ(send_dns_query_packet(host, ip("127.0.0.1"), client_), 0);
    std::vector<uint8_t> d = receive();
    // 33 is the 12-byte header, 16 bytes of labels (1+3, 1+5, 1+5), the closing zero byte and 4
    // bytes of type and class. The path adds nothing.
    ASSERT_EQ(d.size(), 33u);
    // The field length leaves out the header: 33 - 12 = 21.
    EXPECT_EQ(dns_query_field_length(host), 21);
    // Flags 0x0100 ask for recursion; then come one question and zero answer, authority and
    // additional records. The comparison starts at byte 2 because the id before it is random.
    const uint8_t header_tail[] = {0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 2, d.begin() + 12),
              std::vector<uint8_t>(header_tail, header_tail + 10));
    // Each length byte is a string literal of its own: written as one literal, "\x03abc" would
    // take a, b and c as further hex digits of the escape.
    const char qname[] = "\x03" "abc" "\x05" "defgh" "\x05" "ijklm";
    EXPECT_EQ(std::string(d.begin() + 12, d.begin() + 12 + 16), std::string(qname, 16));
    // The root label that ends the name, then type A (1) and class IN (1), each two bytes with the
    // high byte first.
    const uint8_t tail[] = {0, 0, 1, 0, 1};
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 28, d.end()), std::vector<uint8_t>(tail, tail + 5));
    EXPECT_LT(id_of(d), 60000);
}

// Sends a thousand queries and judges the ids statistically: their range, how many repeat, how
// many follow their predecessor by one, and how evenly they fall on both halves of the range.
TEST_F(QueryWire, IdsAreRandomAndBelow60000) {
    // A counter would give consecutive ids; random ones spread over the range.
    std::vector<uint16_t> ids;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(send_dns_query_packet("example.org", ip("127.0.0.1"), client_), 0);
        std::vector<uint8_t> d = receive();
        // A name of n characters gives a datagram of 18 + n bytes: each dot becomes a length byte,
        // one more length byte leads and a zero byte ends the name, with 12 bytes of header and 4
        // of type and class around it.
        ASSERT_EQ(d.size(), 18u + 11u);
        ids.push_back(id_of(d));
    }
    std::set<uint16_t> distinct(ids.begin(), ids.end());
    int consecutive = 0, high = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_LT(ids[i], 60000) << "query " << i;
        high += ids[i] >= 30000;
        if (i && ids[i] == static_cast<uint16_t>(ids[i - 1] + 1))
            consecutive++;
    }
    // The bounds leave wide margins for uniform ids. A thousand draws from 60000 values repeat
    // about 8 times, so some 992 are distinct; a consecutive pair is expected about 0.02 times;
    // and about 500 ids land in the upper half, with a standard deviation near 16.
    EXPECT_GT(distinct.size(), 950u);
    EXPECT_LT(consecutive, 10);
    EXPECT_GT(high, 300);
    EXPECT_LT(high, 700);
}

TEST_F(QueryWire, RefusedQueriesSendNothing) {
    // The limit counts the name without its path: 254 characters are accepted, 255 are refused
    // with or without "/x" behind them.
    std::string longest(254, 'a'), too_long(255, 'a');
    longest[100] = longest[200] = '.';
    too_long[100] = '.';
    std::string too_long_with_path = too_long + "/x";
    struct Case {
        const char *host;
        uint32_t server;
        int sock;
    } cases[] = {
        {"example.org", 0, client_},          {nullptr, ip("127.0.0.1"), client_},
        {"", ip("127.0.0.1"), client_},       {"example.org", ip("127.0.0.1"), -1},
        {too_long.c_str(), ip("127.0.0.1"), client_},
        {too_long_with_path.c_str(), ip("127.0.0.1"), client_},
    };
    for (const Case &c : cases)
        EXPECT_EQ(send_dns_query_packet(c.host, c.server, c.sock), -1) << (c.host ? c.host : "null");
    // Checked before the accepted query below goes out, so a datagram found here can only stem
    // from a refused case.
    EXPECT_TRUE(nothing_waiting());

    // The longest accepted name, with a path whose characters must not count towards the limit.
    ASSERT_EQ(send_dns_query_packet((longest + "/path").c_str(), ip("127.0.0.1"), client_), 0);
    EXPECT_EQ(receive().size(), 18u + 254u);
}

TEST_F(QueryWire, AsyncQueryOwnsANonBlockingSocket) {
    // A marker that is neither a descriptor nor the usual -1, so the check after the four refused
    // calls shows that a failure leaves the caller's variable untouched.
    int sock = -7;
    EXPECT_EQ(dns_query_async("example.org", 0, &sock), -1);
    EXPECT_EQ(dns_query_async(nullptr, ip("127.0.0.1"), &sock), -1);
    EXPECT_EQ(dns_query_async("", ip("127.0.0.1"), &sock), -1);
    EXPECT_EQ(dns_query_async(std::string(300, 'x').c_str(), ip("127.0.0.1"), &sock), -1);
    EXPECT_EQ(sock, -7);
    ASSERT_EQ(dns_query_async("example.org", ip("127.0.0.1"), &sock), 0);
    ASSERT_GE(sock, 0);
    // The socket is created by the call and handed over on success: it must already be
    // non-blocking, and closing it is the caller's job, as done at the end of this test.
    EXPECT_TRUE(fcntl(sock, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(receive().size(), 29u);
    close(sock);
}

// The kernel's random source as the tests make it behave.
struct FakeRandom {
    int result_errno = 0;  // 0: fill the buffer
    std::atomic<int> calls{0};
    std::atomic<int> blocking_calls{0};  // made without GRND_NONBLOCK
};
// Global because the seam takes a plain function pointer, which leaves no way to pass the fake its
// state.
FakeRandom g_fake_random;
// Stands in for the system call with its conventions: -1 with errno set on failure, otherwise the
// number of bytes written. Flag bit 0 is GRND_NONBLOCK, and calls without it are counted rather
// than blocked, so a test fails on the count instead of hanging.
long fake_getrandom(void *buf, size_t len, unsigned flags) {
    g_fake_random.calls++;
    if (!(flags & 1))
        g_fake_random.blocking_calls++;  // at boot this call would not return
    if (g_fake_random.result_errno) {
        errno = g_fake_random.result_errno;
        return -1;
    }
    // A constant fill makes the id predictable: two bytes of 0x11 read as 0x1111 in either byte
    // order, which is 4369 and so within the range below 60000.
    memset(buf, 0x11, len);
    return static_cast<long>(len);
}

class RandomSource : public QueryWire {
protected:
    // The replaced functions outlive the fixture, so they are put back here, where gtest comes
    // even after a failed assertion; otherwise later tests would draw their ids from the fake.
    void TearDown() override {
        basalt::dns::set_getrandom(nullptr);
        basalt::dns::set_random_device(nullptr);
        QueryWire::TearDown();
    }
    // Sets the fake's behaviour and zeroes its counters before installing it. Installing it again
    // also has to make the resolver forget an earlier ENOSYS: the working getrandom at the end of
    // IdsNeverWaitForTheKernelPool comes after such a round and is expected to be called. A null
    // device leaves the default one in place.
    void use(int result_errno, const char *device = nullptr) {
        g_fake_random.result_errno = result_errno;
        g_fake_random.calls = g_fake_random.blocking_calls = 0;
        basalt::dns::set_getrandom(fake_getrandom);
        basalt::dns::set_random_device(device);
    }
};

TEST_F(RandomSource, IdsNeverWaitForTheKernelPool) {
    // Before the pool is initialised getrandom answers EAGAIN when asked not
    // to block; without the system call (ENOSYS) it is asked once and the
    // device serves from then on. Neither case may block or lose the query.
    for (int err : {EAGAIN, ENOSYS}) {
        use(err);
        std::set<uint16_t> ids;
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(send_dns_query_packet("example.org", ip("127.0.0.1"), client_), 0) << err;
            std::vector<uint8_t> d = receive();
            ASSERT_EQ(d.size(), 29u);
            ids.insert(id_of(d));
        }
        EXPECT_EQ(g_fake_random.blocking_calls.load(), 0) << "asked to block, errno " << err;
        // Twenty ids out of 60000 values rarely repeat even once, so more than 15 distinct ones
        // tell random bytes from a constant or an unfilled buffer.
        EXPECT_GT(ids.size(), 15u) << "ids from the device are random too";
        // The count is checked for ENOSYS alone: EAGAIN is a passing state, so asking again after
        // it is allowed.
        if (err == ENOSYS) {
            EXPECT_EQ(g_fake_random.calls.load(), 1) << "a missing system call is not asked again";
        }
    }
    // A working getrandom is used, without blocking.
    use(0);
    ASSERT_EQ(send_dns_query_packet("example.org", ip("127.0.0.1"), client_), 0);
    EXPECT_EQ(id_of(receive()), 0x1111);
    EXPECT_EQ(g_fake_random.blocking_calls.load(), 0);
}

TEST_F(RandomSource, NoRandomnessAtAllRefusesTheQuery) {
    // Both sources fail together here, the system call with EAGAIN and the device by its missing
    // path. The query must then be refused, not sent with a predictable id.
    use(EAGAIN, "/nonexistent/urandom");
    EXPECT_EQ(send_dns_query_packet("example.org", ip("127.0.0.1"), client_), -1);
    int sock = -7;
    EXPECT_EQ(dns_query_async("example.org", ip("127.0.0.1"), &sock), -1);
    EXPECT_EQ(sock, -7);
    EXPECT_TRUE(nothing_waiting());
}

TEST_F(RandomSource, OneDrawServesEveryQueryOfAnAttempt) {
    use(0);
    // Declared outside the loop on purpose: sharing one IdSource between the builds is what lets a
    // single draw serve kMaxSent queries.
    basalt::dns::IdSource ids = {};
    basalt::dns::QueryPacket pkt;
    for (int i = 0; i < basalt::dns::kMaxSent; ++i)
        ASSERT_TRUE(basalt::dns::build_query("example.org", &ids, &pkt));
    EXPECT_EQ(g_fake_random.calls.load(), 1);
}

// sendmmsg as the tests make it behave: passed through, missing, or failing
// one chosen datagram of each call.
struct FakeSendmmsg {
    int mode = 0;  // 0: real, 1: ENOSYS, 2: fail the message at index fail_at
    unsigned fail_at = 0;
    std::atomic<int> calls{0};
};
FakeSendmmsg g_fake_mmsg;
// Imitates how the kernel reports a failure inside a batch: messages before the bad one are sent
// and counted, and the error appears only when a call starts with the bad one. With fail_at 1 and
// three messages, the first call sends one, the second fails with EPERM, and the third sends the
// last.
long fake_sendmmsg(int fd, basalt::dns::MmsgHdr *vec, unsigned vlen, int flags) {
    g_fake_mmsg.calls++;
    if (g_fake_mmsg.mode == 1) {
        errno = ENOSYS;
        return -1;
    }
    if (g_fake_mmsg.mode == 2 && g_fake_mmsg.fail_at < vlen) {
        if (g_fake_mmsg.fail_at == 0) {
            // Back to passing through, so that the messages behind the failed one can still go
            // out.
            g_fake_mmsg.mode = 0;  // only this one
            errno = EPERM;
            return -1;
        }
        // Cuts the batch short just before the chosen message. The caller's next call then begins
        // with that message, hence fail_at becomes 0.
        vlen = g_fake_mmsg.fail_at;
        g_fake_mmsg.fail_at = 0;
    }
    return syscall(SYS_sendmmsg, fd, vec, vlen, flags);
}

TEST_F(QueryWire, BatchSendFallsBackAndSkipsOnlyWhatFails) {
    struct Case {
        const char *what;
        int mode;
        unsigned fail_at;
        std::vector<bool> sent;
        // Calls made to sendmmsg, not datagrams: without the system call it is tried once and the
        // single sends that follow go uncounted, while a failure in the middle takes three calls.
        int calls;
    } cases[] = {
        {"one system call for all", 0, 0, {true, true, true}, 1},
        {"no sendmmsg: single sends", 1, 0, {true, true, true}, 1},
        {"the second fails", 2, 1, {true, false, true}, 3},
    };
    for (const Case &c : cases) {
        g_fake_mmsg.mode = c.mode;
        g_fake_mmsg.fail_at = c.fail_at;
        g_fake_mmsg.calls = 0;
        // Installed anew for each case, since the ENOSYS case would otherwise keep the one after
        // it from reaching sendmmsg at all.
        basalt::dns::set_sendmmsg(fake_sendmmsg);
        basalt::dns::IdSource ids = {};
        basalt::dns::OutgoingQuery out[3];
        for (auto &o : out) {
            ASSERT_TRUE(basalt::dns::build_query("example.org", &ids, &o.pkt));
            o.server = ip("127.0.0.1");
        }
        int expected = 0;
        for (bool b : c.sent) expected += b;
        EXPECT_EQ(basalt::dns::send_queries(client_, out, 3), expected) << c.what;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(out[i].sent, c.sent[i]) << c.what << " #" << i;
            if (c.sent[i]) {
                // Datagrams arrive in the order of out, and nothing is received for an entry that
                // failed. Comparing ids therefore proves which queries were sent, not just how
                // many.
                EXPECT_EQ(id_of(receive()), out[i].pkt.id) << c.what << " #" << i;
            }
        }
        EXPECT_TRUE(nothing_waiting()) << c.what;
        EXPECT_EQ(g_fake_mmsg.calls.load(), c.calls) << c.what;
        basalt::dns::set_sendmmsg(nullptr);
    }
}

TEST(DnsResolverUninitialised, StartsFailAndStopsFindNothing) {
    // This program never runs inet_init or dns_list_init.
    static std::vector<int> codes;
    auto failed = [](void *, int code) { codes.push_back(code); };
    // Success is recorded as 0 to tell it apart from the failure codes in the same list.
    auto resolved = [](uint32_t, void *) { codes.push_back(0); };
    dns_list_init();  // without the loop there is nothing to build on
    // The start returns 0 even though the lookup fails: the failure travels through the callback,
    // and before the call returns, as no loop runs here that could deliver it later.
    EXPECT_EQ(dns_query_start("a.test", resolved, failed, nullptr), 0);
    EXPECT_EQ(codes, std::vector<int>{DNS_ERR_NO_SERVER});
    // Both return -1 because the failed start must leave no record behind to stop or free.
    EXPECT_EQ(dns_query_stop("a.test", resolved, failed, nullptr), -1);
    EXPECT_EQ(dns_query_free("a.test", resolved, failed, nullptr), -1);
    // The literal shortcut needs nothing.
    EXPECT_EQ(dns_query_start("10.0.0.1", resolved, failed, nullptr), 0);
    EXPECT_EQ(codes, (std::vector<int>{DNS_ERR_NO_SERVER, 0}));
}

// The length is the name before any slash plus 6: a leading length byte, the zero byte, and 4
// bytes of type and class. "a.b/c.d" gives 3 + 6 = 9. A bare path is an empty name and still gives
// 6, whereas null and the empty string give 0.
TEST(DnsFieldLength, Table) {
    struct Case {
        const char *host;
        int len;
    } cases[] = {{nullptr, 0}, {"", 0},  {"/", 6},       {"/path", 6},
                 {"a", 7},     {"a.b", 9}, {"a.b/c.d", 9}, {"abc.defgh.ijklm/x", 21}};
    for (const Case &c : cases)
        EXPECT_EQ(dns_query_field_length(c.host), c.len) << (c.host ? c.host : "null");
}

// Responses are built for the question "abc.example" (question length 17).
constexpr int kQuestionLen = 17;

std::vector<uint8_t> question() {
    // 13 bytes of name (1+3, 1+7 and the zero byte), then type A and class IN, which makes the 17
    // of kQuestionLen.
    std::vector<uint8_t> q = {3, 'a', 'b', 'c', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
    return q;
}

// With no addresses and no CNAMEs this yields just the header and the question, 12 + 17 = 29
// bytes. Tests that need odd records append them to that and set the answer count in byte 7
// themselves.
std::vector<uint8_t> response(std::vector<std::string> addrs, int cnames = 0) {
    DnsReply r;
    r.addrs = std::move(addrs);
    r.cnames = cnames;
    return testsupport::dns_build_response(0x1234, question(), r);
}

// The exported parsers read a full receive buffer, as the resolver holds it.
std::vector<uint8_t> in_receive_buffer(std::vector<uint8_t> d) {
    // The exported parsers are given no length, so the vector must really be kRecvBufSize long;
    // zero bytes fill the space behind the response.
    d.resize(kRecvBufSize, 0);
    return d;
}

struct Parsed {
    int count;
    bool intact;
    std::vector<uint32_t> addrs;
};

// Runs the bounded parser on exactly the bytes of d, without padding. The address buffer holds 8
// entries, so max must not exceed 8; afterwards it is cut to the count returned.
Parsed bounded(const std::vector<uint8_t> &d, int max = 8) {
    Parsed p;
    p.addrs.assign(8, 0);
    p.count = parse_answers(d.data(), d.size(), kQuestionLen, p.addrs.data(), max, &p.intact);
    p.addrs.resize(p.count > 0 ? p.count : 0);
    return p;
}

TEST(DnsParse, CnameBeforeARecordsAndMax) {
    std::vector<uint8_t> d = response({"10.0.0.1", "10.0.0.2"}, 1);
    Parsed all = bounded(d);
    EXPECT_TRUE(all.intact);
    EXPECT_EQ(all.addrs, (std::vector<uint32_t>{ip("10.0.0.1"), ip("10.0.0.2")}));
    // Reaching max ends the collection early: the second address is left out, and the first one in
    // the response is the one kept.
    Parsed one = bounded(d, 1);
    EXPECT_EQ(one.addrs, (std::vector<uint32_t>{ip("10.0.0.1")}));

    std::vector<uint8_t> buf = in_receive_buffer(d);
    uint32_t out[4] = {};
    EXPECT_EQ(get_muti_ip_addr_from_response_pkt(buf.data(), kQuestionLen, out, 4), 2);
    EXPECT_EQ(out[0], ip("10.0.0.1"));
    EXPECT_EQ(out[1], ip("10.0.0.2"));
    EXPECT_EQ(get_muti_ip_addr_from_response_pkt(buf.data(), kQuestionLen, out, 1), 1);
    EXPECT_EQ(get_muti_ip_addr_from_response_pkt(buf.data(), kQuestionLen, out, 0), 0);
    EXPECT_EQ(dns_query_ip(buf.data(), kQuestionLen), ip("10.0.0.1"));
}

TEST(DnsParse, OnlyCnamesGiveNoAddress) {
    std::vector<uint8_t> d = response({}, 3);
    Parsed p = bounded(d);
    EXPECT_TRUE(p.intact);
    EXPECT_EQ(p.count, 0);
    std::vector<uint8_t> buf = in_receive_buffer(d);
    // An address of 0 is how dns_query_ip says that it found none.
    EXPECT_EQ(dns_query_ip(buf.data(), kQuestionLen), 0u);
}

// An answer section built record by record behind the question for
// "abc.example" (its name at offset 12, the first record at offset 29).
struct Answers {
    std::vector<uint8_t> d = response({});
    // Appends one record and counts it in the header. The methods return the object, so records
    // chain in wire order and .d at the end gives the datagram. Sizes are not checked against
    // anything, which lets tests build names no server would send.
    Answers &rr(const std::vector<uint8_t> &owner, uint8_t type,
                const std::vector<uint8_t> &rdata) {
        d.insert(d.end(), owner.begin(), owner.end());
        // Type, class IN, a TTL of 60 seconds and RDLENGTH, all high byte first: 10 bytes between
        // the owner name and the data.
        const uint8_t fixed[] = {0, type, 0, 1, 0, 0, 0, 60,
                                 static_cast<uint8_t>(rdata.size() >> 8),
                                 static_cast<uint8_t>(rdata.size())};
        d.insert(d.end(), fixed, fixed + sizeof fixed);
        d.insert(d.end(), rdata.begin(), rdata.end());
        // Only the low byte of the count is raised, enough for up to 255 records.
        d[7]++;  // ANCOUNT
        return *this;
    }
    Answers &a(const std::vector<uint8_t> &owner, uint8_t last) {
        return rr(owner, 1, {10, 9, 9, last});
    }
    Answers &cname(const std::vector<uint8_t> &owner, const std::vector<uint8_t> &target) {
        return rr(owner, 5, target);
    }
};

constexpr uint8_t kTxt = 16;
constexpr size_t kFirstRecord = 29;

std::vector<uint8_t> ptr(size_t offset) {
    // A compression pointer has its top two bits set and the offset in the other 14, so 0x105
    // becomes 0xC1 0x05. Offsets must stay below 0x4000.
    return {static_cast<uint8_t>(0xC0 | offset >> 8), static_cast<uint8_t>(offset)};
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (const auto &p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

// Labels of the given lengths ('x' each), ending with tail (the zero byte
// by default).
std::vector<uint8_t> labels(std::initializer_list<int> lengths, std::vector<uint8_t> tail = {0}) {
    // Used to hit exact name sizes, as a label of n takes n + 1 bytes: {63, 63, 63, 61} gives 3 *
    // 64 + 62 + 1 = 255 bytes, the longest name allowed, and a last label of 62 gives 256.
    std::vector<uint8_t> v;
    for (int n : lengths) {
        v.push_back(static_cast<uint8_t>(n));
        v.insert(v.end(), static_cast<size_t>(n), 'x');
    }
    return cat({v, tail});
}

TEST(DnsParse, OwnerNamesMustBeTheQuestionOrAnAliasOfIt) {
    // A record counts when its owner is the name asked, or the target of a
    // CNAME read before it whose own owner counts; names are compared
    // decoded, whatever mix of labels and pointers spells them. A name that
    // cannot be decoded (a pointer to itself, forward or past the end, over
    // 255 bytes) makes the response malformed.
    const std::vector<uint8_t> question = ptr(12);
    // 29 + 2 + 10 = 41: the two bytes are the owner pointer, the ten are the fixed fields. It
    // holds only when the first record's owner is a pointer.
    const size_t cname_target = kFirstRecord + 2 + 10;  // RDATA of a first record owned by ptr(12)
    const std::vector<uint8_t> alias = dns_wire_name("alias.example");
    const std::vector<uint8_t> evil = dns_wire_name("evil.example");
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        std::vector<uint32_t> addrs;
        bool intact;
    };
    // Offset 16 in the third case is the length byte of "example", behind the question's 4-byte
    // "abc" label. The malformed cases expect no addresses even where a good record follows,
    // because reading ends at the fault.
    std::vector<Case> cases = {
        {"the question by pointer", Answers().a(question, 1).d, {ip("10.9.9.1")}, true},
        {"the question in full, other letter case", Answers().a(dns_wire_name("ABC.Example"), 1).d,
         {ip("10.9.9.1")}, true},
        {"labels ending in a pointer to the question's last label",
         Answers().a(cat({{3, 'a', 'b', 'c'}, ptr(16)}), 1).d, {ip("10.9.9.1")}, true},
        {"a subdomain of the question", Answers().a(cat({{3, 'w', 'w', 'w'}, question}), 1).d, {},
         true},
        {"another name", Answers().a(evil, 1).d, {}, true},
        {"a record at the CNAME's target, then at the question",
         Answers().cname(question, alias).a(ptr(cname_target), 2).a(question, 3).d,
         {ip("10.9.9.2"), ip("10.9.9.3")}, true},
        {"a CNAME chain, spelt in full",
         Answers()
             .cname(question, dns_wire_name("b.example"))
             .cname(dns_wire_name("B.example"), dns_wire_name("c.example"))
             .a(dns_wire_name("c.example"), 4)
             .d,
         {ip("10.9.9.4")}, true},
        {"a record at an alias before its CNAME", Answers().a(alias, 2).cname(question, alias).d,
         {}, true},
        {"a CNAME from another name", Answers().cname(evil, alias).a(alias, 2).d, {}, true},
        {"an owner of 255 bytes that is another name", Answers().a(labels({63, 63, 63, 61}), 1).d,
         {}, true},
        {"an owner pointing at itself", Answers().a(ptr(kFirstRecord), 1).d, {}, false},
        {"an owner pointing forward", Answers().a(ptr(kFirstRecord + 2), 1).d, {}, false},
        {"an owner pointing past the end", Answers().a(ptr(0x3ff), 1).d, {}, false},
        {"an owner of 256 bytes", Answers().a(labels({63, 63, 63, 62}), 1).d, {}, false},
        {"an owner of 1,281 bytes",
         Answers().a(labels({63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63,
                             63, 63, 63}),
                     1)
             .d,
         {}, false},
        {"a CNAME target pointing at itself",
         Answers().cname(question, ptr(cname_target)).a(question, 1).d, {}, false},
    };
    {
        // The question's name again far into the datagram (inside a TXT
        // record), reached by a pointer whose first byte is 0xC1.
        Answers far;
        // The data of the first record begins at 41, so 0x105 - 41 = 220 filler bytes put the name
        // at offset 0x105 exactly. A parser that took only the pointer's second byte would look at
        // offset 5 instead.
        std::vector<uint8_t> pad(0x105 - cname_target, 0);
        far.rr(question, kTxt, cat({pad, dns_wire_name("abc.example")})).a(ptr(0x105), 5);
        cases.push_back(
            {"the question's name behind a 0xC1 pointer", far.d, {ip("10.9.9.5")}, true});
    }
    {
        // Labels chained by pointers, each short, together over 255 bytes.
        Answers chain;
        std::vector<uint8_t> rdata;
        // Each piece is a 63-byte label and a pointer, 66 bytes, so they lie at 41, 107, 173 and
        // 239. The first points to the question at 12 and the others to the piece before, so every
        // pointer goes backwards and only the length is wrong: 4 * 64 + 13 = 269 bytes.
        size_t base = cname_target, prev = 12;
        for (int i = 0; i < 4; ++i) {
            size_t at = base + rdata.size();
            std::vector<uint8_t> piece = labels({63}, ptr(prev));
            rdata.insert(rdata.end(), piece.begin(), piece.end());
            prev = at;
        }
        chain.rr(question, kTxt, rdata).a(ptr(prev), 6);
        cases.push_back({"a name over 255 bytes through pointers", chain.d, {}, false});
    }
    for (const Case &c : cases) {
        uint32_t out[8];
        // Starts as the opposite of what is expected, so a parser that never sets it fails the
        // case.
        bool intact = !c.intact;
        int n = parse_answers(c.bytes.data(), c.bytes.size(), kQuestionLen, out, 8, &intact);
        EXPECT_EQ(std::vector<uint32_t>(out, out + n), c.addrs) << c.what;
        EXPECT_EQ(intact, c.intact) << c.what;
        // The same bytes go through the exported parsers, padded to a receive buffer, and must
        // give the same addresses as the bounded core.
        std::vector<uint8_t> buf = in_receive_buffer(c.bytes);
        n = get_muti_ip_addr_from_response_pkt(buf.data(), kQuestionLen, out, 8);
        EXPECT_EQ(std::vector<uint32_t>(out, out + n), c.addrs) << c.what << " (exported)";
        EXPECT_EQ(dns_query_ip(buf.data(), kQuestionLen), c.addrs.empty() ? 0u : c.addrs[0])
            << c.what << " (first address)";
    }
}

TEST(DnsParse, OnlyInternetAddressesOfFourBytesAreTaken) {
    // Records a careless parser turns into addresses: an A record of
    // RDLENGTH 0 (the 4 bytes behind it are stray bytes or the next record's
    // "c0 0c 00 01", i.e. 192.12.0.1), one of RDLENGTH 16, one of class CH.
    // Each is skipped whole; the records behind it are still read.
    std::vector<uint8_t> rdlen0 = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 0};
    std::vector<uint8_t> good = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 14, 0, 1};
    std::vector<uint8_t> rdlen16 = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 16};
    // Filled with sixes so that an address wrongly taken from this data would show up as 6.6.6.6.
    rdlen16.insert(rdlen16.end(), 16, 6);
    std::vector<uint8_t> chaos = {0xc0, 0x0c, 0, 1, 0, 3, 0, 0, 0, 60, 0, 4, 6, 6, 6, 6};
    // The count is given apart from the records, so a case can add bytes that no record accounts
    // for, like the stray ones in the first case.
    auto with = [](int ancount, std::initializer_list<std::vector<uint8_t>> records) {
        std::vector<uint8_t> d = response({});
        d[7] = static_cast<uint8_t>(ancount);
        for (const auto &r : records) d.insert(d.end(), r.begin(), r.end());
        return d;
    };
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        int question_len;
        std::vector<uint32_t> addrs;
        bool intact;
    } cases[] = {
        {"RDLENGTH 0 and stray bytes", with(1, {rdlen0, {6, 6, 6, 6}}), kQuestionLen, {}, true},
        {"RDLENGTH 0 before an A record", with(2, {rdlen0, good}), kQuestionLen,
         {ip("10.14.0.1")}, true},
        {"RDLENGTH 16", with(2, {rdlen16, good}), kQuestionLen, {ip("10.14.0.1")}, true},
        {"class CH", with(2, {chaos, good}), kQuestionLen, {ip("10.14.0.1")}, true},
        // The answers are read behind the question: one of another length
        // than the one asked puts them elsewhere.
        {"question shorter than asked", with(1, {good}), kQuestionLen + 1, {}, false},
        {"question longer than asked", with(1, {good}), kQuestionLen - 1, {}, false},
        {"two questions", [&] {
             std::vector<uint8_t> d = with(1, {good});
             // Byte 5 is the low byte of the question count.
             d[5] = 2;
             return d;
         }(), kQuestionLen, {}, false},
        {"AAAA question", [&] {
             std::vector<uint8_t> d = with(1, {good});
             // The question ends with two bytes of type and two of class, so its third byte from
             // the end, at 12 + 17 - 3 = 26, is the low byte of the type; 28 is AAAA.
             d[12 + kQuestionLen - 3] = 28;
             return d;
         }(), kQuestionLen, {}, false},
    };
    for (const Case &c : cases) {
        uint32_t out[8];
        bool intact = !c.intact;
        int n = parse_answers(c.bytes.data(), c.bytes.size(), c.question_len, out, 8, &intact);
        EXPECT_EQ(std::vector<uint32_t>(out, out + n), c.addrs) << c.what;
        EXPECT_EQ(intact, c.intact) << c.what;
        std::vector<uint8_t> buf = in_receive_buffer(c.bytes);
        n = get_muti_ip_addr_from_response_pkt(buf.data(), c.question_len, out, 8);
        EXPECT_EQ(std::vector<uint32_t>(out, out + n), c.addrs) << c.what << " (exported)";
        EXPECT_EQ(dns_query_ip(buf.data(), c.question_len), c.addrs.empty() ? 0u : c.addrs[0])
            << c.what << " (first address)";
    }
}

TEST(DnsParse, QuestionMustBeTheOneAsked) {
    std::vector<uint8_t> d = response({"10.0.0.1"});
    EXPECT_TRUE(basalt::dns::question_matches(d.data(), d.size(), "abc.example"));
    EXPECT_TRUE(basalt::dns::question_matches(d.data(), d.size(), "ABC.Example/path"));
    // Each name differs in one way: another letter, one character fewer, an extra label, a dash
    // where a label boundary belongs, and no name at all.
    for (const char *other : {"abd.example", "abc.exampl", "abc.example.org", "abc-example", ""})
        EXPECT_FALSE(basalt::dns::question_matches(d.data(), d.size(), other)) << other;
    EXPECT_FALSE(basalt::dns::question_matches(d.data(), d.size() - 20, "abc.example"));
    std::vector<uint8_t> two = d;
    two[5] = 2;
    EXPECT_FALSE(basalt::dns::question_matches(two.data(), two.size(), "abc.example"));
    // Case folding is for letters only: '-' (0x2d) is not 0x0d.
    std::vector<uint8_t> q = response({});
    // Byte 13 is the first letter of the name, after the length byte at 12. Folding case by
    // setting bit 0x20 on any byte would turn 0x0d into 0x2d, the dash, and match wrongly.
    q[13] = 0x0d;
    EXPECT_FALSE(basalt::dns::question_matches(q.data(), q.size(), "-bc.example"));
}

TEST(DnsParse, RecordsThatDoNotFitMakeTheResponseMalformed) {
    std::vector<uint8_t> two = response({"10.0.0.1", "10.0.0.2"});
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        int question_len;
        int stored;  // before the fault
    };
    std::vector<Case> cases;
    std::vector<uint8_t> claims_more = two;
    claims_more[7] = 5;
    cases.push_back({"ANCOUNT claims more records than it holds", claims_more, kQuestionLen, 2});
    std::vector<uint8_t> cut = two;
    // Leaves two of the last address's four bytes, so only the first address is stored.
    cut.resize(cut.size() - 2);
    cases.push_back({"last RDATA cut short", cut, kQuestionLen, 1});
    std::vector<uint8_t> long_rdlength = two;
    long_rdlength[long_rdlength.size() - 5] = 0x40;  // RDLENGTH 0x0040 of the last record
    cases.push_back({"RDLENGTH beyond the datagram", long_rdlength, kQuestionLen, 1});
    cases.push_back({"question longer than the datagram", two, 200, 0});
    // 11 bytes are one short of a header. The question length is 0 so that the header alone can be
    // the reason for the refusal.
    cases.push_back({"no header", std::vector<uint8_t>(two.begin(), two.begin() + 11), 0, 0});
    std::vector<uint8_t> open_name = response({});
    open_name[7] = 1;
    // The label announces five bytes and the datagram ends after two.
    open_name.insert(open_name.end(), {5, 'a', 'b'});
    cases.push_back({"owner name running off the end", open_name, kQuestionLen, 0});
    std::vector<uint8_t> half_pointer = response({});
    half_pointer[7] = 1;
    half_pointer.push_back(0xC0);
    cases.push_back({"half a compression pointer", half_pointer, kQuestionLen, 0});
    std::vector<uint8_t> reserved = response({});
    reserved[7] = 1;
    reserved.insert(reserved.end(), {0x41, 0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4});
    cases.push_back({"reserved label type", reserved, kQuestionLen, 0});

    for (const Case &c : cases) {
        uint32_t out[8];
        bool intact = true;
        int n = parse_answers(c.bytes.data(), c.bytes.size(), c.question_len, out, 8, &intact);
        EXPECT_FALSE(intact) << c.what;
        // Addresses read before the fault are still stored and counted; only the intact flag tells
        // the caller that the response was malformed.
        EXPECT_EQ(n, c.stored) << c.what;
    }
    // The exported parser keeps to its receive buffer: the zero bytes behind a
    // lying ANCOUNT hold no A record.
    std::vector<uint8_t> buf = in_receive_buffer(claims_more);
    uint32_t out[8];
    // Zero bytes read as records of 11 bytes each: an empty owner name, type 0, class 0, TTL 0 and
    // RDLENGTH 0. The three records claimed but not present thus pass without adding to the two
    // real addresses.
    EXPECT_EQ(get_muti_ip_addr_from_response_pkt(buf.data(), kQuestionLen, out, 8), 2);
}

}  // namespace
