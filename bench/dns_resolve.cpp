// Resolution latency and throughput: libbasalt's resolver and c-ares asking
// the same dnsmasq for the same name, inside a private network namespace.
// dnsmasq answers on the handler's server and on both built-in servers, so
// every query the resolver sends is answered, as on a real network.
//
//   latency/basalt_caller_thread  a thread starts a lookup and waits for it
//   chain/basalt/N                N lookups in flight, each answer's
//                                 callback starting the next one (N = 1, 16,
//                                 64); the starting thread sleeps meanwhile
//   chain/cares/N                 the same with c-ares, driven by select()
//   cache/basalt/N                a start served from the cache, with N
//                                 records in the resolver (N = 10 to
//                                 100,000): the same 8 probe records hit
//                                 each time, their caches refilled through
//                                 the network between timed rounds
//   cache/hash/N                  a plain hash table (std::unordered_map) of
//                                 N host names finding the probe's name
//   fresh/basalt/N                4 chains of lookups that each need a query
//                                 (as chain/basalt), with N records present
//
// Every lookup is a real query: dnsmasq gives one address, which the
// resolver's cache hands out once. allocs/lookup counts malloc, calloc and
// realloc calls in the whole process during the timed loop. Run pinned, with
// repetitions, e.g. taskset -c 2,3 bench_dns --benchmark_repetitions=5: the
// table at the end gives the median ratio of each pair and its range over
// the repetitions.
#include <ares.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netdb.h>
#include <stdio.h>
#include <pthread.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basalt.h"
#include "dns_names.h"
#include "dns_responder.h"
#include "netns.h"

#define BENCH_COUNT_INITIALLY false
#include "alloc_count.h"
#include "loop_thread.h"

using bench::g_allocs;
using bench::g_counting;

namespace {

constexpr const char *kServer = "127.0.0.53";
constexpr const char *kName = "bench.dnsmasq.test";
constexpr int kChain = 100;
const char *const kBuiltInServers[] = {"114.114.114.114", "8.8.8.8"};

uint32_t g_server_addr;

int bench_servers(uint32_t *a, uint32_t *, uint32_t *) {
    *a = g_server_addr;
    return 0;
}

// The loop thread's CPU clock: the resolver's own cost per lookup, apart
// from the server's (which answers three queries per lookup, against one for
// c-ares, and on few cores becomes the bottleneck of both).
clockid_t g_loop_clock;
double loop_cpu_us() { return benchloop::cpu_ns(g_loop_clock) / 1e3; }
double own_cpu_us() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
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
    dns_query_free(kName, caller_resolved, caller_failed, &l);
    if (l.failures)
        st.SkipWithError("lookups failed");
}

// Chains end on the loop thread; the starting thread sleeps until the last
// one has, so that it takes no CPU from the loop on a pinned run.
std::mutex g_chains_m;
std::condition_variable g_chains_cv;
int g_chains_running = 0;

void chain_ended(Lookup *l) {
    l->done.fetch_add(1, std::memory_order_release);
    std::lock_guard<std::mutex> g(g_chains_m);
    if (--g_chains_running == 0)
        g_chains_cv.notify_all();
}

void chain_failed(void *user, int);
void chain_resolved(uint32_t, void *user) {
    Lookup *l = static_cast<Lookup *>(user);
    if (--l->left > 0)
        dns_query_start(kName, chain_resolved, chain_failed, l);
    else
        chain_ended(l);
}
void chain_failed(void *user, int) {
    Lookup *l = static_cast<Lookup *>(user);
    l->failures++;
    chain_ended(l);
}

// Runs `chains` chains of kChain lookups each, started from this thread.
void run_chains(std::vector<Lookup> &chains) {
    for (Lookup &c : chains) {
        c.left = kChain;
        c.done = 0;
    }
    {
        std::lock_guard<std::mutex> g(g_chains_m);
        g_chains_running = static_cast<int>(chains.size());
    }
    // The loop lock keeps the chains from starting their second lookups
    // before all first ones are out.
    inet_lock();
    for (Lookup &c : chains)
        dns_query_start(kName, chain_resolved, chain_failed, &c);
    inet_unlock();
    std::unique_lock<std::mutex> g(g_chains_m);
    g_chains_cv.wait(g, [] { return g_chains_running == 0; });
}

