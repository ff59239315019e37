// make demo: a tour of every subsystem, each step printing what it does.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "basalt.h"
#include "netns.h"
#include "tour.h"

namespace tour {
namespace {
std::vector<Step *> &steps() {
    static std::vector<Step *> all;
    return all;
}
bool g_isolated = false;
}  // namespace

void add(Step *step) { steps().push_back(step); }

void start_loop() {
    static std::once_flag once;
    std::call_once(once, [] {
        inet_init();
        std::thread([] { inet_start_loop(); }).detach();
    });
}

void pause_ms(int ms) { usleep(ms * 1000); }

bool isolated() { return g_isolated; }

}  // namespace tour

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The resolver also asks two public servers; inside our own namespace
    // those addresses live on lo and nothing leaves the machine.
    static const char *const kAddrs[] = {"114.114.114.114", "8.8.8.8"};
    tour::g_isolated = testsupport::enter_private_netns(kAddrs, 2);
    if (!tour::g_isolated)
        printf("(no private network namespace: network steps are skipped)\n");
    auto &all = tour::steps();
    std::stable_sort(all.begin(), all.end(),
                     [](const tour::Step *a, const tour::Step *b) { return a->order < b->order; });
    int failed = 0;
    for (const tour::Step *s : all) {
        printf("\n== %s\n", s->title);
        int rc = s->run();
        if (rc != 0) {
            printf("!! step failed (%d)\n", rc);
            failed++;
        }
    }
    printf("\n== tour finished: %zu steps, %d failed\n", all.size(), failed);
    fflush(stdout);
    exit(failed ? 1 : 0);  // the loop thread never returns; nothing waits for it
}
