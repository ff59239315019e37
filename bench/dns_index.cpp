// The resolver's record index alone, beside a plain hash table of the same
// names: the lookup a start, stop or free makes before anything else.
//
//   index/basalt/N  finding the probe's record among N records
//   index/hash/N    a std::unordered_map of the same N names finding its name
//
// Linked against the resolver's sources statically (its index is not
// exported); no socket is opened and nothing is sent.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "dns_internal.h"
#include "dns_names.h"

using namespace basalt::dns;

namespace {

void resolved(uint32_t, void *) {}
void failed(void *, int) {}

Query *make_record(const std::string &host, void *user) {
    Query *q = static_cast<Query *>(calloc(1, sizeof *q));
    strncpy(q->host, host.c_str(), sizeof q->host - 1);
    q->sock = -1;
    q->on_resolved = resolved;
    q->on_failed = failed;
    q->user = user;
    index_add(q);
    return q;
}

void BM_IndexFind(benchmark::State &st) {
    const int names = static_cast<int>(st.range(0));
    static int probe_user;
    std::vector<Query *> records;
    for (int i = 0; i < names - 1; ++i)
        records.push_back(make_record(bench::fill_names()[i], nullptr));
    records.push_back(make_record(bench::kProbeName, &probe_user));
    for (auto _ : st) {
        Query *q = index_find(bench::kProbeName, resolved, failed, &probe_user);
        benchmark::DoNotOptimize(q);
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
    if (!index_find(bench::kProbeName, resolved, failed, &probe_user))
        st.SkipWithError("the probe's record was not found");
    for (Query *q : records) {
        index_remove(q);
        free(q);
    }
}

}  // namespace

BENCHMARK(BM_IndexFind)->Name("index/basalt")->Arg(10)->Arg(1000)->Arg(10000)
    ->Arg(bench::kMaxRecords);
BENCHMARK(bench::plain_hash_lookup)->Name("index/hash")->Arg(10)->Arg(1000)->Arg(10000)
    ->Arg(bench::kMaxRecords);

BENCHMARK_MAIN();