// The chains' records go with them, so that no later run counts them.
void free_chains(std::vector<Lookup> &chains) {
    for (Lookup &c : chains)
        dns_query_free(kName, chain_resolved, chain_failed, &c);
}

void BM_BasaltChains(benchmark::State &st) {
    std::vector<Lookup> chains(static_cast<size_t>(st.range(0)));
    AllocScope allocs;
    uint64_t n = 0;
    int failures = 0;
    double cpu0 = loop_cpu_us();
    for (auto _ : st) {
        run_chains(chains);
        n += kChain * chains.size();
    }
    st.counters["cpu_us/lookup"] = n ? (loop_cpu_us() - cpu0) / double(n) : 0;
    for (Lookup &c : chains)
        failures += c.failures;
    allocs.report(st, n);
    free_chains(chains);
    if (failures)
        st.SkipWithError("lookups failed");
}

// Records of the cost-by-size benchmarks: background names that only fill
// the resolver (every one resolved once, so that it stays as a record), and
// probes whose cached addresses are the timed hits.
using bench::kFillDomain;
using bench::kMaxRecords;
using bench::kProbeName;  // dnsmasq gives it 8 addresses
constexpr int kProbes = 8;
constexpr int kHitsPerProbe = 7;  // the first address goes to the refilling lookup
constexpr int kFillChains = 64;
constexpr int kFreshChains = 4;
const std::vector<std::string> &g_fill_names = bench::fill_names();
int g_filled_up_to = 0;  // background names 0..g_filled_up_to-1 may be present

struct Filler {
    std::vector<int> todo;
    size_t next = 0;  // on the loop thread only, once started
    int failures = 0;
} g_filler;
std::mutex g_fill_m;
std::condition_variable g_fill_cv;
int g_fill_running = 0;

void fill_failed(void *user, int);
void fill_resolved(uint32_t, void *user) {
    Filler *f = static_cast<Filler *>(user);
    if (f->next < f->todo.size()) {
        dns_query_start(g_fill_names[f->todo[f->next++]].c_str(), fill_resolved, fill_failed, f);
        return;
    }
    std::lock_guard<std::mutex> g(g_fill_m);
    if (--g_fill_running == 0)
        g_fill_cv.notify_all();
}
void fill_failed(void *user, int) {
    static_cast<Filler *>(user)->failures++;
    fill_resolved(0, user);
}

// Leaves exactly background names 0..n-1 in the resolver: extra ones freed,
// missing ones (never made, or taken by the sweep) resolved again.
bool ensure_background(int n) {
    for (int i = n; i < g_filled_up_to; ++i)
        dns_query_free(g_fill_names[i].c_str(), fill_resolved, fill_failed, &g_filler);
    g_filler.todo.clear();
    g_filler.next = 0;
    g_filler.failures = 0;
    for (int i = 0; i < n; ++i)
        if (dns_query_stop(g_fill_names[i].c_str(), fill_resolved, fill_failed, &g_filler) != 0)
            g_filler.todo.push_back(i);
    g_filled_up_to = n;
    int chains = std::min<int>(kFillChains, static_cast<int>(g_filler.todo.size()));
    if (chains == 0)
        return true;
    g_fill_running = chains;
    inet_lock();
    for (int c = 0; c < chains; ++c)
        dns_query_start(g_fill_names[g_filler.todo[g_filler.next++]].c_str(), fill_resolved,
                        fill_failed, &g_filler);
    inet_unlock();
    std::unique_lock<std::mutex> g(g_fill_m);
    g_fill_cv.wait(g, [] { return g_fill_running == 0; });
    return g_filler.failures == 0;
}

std::atomic<int> g_probe_hits{0};
std::atomic<int> g_probe_failures{0};
void probe_resolved(uint32_t, void *) { g_probe_hits.fetch_add(1, std::memory_order_release); }
void probe_failed(void *, int) {
    g_probe_failures++;
    g_probe_hits.fetch_add(1, std::memory_order_release);
}

