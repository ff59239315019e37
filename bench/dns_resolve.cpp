// Resolution latency and throughput: libbasalt's resolver and c-ares asking
// the same dnsmasq for the same name, inside a private network namespace.
//
//   latency/basalt_caller_thread  a thread starts a lookup and waits for it
//   latency/basalt_loop_chain     each answer's callback starts the next one
//   latency/cares                 one lookup at a time, driven by its caller
//   throughput16/*                16 lookups in flight, each restarting itself
//
// Every lookup is a real query: dnsmasq gives one address, which the
// resolver's cache hands out once. allocs/lookup counts malloc, calloc and
// realloc calls in the whole process during the timed loop.
#include <ares.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netdb.h>
#include <stdio.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "basalt.h"
#include "dns_responder.h"
#include "netns.h"

#define BENCH_COUNT_INITIALLY false
#include "alloc_count.h"

using bench::g_allocs;
using bench::g_counting;

namespace {

constexpr const char *kServer = "127.0.0.53";
constexpr const char *kName = "bench.dnsmasq.test";
constexpr int kChain = 100;
constexpr int kInFlight = 16;

uint32_t g_server_addr;

int bench_servers(uint32_t *a, uint32_t *, uint32_t *) {
    *a = g_server_addr;
    return 0;
}

// Counts allocations over the timed loop and reports them per lookup.
class AllocScope {
public:
    AllocScope() {
        g_allocs = 0;
        g_counting = true;
    }
    void report(benchmark::State &st, uint64_t lookups) {
        g_counting = false;
        st.counters["allocs/lookup"] = lookups ? double(g_allocs.load()) / double(lookups) : 0;
        st.SetItemsProcessed(static_cast<int64_t>(lookups));
    }
};

struct Lookup {
    std::atomic<int> done{0};
    std::atomic<int> failures{0};
    int left = 0;
};

void spin_until(const std::atomic<int> &flag, int value) {
    while (flag.load(std::memory_order_acquire) < value) {
    }
}

void caller_resolved(uint32_t, void *user) {
    static_cast<Lookup *>(user)->done.fetch_add(1, std::memory_order_release);
}

void caller_failed(void *user, int) {
    Lookup *l = static_cast<Lookup *>(user);
    l->failures++;
    l->done.fetch_add(1, std::memory_order_release);
}

void BM_BasaltCallerThread(benchmark::State &st) {
    Lookup l;
    AllocScope allocs;
    uint64_t n = 0;
    for (auto _ : st) {
        int target = l.done.load() + 1;
        dns_query_start(kName, caller_resolved, caller_failed, &l);
        spin_until(l.done, target);
        n++;
    }
    allocs.report(st, n);
    if (l.failures)
        st.SkipWithError("lookups failed");
}

void chain_failed(void *user, int);
void chain_resolved(uint32_t, void *user) {
    Lookup *l = static_cast<Lookup *>(user);
    if (--l->left > 0)
        dns_query_start(kName, chain_resolved, chain_failed, l);
    else
        l->done.fetch_add(1, std::memory_order_release);
}
void chain_failed(void *user, int) {
    Lookup *l = static_cast<Lookup *>(user);
    l->failures++;
    l->done.fetch_add(1, std::memory_order_release);
}

// Runs `chains` chains of kChain lookups each, started from this thread.
void run_chains(std::vector<Lookup> &chains) {
    for (Lookup &c : chains) {
        c.left = kChain;
        c.done = 0;
    }
    // The loop lock keeps the chains from starting their second lookups
    // before all first ones are out.
    inet_lock();
    for (Lookup &c : chains)
        dns_query_start(kName, chain_resolved, chain_failed, &c);
    inet_unlock();
    for (Lookup &c : chains)
        spin_until(c.done, 1);
}

void BM_BasaltChains(benchmark::State &st) {
    std::vector<Lookup> chains(static_cast<size_t>(st.range(0)));
    AllocScope allocs;
    uint64_t n = 0;
    int failures = 0;
    for (auto _ : st) {
        run_chains(chains);
        n += kChain * chains.size();
    }
    for (Lookup &c : chains)
        failures += c.failures;
    allocs.report(st, n);
    if (failures)
        st.SkipWithError("lookups failed");
}

// c-ares: one channel asking the same server, DNS only (no hosts file, no
// search list), driven by select() on the benchmark's thread.
struct Cares {
    ares_channel channel = nullptr;
    int failures = 0;
    int outstanding = 0;
    int to_start = 0;
};

void cares_cb(void *arg, int status, int, struct hostent *) {
    Cares *c = static_cast<Cares *>(arg);
    c->outstanding--;
    if (status != ARES_SUCCESS)
        c->failures++;
    if (c->to_start > 0) {
        c->to_start--;
        c->outstanding++;
        ares_gethostbyname(c->channel, kName, AF_INET, cares_cb, c);
    }
}

void cares_run(Cares *c) {
    while (c->outstanding > 0) {
        fd_set r, w;
        FD_ZERO(&r);
        FD_ZERO(&w);
        int nfds = ares_fds(c->channel, &r, &w);
        struct timeval tv, *tvp = ares_timeout(c->channel, nullptr, &tv);
        select(nfds, &r, &w, nullptr, tvp);
        ares_process(c->channel, &r, &w);
    }
}

bool cares_open(Cares *c) {
    struct ares_options opts = {};
    opts.flags = ARES_FLAG_NOSEARCH;
    opts.lookups = const_cast<char *>("b");
    if (ares_init_options(&c->channel, &opts, ARES_OPT_FLAGS | ARES_OPT_LOOKUPS) != ARES_SUCCESS)
        return false;
    return ares_set_servers_csv(c->channel, kServer) == ARES_SUCCESS;
}

void BM_Cares(benchmark::State &st) {
    Cares c;
    if (!cares_open(&c)) {
        st.SkipWithError("c-ares init failed");
        return;
    }
    int in_flight = static_cast<int>(st.range(0));
    int per_iteration = in_flight == 1 ? 1 : kChain * in_flight;
    AllocScope allocs;
    uint64_t n = 0;
    for (auto _ : st) {
        c.to_start = per_iteration - in_flight;
        for (int i = 0; i < in_flight; ++i) {
            c.outstanding++;
            ares_gethostbyname(c.channel, kName, AF_INET, cares_cb, &c);
        }
        cares_run(&c);
        n += per_iteration;
    }
    allocs.report(st, n);
    ares_destroy(c.channel);
    if (c.failures)
        st.SkipWithError("lookups failed");
}

BENCHMARK(BM_BasaltCallerThread)->Name("latency/basalt_caller_thread")->UseRealTime();
BENCHMARK(BM_BasaltChains)->Name("latency/basalt_loop_chain")->Arg(1)->UseRealTime();
BENCHMARK(BM_Cares)->Name("latency/cares")->Arg(1)->UseRealTime();
BENCHMARK(BM_BasaltChains)->Name("throughput16/basalt")->Arg(kInFlight)->UseRealTime();
BENCHMARK(BM_Cares)->Name("throughput16/cares")->Arg(kInFlight)->UseRealTime();

// Prints the usual table, then basalt's time per lookup over c-ares's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            // With repetitions, only the means stand for a benchmark.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean")
                continue;
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end() && it->second.value > 0 && !r.error_occurred)
                us_per_lookup_[r.benchmark_name()] = 1e6 / it->second.value;
        }
    }
    void print_ratios() {
        const char *pairs[][2] = {{"latency/basalt_caller_thread", "latency/cares"},
                                  {"latency/basalt_loop_chain", "latency/cares"},
                                  {"throughput16/basalt", "throughput16/cares"}};
        printf("\n%-32s %12s %12s %8s\n", "basalt vs c-ares", "basalt us", "c-ares us", "ratio");
        for (auto &p : pairs) {
            auto a = find(p[0]), b = find(p[1]);
            if (a > 0 && b > 0)
                printf("%-32s %12.2f %12.2f %8.2f\n", p[0], a, b, a / b);
        }
    }

private:
    double find(const std::string &prefix) {
        for (auto &kv : us_per_lookup_)
            if (kv.first.rfind(prefix, 0) == 0)
                return kv.second;
        return 0;
    }
    std::map<std::string, double> us_per_lookup_;
};

}  // namespace

int main(int argc, char **argv) {
    static const char *const kAddrs[] = {"114.114.114.114", "8.8.8.8"};
    if (!testsupport::enter_private_netns(kAddrs, 2)) {
        fprintf(stderr, "cannot isolate the network; refusing to run\n");
        return 2;
    }
    testsupport::Dnsmasq dnsmasq;
    if (!dnsmasq.start(kServer, {std::string("--host-record=") + kName + ",10.20.0.1"})) {
        fprintf(stderr, "dnsmasq did not start\n");
        return 1;
    }
    inet_pton(AF_INET, kServer, &g_server_addr);
    inet_init();
    std::thread([] { inet_start_loop(); }).detach();
    dns_list_init();
    register_get_dns_server_handle(bench_servers);
    ares_library_init(ARES_LIB_INIT_ALL);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    dnsmasq.stop();
    fflush(stdout);
    _exit(0);  // the loop thread never returns
}
