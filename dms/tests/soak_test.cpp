// Bus soak: SOAK_PROCS processes (default 20), each a sender and a
// subscriber of one mid, run for SOAK_SECONDS (default 20; make soak runs
// longer). Each sends at a steady rate, numbering its messages, and records
// which sends the bus reported as failed; each receiver records per sender
// what arrived, and how many receive overruns it saw. At the end every
// message is accounted for: received by every other process, or its send
// reported an error, or the receiver saw an overrun (the kernel dropped
// datagrams there and the bus said so). Nothing may be lost silently. Each
// process's descriptors and resident memory must not grow after warm-up.
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "bus_support.h"
#include "proc_usage.h"

namespace {

constexpr uint32_t kMid = 4300;
constexpr uint32_t kBaseId = 2400;
constexpr int kMaxProcs = 32;
constexpr uint32_t kMaxSeq = 1 << 16;
constexpr int kRatePerProc = 200;  // messages per second

int env_int(const char *name, int dflt) {
    const char *v = getenv(name);
    return v && *v ? atoi(v) : dflt;
}

// What one process saw, in memory shared with the parent.
struct Report {
    uint32_t sent;                            // messages numbered 0..sent-1
    uint32_t send_failed;                     // of which the bus reported failure
    uint8_t failed[kMaxSeq / 8];              // per seq: send reported an error
    uint32_t got[kMaxProcs];                  // per sender: messages received
    uint32_t dup_or_disorder[kMaxProcs];      // per sender: arrivals out of order
    uint32_t last_seq[kMaxProcs];             // per sender: next expected
    uint8_t missing_any[kMaxProcs];           // per sender: a gap was seen
    uint32_t overruns;
    long fds_warm, fds_end, rss_warm_kb, rss_end_kb;
    int ready, done;
};

Report *g_reports;
int g_self;

using testsupport::count_fds;
using testsupport::rss_kb;

struct Msg {
    uint32_t from, seq;
};

int on_msg(dms_handler *, void *payload, uint32_t len, uint32_t) {
    if (len != sizeof(Msg))
        return 0;
    Msg m;
    memcpy(&m, payload, sizeof m);
    if (m.from >= kMaxProcs)
        return 0;
    Report &r = g_reports[g_self];
    r.got[m.from]++;
    if (m.seq < r.last_seq[m.from])
        r.dup_or_disorder[m.from]++;
    else if (m.seq > r.last_seq[m.from])
        r.missing_any[m.from] = 1;
    r.last_seq[m.from] = std::max(r.last_seq[m.from], m.seq + 1);
    return 0;
}

int64_t now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void drain(dms_handler *h) {
    while (dms_receive(h) != DMS_ERR_RECV) {
    }
}

[[noreturn]] void child(int self, int procs, int seconds) {
    g_self = self;
    Report &r = g_reports[self];
    dms_handler *h = dms_create_handler(kBaseId + self);
    if (!h || dms_attach_event(h, kMid, on_msg) != 0)
        _exit(3);
    // Everyone subscribed and known to everyone before the first message.
    int64_t until = now_us() + 20 * 1000000LL;
    for (;;) {
        bool all = true;
        for (int i = 0; i < procs; ++i)
            if (i != self && !bustest::knows(h, kBaseId + i, kMid))
                all = false;
        if (all)
            r.ready = 1;
        int ready = 0;
        for (int i = 0; i < procs; ++i) ready += __atomic_load_n(&g_reports[i].ready, __ATOMIC_ACQUIRE);
        if (ready == procs)
            break;
        if (now_us() > until)
            _exit(4);
        bustest::readable(h->fd, 5);
        drain(h);
    }
    int64_t start = now_us(), end = start + int64_t(seconds) * 1000000;
    int64_t warm = start + (end - start) / 4;
    const int64_t period = 1000000 / kRatePerProc;
    int64_t next = start;
    while (now_us() < end && r.sent < kMaxSeq) {
        int64_t t = now_us();
        if (t >= next) {
            Msg m{uint32_t(self), r.sent};
            if (dms_send(h, kMid, &m, sizeof m) != 0) {
                r.failed[r.sent / 8] |= uint8_t(1u << (r.sent % 8));
                r.send_failed++;
            }
            r.sent++;
            next += period;
        }
        if (r.fds_warm == 0 && t >= warm) {
            r.fds_warm = count_fds();
            r.rss_warm_kb = rss_kb();
        }
        int wait_ms = int(std::max<int64_t>(0, (next - now_us()) / 1000));
        if (bustest::readable(h->fd, std::min(wait_ms, 5)))
            drain(h);
    }
    // Let the last messages arrive everywhere before anyone leaves.
    __atomic_store_n(&r.done, 1, __ATOMIC_RELEASE);
    int64_t settle = now_us() + 10 * 1000000LL;
    for (;;) {
        int done = 0;
        for (int i = 0; i < procs; ++i) done += __atomic_load_n(&g_reports[i].done, __ATOMIC_ACQUIRE);
        if (done == procs || now_us() > settle)
            break;
        if (bustest::readable(h->fd, 5))
            drain(h);
    }
    int64_t quiet = now_us() + 500000;
    while (now_us() < quiet)
        if (bustest::readable(h->fd, 50))
            drain(h);
    r.overruns = h->overruns;
    r.fds_end = count_fds();
    r.rss_end_kb = rss_kb();
    __atomic_store_n(&r.done, 2, __ATOMIC_RELEASE);
    int64_t leave = now_us() + 10 * 1000000LL;
    for (;;) {
        int finished = 0;
        for (int i = 0; i < procs; ++i) finished += __atomic_load_n(&g_reports[i].done, __ATOMIC_ACQUIRE) == 2;
        if (finished == procs || now_us() > leave)
            break;
        if (bustest::readable(h->fd, 5))
            drain(h);
    }
    dms_destroy_handler(h);
    _exit(0);
}

TEST(BusSoak, EveryMessageAccountedFor) {
    SKIP_WITHOUT_NETLINK();
    int procs = std::min(env_int("SOAK_PROCS", 20), kMaxProcs);
    int seconds = env_int("SOAK_SECONDS", 20);
    size_t bytes = sizeof(Report) * kMaxProcs;
    void *mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    memset(mem, 0, bytes);
    g_reports = static_cast<Report *>(mem);
    fflush(stdout);
    std::vector<pid_t> kids;
    for (int i = 0; i < procs; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            child(i, procs, seconds);
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
    }
    uint64_t sent = 0, delivered = 0, failed = 0, overruns = 0, silent = 0;
    for (int s = 0; s < procs; ++s) {
        const Report &tx = g_reports[s];
        sent += tx.sent;
        failed += tx.send_failed;
        for (int r = 0; r < procs; ++r) {
            if (r == s)
                continue;
            const Report &rx = g_reports[r];
            delivered += rx.got[s];
            EXPECT_EQ(rx.dup_or_disorder[s], 0u) << s << " -> " << r;
            // Without an overrun at the receiver, what it lacks must be
            // exactly what the sender was told had failed (at most).
            if (rx.overruns == 0 && rx.got[s] + tx.send_failed < tx.sent) {
                silent += tx.sent - tx.send_failed - rx.got[s];
                ADD_FAILURE() << s << " -> " << r << ": sent " << tx.sent << ", failed " << tx.send_failed
                              << ", received " << rx.got[s];
            }
        }
    }
    for (int i = 0; i < procs; ++i) {
        const Report &r = g_reports[i];
        overruns += r.overruns;
        EXPECT_LE(r.fds_end, r.fds_warm) << "descriptors grew in process " << i;
#ifndef __SANITIZE_ADDRESS__  // its quarantine holds freed memory
        EXPECT_LE(r.rss_end_kb, r.rss_warm_kb + 1024) << "resident memory grew in process " << i;
#endif
    }
    printf("bus soak: %d processes x %d s: %llu sent, %llu send errors, %llu delivered, %llu overruns, "
           "%llu lost silently\n",
           procs, seconds, (unsigned long long)sent, (unsigned long long)failed,
           (unsigned long long)delivered, (unsigned long long)overruns, (unsigned long long)silent);
    EXPECT_GT(delivered, 0u);
    munmap(mem, bytes);
}

}  // namespace
