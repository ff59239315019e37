// The step function of the gimbal module on the host stand-in.
//
// BM_GimbalTick calls the timer callback of the x axis directly while the
// virtual clock is held, for moves of several lengths: the cost per step
// must not depend on the length. BM_GimbalVirtualTime runs whole ramped
// moves on the virtual clock and reports the largest difference between the
// intended step time (previous step + 1e9 / frequency) and the time at which
// the lines were written.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "gimbal.h"
#include "gimbal_host.h"
#include "probe.h"

namespace {

file *load() {
    file *f = nullptr;
    host_msleep_scale(20);
    if (host_module_load(host_example_params()) != 0 || host_open("x-motor", O_RDONLY, &f) != 0)
        abort();
    return f;
}

void unload(file *f) {
    host_close(f);
    host_module_unload();
}

long move(file *f, int steps, unsigned flags) {
    motor_action a{};
    a.type = MOTOR_ACT_REL_MOVE;
    a.flags = flags | MOTOR_ACT_F_PHY;
    a.speed = 600;
    a.steps_pos = static_cast<__s16>(steps);
    return host_ioctl(f, MOTOR_IOC_ACTION, &a);
}

void BM_GimbalTick(benchmark::State &state) {
    const int len = static_cast<int>(state.range(0));
    host_gpio_trace(0);
    file *f = load();
    host_time_hold();
    int sense = 1;
    long ticks = 0, sleeps = 0, allocs = 0;
    move(f, len, 0);
    for (auto _ : state) {
        long s0 = host_thread_sleeps(), a0 = host_thread_allocs();
        int more = probe_tick(0);
        sleeps += host_thread_sleeps() - s0;
        allocs += host_thread_allocs() - a0;
        ++ticks;
        if (!more) {
            // Move ended: start the next one back the other way.
            state.PauseTiming();
            sense = -sense;
            move(f, sense * len, 0);
            state.ResumeTiming();
        }
    }
    state.counters["sleeps_per_tick"] = static_cast<double>(sleeps) / ticks;
    state.counters["allocs_per_tick"] = static_cast<double>(allocs) / ticks;
    host_time_release();
    host_wait_idle(60000);
    unload(f);
}
BENCHMARK(BM_GimbalTick)->Arg(100)->Arg(1000)->Arg(10000);

struct Tick {
    int steps, freq;
};
std::mutex g_mu;
std::vector<Tick> g_ticks;

void BM_GimbalVirtualTime(benchmark::State &state) {
    const int len = static_cast<int>(state.range(0));
    file *f = load();
    host_gpio_trace(1);
    host_time_tick_hook(
        [](hrtimer *, void *) {
            struct probe_axis p;
            probe_read(0, &p);
            std::lock_guard<std::mutex> g(g_mu);
            g_ticks.push_back({p.steps, p.curr_freq});
        },
        nullptr);
    int64_t worst = 0;
    long steps = 0;
    int sense = 1;
    for (auto _ : state) {
        state.PauseTiming();
        host_gpio_trace_clear();
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_ticks.clear();
        }
        state.ResumeTiming();
        move(f, sense * len, MOTOR_ACT_F_WAIT);
        host_wait_idle(60000);
        state.PauseTiming();
        sense = -sense;
        std::vector<host_gpio_event> ev(host_gpio_trace_get(nullptr, 0));
        ev.resize(host_gpio_trace_get(ev.data(), ev.size()));
        std::vector<int64_t> t;  // time of each step: its line-A write
        for (size_t i = 0; i + 3 < ev.size(); i += 4)
            t.push_back(ev[i].t_ns);
        std::lock_guard<std::mutex> g(g_mu);
        for (size_t k = 1; k < t.size() && k <= g_ticks.size(); ++k) {
            int64_t intended = t[k - 1] + 1000000000LL / g_ticks[k - 1].freq;
            worst = std::max(worst, std::abs(t[k] - intended));
        }
        steps += static_cast<long>(g_ticks.size()) - 1;
        state.ResumeTiming();
    }
    state.counters["max_error_ns"] = static_cast<double>(worst);
    state.counters["steps_per_s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
    host_time_tick_hook(nullptr, nullptr);
    host_gpio_trace(0);
    unload(f);
}
BENCHMARK(BM_GimbalVirtualTime)->Arg(12000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
