// PCM converters: input samples per second over 20 ms blocks of a tone.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "basalt.h"

namespace {

constexpr int kBlock = 320;  // 20 ms at 16 kHz (halving) or 40 ms at 8 kHz (doubling)

std::vector<int16_t> tone(size_t n, size_t room) {
    std::vector<int16_t> x(room);
    for (size_t i = 0; i < n; ++i)
        x[i] = static_cast<int16_t>(std::lround(12000 * std::sin(2 * M_PI * i / 16.0)));
    return x;
}

void BM_PcmHalve(benchmark::State &state) {
    const std::vector<int16_t> src = tone(kBlock, kBlock);
    std::vector<int16_t> buf(kBlock);
    for (auto _ : state) {
        buf = src;  // halving is in place: start each block from fresh input
        benchmark::DoNotOptimize(audio_pcm_half_downsample(buf.data(), kBlock * 2));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

void BM_PcmDouble(benchmark::State &state) {
    const std::vector<int16_t> src = tone(kBlock, 2 * kBlock);
    std::vector<int16_t> buf(2 * kBlock);
    upsample_state st;
    audio_pcm_double_upsample_init(&st, sizeof st);
    for (auto _ : state) {
        std::copy(src.begin(), src.begin() + kBlock, buf.begin());
        benchmark::DoNotOptimize(audio_pcm_double_upsample(buf.data(), kBlock * 2, &st));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

// The block copy alone, to subtract from the two above.
void BM_PcmBlockCopy(benchmark::State &state) {
    const std::vector<int16_t> src = tone(kBlock, kBlock);
    std::vector<int16_t> buf(kBlock);
    for (auto _ : state) {
        buf = src;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

BENCHMARK(BM_PcmHalve);
BENCHMARK(BM_PcmDouble);
BENCHMARK(BM_PcmBlockCopy);

}  // namespace

BENCHMARK_MAIN();
