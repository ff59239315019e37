// The host names of the resolver's cost-by-size benchmarks, and the plain
// hash table they are measured against: the same names in a
// std::unordered_map, finding the probe's name.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace bench {

constexpr const char *kFillDomain = "fill.dnsmasq.test";
constexpr const char *kProbeName = "probe.dnsmasq.test";
constexpr int kMaxRecords = 100000;

// "n<i>.fill.dnsmasq.test" for i below kMaxRecords.
inline const std::vector<std::string> &fill_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        v.reserve(kMaxRecords);
        for (int i = 0; i < kMaxRecords; ++i)
            v.push_back("n" + std::to_string(i) + "." + kFillDomain);
        return v;
    }();
    return names;
}

// A table of range(0) names (the probe's among them) finding the probe's.
inline void plain_hash_lookup(benchmark::State &st) {
    const int names = static_cast<int>(st.range(0));
    std::unordered_map<std::string, int> table;
    for (int i = 0; i < names - 1; ++i)
        table.emplace(fill_names()[i], i);
    table.emplace(kProbeName, -1);
    const std::string key = kProbeName;
    for (auto _ : st) {
        auto it = table.find(key);
        benchmark::DoNotOptimize(it);
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

}  // namespace bench