// Each probe asks the network once (its cache was used up), then its attempt
// is stopped so that no answer arrives during the timed hits.
void refill_probes(char *probes) {
    int target = g_probe_hits.load() + kProbes;
    for (int p = 0; p < kProbes; ++p)
        dns_query_start(kProbeName, probe_resolved, probe_failed, &probes[p]);
    spin_until(g_probe_hits, target);
    for (int p = 0; p < kProbes; ++p)
        dns_query_stop(kProbeName, probe_resolved, probe_failed, &probes[p]);
    // The loop has taken the stops in and waits in select again: the timed
    // starts do not meet it at the lock.
    static std::atomic<int> passes{0};
    int seen = passes.load();
    inet_add_high_precision_timer([](void *) { passes++; }, nullptr, 1, INET_TIMER_ONESHOT);
    spin_until(passes, seen + 1);
}

void BM_CachedLookup(benchmark::State &st) {
    const int names = static_cast<int>(st.range(0));
    char probes[kProbes];
    if (!ensure_background(std::max(0, names - kProbes))) {
        st.SkipWithError("filling the resolver failed");
        return;
    }
    g_probe_failures = 0;
    uint64_t hits = 0;
    for (auto _ : st) {
        refill_probes(probes);
        int before = g_probe_hits.load();
        auto t0 = std::chrono::steady_clock::now();
        for (int round = 0; round < kHitsPerProbe; ++round)
            for (int p = 0; p < kProbes; ++p)
                dns_query_start(kProbeName, probe_resolved, probe_failed, &probes[p]);
        auto t1 = std::chrono::steady_clock::now();
        st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        if (g_probe_hits.load() - before != kHitsPerProbe * kProbes) {
            st.SkipWithError("a timed start was not served from the cache");
            break;
        }
        hits += kHitsPerProbe * kProbes;
    }
    st.SetItemsProcessed(static_cast<int64_t>(hits));
    for (int p = 0; p < kProbes; ++p)
        dns_query_free(kProbeName, probe_resolved, probe_failed, &probes[p]);
    if (g_probe_failures)
        st.SkipWithError("probe lookups failed");
}

void BM_FreshLookups(benchmark::State &st) {
    const int names = static_cast<int>(st.range(0));
    if (!ensure_background(std::max(0, names - kFreshChains))) {
        st.SkipWithError("filling the resolver failed");
        return;
    }
    std::vector<Lookup> chains(kFreshChains);
    uint64_t n = 0;
    int failures = 0;
    for (auto _ : st) {
        run_chains(chains);
        n += kChain * chains.size();
    }
    for (Lookup &c : chains)
        failures += c.failures;
    st.SetItemsProcessed(static_cast<int64_t>(n));
    free_chains(chains);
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
    int per_iteration = kChain * in_flight;
    AllocScope allocs;
    uint64_t n = 0;
    double cpu0 = own_cpu_us();
    for (auto _ : st) {
        c.to_start = per_iteration - in_flight;
        for (int i = 0; i < in_flight; ++i) {
            c.outstanding++;
            ares_gethostbyname(c.channel, kName, AF_INET, cares_cb, &c);
        }
        cares_run(&c);
        n += per_iteration;
    }
    st.counters["cpu_us/lookup"] = n ? (own_cpu_us() - cpu0) / double(n) : 0;
    allocs.report(st, n);
    ares_destroy(c.channel);
    if (c.failures)
        st.SkipWithError("lookups failed");
}

BENCHMARK(BM_BasaltCallerThread)->Name("latency/basalt_caller_thread")->UseRealTime();
BENCHMARK(BM_Cares)->Name("latency/cares")->Arg(1)->UseRealTime();
BENCHMARK(BM_BasaltChains)->Name("chain/basalt")->Arg(1)->Arg(16)->Arg(64)->UseRealTime();
BENCHMARK(BM_Cares)->Name("chain/cares")->Arg(1)->Arg(16)->Arg(64)->UseRealTime();
BENCHMARK(BM_CachedLookup)->Name("cache/basalt")->Arg(10)->Arg(1000)->Arg(10000)->Arg(kMaxRecords)
    ->UseManualTime()->Iterations(2000);
