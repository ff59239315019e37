// bench_sysnet_system: wall time of ozmo_system("true") beside a bare
// fork + execl("/bin/sh", "-c", "true") + waitpid and the C library's
// system("true"), with the descriptor limit at 1024 and at 16384.
//
// --no-close-range makes close_range fail with ENOSYS in this process (a
// seccomp filter), as on a kernel older than 5.9: the child then lists
// /proc/self/fd instead.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "basalt.h"

namespace {

// Raises the hard limit only when it is below n and never lowers it, so a run at 1024 leaves room
// for a later one at 16384. Children inherit both limits through fork and exec.
bool set_fd_limit(rlim_t n) {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return false;
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < n)
        lim.rlim_max = n;  // raising the hard limit needs privilege
    lim.rlim_cur = n;
    return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// The least a caller can do: no signal handling, nothing closed.
int bare_fork(const char *command) {
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command, static_cast<char *>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and stdio flush that belong
        // to the parent, and 127 is the shell's own status for a command it cannot run.
        _exit(127);
    }
    if (pid < 0)
        return -1;
    // A signal can interrupt the wait; without the retry the child would be left as a zombie and
    // its run time cut from the figure.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return 0;
}

// Run is a template argument, so each of the three launchers is timed by the same loop.
template <int (*Run)(const char *)>
void BM_command(benchmark::State &state) {
    if (!set_fd_limit(static_cast<rlim_t>(state.range(0)))) {
        state.SkipWithError("cannot set the descriptor limit");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(Run("true"));
}

// The filter cannot be removed and passes to forked children, so it also covers calls made between
// fork and exec.
bool refuse_close_range() {
#if defined(SYS_close_range) && defined(__x86_64__)
    const uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(SYS_close_range) && defined(__aarch64__)
    const uint32_t arch = AUDIT_ARCH_AARCH64;
#elif defined(SYS_close_range) && defined(__arm__)
    const uint32_t arch = AUDIT_ARCH_ARM;
#else
    return false;
#endif
#ifdef SYS_close_range
    // The architecture is checked first because syscall numbers differ between them. A match skips
    // one instruction to load the number; a mismatch falls into ALLOW. Then close_range falls into
    // the ENOSYS return, and any other number skips it to the last ALLOW.
    sock_filter prog[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(SYS_close_range), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog fprog = {static_cast<unsigned short>(sizeof prog / sizeof prog[0]), prog};
    // Without privilege the kernel accepts a filter only after no_new_privs is set, hence the
    // order.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
#endif
}

// Real time, because the caller mostly sleeps in a wait while the child works, which its own CPU
// time would miss.
BENCHMARK_TEMPLATE(BM_command, ozmo_system)->Name("ozmo_system")->Arg(1024)->Arg(16384)
    ->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_command, bare_fork)->Name("bare_fork")->Arg(1024)->Arg(16384)
    ->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_command, system)->Name("libc_system")->Arg(1024)->Arg(16384)
    ->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--no-close-range") != 0)
            continue;
        if (!refuse_close_range()) {
            fprintf(stderr, "cannot refuse close_range here\n");
            return 1;
        }
        // Takes the flag out before the library would report it as unrecognized: with argc 3 and
        // the flag at 1, argv[2] moves to 1 and argc becomes 2.
        for (int j = i; j + 1 < argc; ++j)
            argv[j] = argv[j + 1];
        --argc;
        break;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
