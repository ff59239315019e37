// bench_sysnet_system: wall time of ozmo_system("true") beside the C
// library's system("true"), with the descriptor limit at 1024 and at 16384
// (the child closes every descriptor from 3 up to the limit).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include "basalt.h"

namespace {

bool set_fd_limit(rlim_t n) {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return false;
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < n)
        lim.rlim_max = n;  // raising the hard limit needs privilege
    lim.rlim_cur = n;
    return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

template <int (*Run)(const char *)>
void BM_command(benchmark::State &state) {
    if (!set_fd_limit(static_cast<rlim_t>(state.range(0)))) {
        state.SkipWithError("cannot set the descriptor limit");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(Run("true"));
}

BENCHMARK_TEMPLATE(BM_command, ozmo_system)->Name("ozmo_system")->Arg(1024)->Arg(16384)
    ->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_command, system)->Name("libc_system")->Arg(1024)->Arg(16384)
    ->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
