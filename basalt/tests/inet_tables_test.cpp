// The loop's id table and timer heap against plain standard containers,
// through long random runs of inserts, lookups and removals.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "inet_tables.h"

namespace {

struct Rec {
    int32_t id = 0;
    uint64_t key = 0;
    int32_t heap_index = -1;
    uint64_t heap_key() const { return key; }
};

TEST(InetTables, IdTableMatchesAMap) {
    // Static, as the loop's own tables are: they are never torn down.
    static basalt::IdTable<Rec> table;
    std::map<int32_t, Rec *> oracle;
    std::vector<Rec> recs(5000);
    std::mt19937 rng(7);
    // Ids from a small range, so that probe runs collide and wrap often.
    std::uniform_int_distribution<int32_t> pick_id(0, 20000);
    for (int step = 0; step < 200000; ++step) {
        Rec *r = &recs[rng() % recs.size()];
        bool in = oracle.count(r->id) && oracle[r->id] == r;
        if (in) {
            table.remove(r);
            oracle.erase(r->id);
        } else {
            int32_t id = pick_id(rng);
            if (oracle.count(id))
                continue;
            r->id = id;
            ASSERT_TRUE(table.insert(r));
            oracle[id] = r;
        }
        int32_t probe = pick_id(rng);
        auto it = oracle.find(probe);
        ASSERT_EQ(table.find(probe), it == oracle.end() ? nullptr : it->second) << "step " << step;
    }
    for (auto &kv : oracle) ASSERT_EQ(table.find(kv.first), kv.second);
}

TEST(InetTables, HeapGivesTheSmallestKeyAndRemovesAnyRecord) {
    static basalt::TimerHeap<Rec> heap;
    std::multiset<std::pair<uint64_t, Rec *>> oracle;
    std::vector<Rec> recs(3000);
    ASSERT_TRUE(heap.reserve(recs.size()));
    std::mt19937 rng(11);
    for (int step = 0; step < 200000; ++step) {
        Rec *r = &recs[rng() % recs.size()];
        switch (rng() % 3) {
        case 0:
            if (r->heap_index < 0) {
                r->key = rng() % 1000;  // many equal keys
                heap.push(r);
                oracle.insert({r->key, r});
            }
            break;
        case 1:
            if (r->heap_index >= 0) {
                heap.remove(r);
                oracle.erase({r->key, r});
                ASSERT_EQ(r->heap_index, -1);
            }
            break;
        default:
            if (heap.size()) {
                Rec *top = heap.pop();
                ASSERT_EQ(top->key, oracle.begin()->first) << "step " << step;
                oracle.erase({top->key, top});
            }
        }
        ASSERT_EQ(heap.size(), oracle.size());
    }
    uint64_t last = 0;
    while (heap.size()) {
        Rec *top = heap.pop();
        ASSERT_GE(top->key, last);
        last = top->key;
    }
}

}  // namespace