BENCHMARK(bench::plain_hash_lookup)->Name("cache/hash")->Arg(10)->Arg(1000)->Arg(10000)
    ->Arg(kMaxRecords);
BENCHMARK(BM_FreshLookups)->Name("fresh/basalt")->Arg(10)->Arg(1000)->Arg(10000)->Arg(kMaxRecords)
    ->UseRealTime();

// Prints the usual table, then basalt's time per lookup over c-ares's: the
// median over the repetitions of the ratio of the i-th runs, and its range.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred)
                continue;
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end() && it->second.value > 0)
                us_per_lookup_[r.benchmark_name()].push_back(1e6 / it->second.value);
            auto cpu = r.counters.find("cpu_us/lookup");
            if (cpu != r.counters.end() && cpu->second.value > 0)
                cpu_per_lookup_[r.benchmark_name()].push_back(cpu->second.value);
        }
    }
    void print_ratios() {
        const char *pairs[][2] = {{"latency/basalt_caller_thread", "latency/cares/1"},
                                  {"chain/basalt/1/", "chain/cares/1/"},
                                  {"chain/basalt/16/", "chain/cares/16/"},
                                  {"chain/basalt/64/", "chain/cares/64/"}};
        print_table("wall time per lookup", us_per_lookup_, pairs, 4);
        print_table("CPU per lookup (basalt: loop thread; c-ares: its caller)", cpu_per_lookup_,
                    pairs + 1, 3);
    }

private:
    using Series = std::map<std::string, std::vector<double>>;
    static void print_table(const char *title, const Series &series, const char *(*pairs)[2],
                            int count) {
        printf("\n%s\n%-30s %10s %10s %8s %16s %5s\n", title, "basalt vs c-ares", "basalt us",
               "c-ares us", "ratio", "range", "reps");
        for (int k = 0; k < count; ++k) {
            const std::vector<double> *a = find(series, pairs[k][0]);
            const std::vector<double> *b = find(series, pairs[k][1]);
            if (!a || !b)
                continue;
            size_t n = std::min(a->size(), b->size());
            std::vector<double> ratios;
            for (size_t i = 0; i < n; ++i) ratios.push_back((*a)[i] / (*b)[i]);
            std::sort(ratios.begin(), ratios.end());
            printf("%-30s %10.2f %10.2f %8.2f %7.2f..%-7.2f %5zu\n", pairs[k][0], median(*a),
                   median(*b), ratios[n / 2], ratios.front(), ratios.back(), n);
        }
    }
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    static const std::vector<double> *find(const Series &series, const std::string &prefix) {
        for (auto &kv : series)
            if (kv.first.rfind(prefix, 0) == 0)
                return &kv.second;
        return nullptr;
    }
    Series us_per_lookup_, cpu_per_lookup_;
};

}  // namespace

int main(int argc, char **argv) {
    if (!testsupport::enter_private_netns(kBuiltInServers, 2)) {
        fprintf(stderr, "cannot isolate the network; refusing to run\n");
        return 2;
    }
    testsupport::Dnsmasq dnsmasq;
    std::vector<std::string> args = {std::string("--host-record=") + kName + ",10.20.0.1",
                                     std::string("--address=/") + kFillDomain + "/10.21.0.1"};
    for (int i = 1; i <= kProbes; ++i)
        args.push_back(std::string("--host-record=") + kProbeName + ",10.22.0." +
                       std::to_string(i));
    for (const char *s : kBuiltInServers) args.push_back(std::string("--listen-address=") + s);
    if (!dnsmasq.start(kServer, args)) {
        fprintf(stderr, "dnsmasq did not start\n");
        return 1;
    }
    inet_pton(AF_INET, kServer, &g_server_addr);
    g_loop_clock = benchloop::start_loop_thread();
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
