// The resolver on a kernel or C library that lacks what it prefers: no
// getrandom (or a pool not yet initialised at boot), no sendmmsg. The
// system calls are replaced through the family's seams; the servers are the
// scripted responder inside the test's namespace.
#include <errno.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "dns_internal.h"
#include "dns_test_world.h"

using namespace dnstest;

namespace {

std::atomic<int> g_random_errno{0};
std::atomic<int> g_random_calls{0};
long failing_getrandom(void *, size_t, unsigned) {
    g_random_calls++;
    errno = g_random_errno.load();
    return -1;
}

std::atomic<int> g_mmsg_calls{0};
long missing_sendmmsg(int, basalt::dns::MmsgHdr *, unsigned, int) {
    g_mmsg_calls++;
    errno = ENOSYS;
    return -1;
}
long counted_sendmmsg(int fd, basalt::dns::MmsgHdr *vec, unsigned vlen, int flags) {
    g_mmsg_calls++;
    return syscall(SYS_sendmmsg, fd, vec, vlen, flags);
}

class DnsFallback : public DnsWorld {
protected:
    void TearDown() override {
        DnsWorld::TearDown();
        basalt::dns::set_getrandom(nullptr);
        basalt::dns::set_random_device(nullptr);
        basalt::dns::set_sendmmsg(nullptr);
    }
    // Resolves name through all three servers and checks each was asked
    // once, in order.
    void expect_resolves(const std::string &name, const char *addr) {
        responder().script("", name, answer({addr}));
        Outcome *o = user_for(name.c_str());
        start(name.c_str(), o);
        ASSERT_TRUE(o->wait_calls(1)) << name;
        EXPECT_EQ(o->addrs(), std::vector<uint32_t>{ip(addr)}) << name;
        responder().flush();
        std::vector<std::string> asked;
        for (const auto &q : responder().log())
            if (q.name == name)
                asked.push_back(q.server);
        EXPECT_EQ(asked, (std::vector<std::string>{kServerA, kFallback1, kFallback2})) << name;
    }
};

TEST_F(DnsFallback, LookupsNeverWaitForRandomness) {
    // EAGAIN: the pool is not initialised yet (early boot); ENOSYS: a kernel
    // or C library without getrandom. The device serves the ids instead.
    basalt::dns::set_getrandom(failing_getrandom);
    g_random_errno = EAGAIN;
    expect_resolves("boot.test", "10.16.0.1");
    g_random_errno = ENOSYS;
    g_random_calls = 0;
    basalt::dns::set_getrandom(failing_getrandom);
    expect_resolves("old-kernel1.test", "10.16.0.2");
    expect_resolves("old-kernel2.test", "10.16.0.3");
    EXPECT_EQ(g_random_calls.load(), 1) << "a missing system call is asked once";
}

TEST_F(DnsFallback, NoRandomnessRefusesTheLookupAtOnce) {
    basalt::dns::set_getrandom(failing_getrandom);
    g_random_errno = EAGAIN;
    basalt::dns::set_random_device("/nonexistent/urandom");
    Outcome *o = user_for("norandom.test");
    start("norandom.test", o);
    EXPECT_EQ(o->codes(), std::vector<int>{DNS_ERR_SEND}) << "reported before start returned";
    responder().flush();
    for (const auto &q : responder().log())
        EXPECT_NE(q.name, "norandom.test") << "a query went out with no random id";
}

TEST_F(DnsFallback, QueriesOfAnAttemptGoOutInOneSystemCall) {
    g_mmsg_calls = 0;
    basalt::dns::set_sendmmsg(counted_sendmmsg);
    expect_resolves("batched.test", "10.17.0.1");
    EXPECT_EQ(g_mmsg_calls.load(), 1);
}

TEST_F(DnsFallback, WithoutSendmmsgEachQueryIsSentAlone) {
    g_mmsg_calls = 0;
    basalt::dns::set_sendmmsg(missing_sendmmsg);
    expect_resolves("single1.test", "10.17.1.1");
    expect_resolves("single2.test", "10.17.1.2");
    EXPECT_EQ(g_mmsg_calls.load(), 1) << "a missing system call is asked once";
}

}  // namespace
