// camplatform-doctor: checks the board the platform runs on, one line per
// check (ok, warn or fail, what it saw, what to do), or one JSON document.
//
// Nothing is changed: the clock and the RTC are only read, the motor
// devices are opened read-only and asked for geometry and status, the bus is
// probed by an endpoint that never advertises itself. The one exception is
// --clean, which removes the event loop's wake-up sockets left by processes
// that no longer exist. --root points the checks at fixture trees in place of
// /proc, /sys, /dev and /tmp.
#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include "checks.h"
#include "cli.h"

namespace {

const char kTool[] = "camplatform-doctor";
constexpr long kWindowMaxMs = 60000;
const char *const kTrees[] = {"proc", "sys", "dev", "tmp"};

void print_help() {
    printf("usage: %s [OPTIONS]\n"
           "Checks the board: kernel, message bus, motor module, RTC, process environment,\n"
           "TLS engine. One line per check: ok, warn or fail, what it saw, and for anything\n"
           "not ok (after \"->\") what to do. Changes nothing unless --clean is given.\n"
           "\n"
           "Options:\n"
           "  -j, --json             print one JSON document instead of the lines\n"
           "  -r, --root DIR         look for proc, sys, dev and tmp under DIR; or\n"
           "                         TREE=DIR for one of them (proc=, sys=, dev=, tmp=)\n"
           "  -c, --clean            remove the stale wake-up sockets found in tmp\n"
           "  -a, --ca FILE          also check that the PEM CA FILE loads and is valid now\n"
           "  -w, --window MS        listen MS ms for the bus's endpoints (0..%ld; default %d)\n"
           "  -i, --id ID            the doctor's own bus endpoint id (1..%lu; default chosen)\n"
           "  -h, --help             print this help and exit\n"
           "  -V, --version          print the version and exit\n"
           "\n"
           "Exit status: 0 nothing failed, 1 a check failed, 2 a usage error.\n",
           kTool, kWindowMaxMs, doctor::Options().window_ms, 0xfffffffful);
}

// "DIR" for every tree, or "TREE=DIR" for one.
bool set_root(const char *arg, doctor::Roots *roots) {
    std::string *slots[] = {&roots->proc, &roots->sys, &roots->dev, &roots->tmp};
    const char *eq = strchr(arg, '=');
    for (size_t i = 0; eq && i < sizeof kTrees / sizeof kTrees[0]; ++i) {
        if (strlen(kTrees[i]) == size_t(eq - arg) && strncmp(arg, kTrees[i], size_t(eq - arg)) == 0) {
            if (!eq[1])
                return false;
            *slots[i] = eq + 1;
            return true;
        }
    }
    if (eq || !*arg)
        return false;
    std::string base = strcmp(arg, "/") == 0 ? "" : arg;
    for (size_t i = 0; i < sizeof kTrees / sizeof kTrees[0]; ++i)
        *slots[i] = base + "/" + kTrees[i];
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    static const struct option kLong[] = {
        {"json", no_argument, nullptr, 'j'},      {"root", required_argument, nullptr, 'r'},
        {"clean", no_argument, nullptr, 'c'},     {"ca", required_argument, nullptr, 'a'},
        {"window", required_argument, nullptr, 'w'}, {"id", required_argument, nullptr, 'i'},
        {"help", no_argument, nullptr, 'h'},      {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0}};
    doctor::Options opt;
    bool json = false;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":jr:ca:w:i:hV", kLong, nullptr)) != -1) {
        long n;
        unsigned long u;
        switch (c) {
        case 'j':
            json = true;
            break;
        case 'r':
            if (!set_root(optarg, &opt.roots))
                return cli::usage_error(kTool, "--root: '%s' is not DIR or proc=, sys=, dev=, "
                                               "tmp=DIR", optarg);
            break;
        case 'c':
            opt.clean = true;
            break;
        case 'a':
            opt.ca = optarg;
            break;
        case 'w':
            if (!cli::parse_long(optarg, 0, kWindowMaxMs, &n))
                return cli::range_error(kTool, "--window", optarg, 0, kWindowMaxMs);
            opt.window_ms = int(n);
            break;
        case 'i':
            if (!cli::parse_ulong(optarg, 0xfffffffful, &u) || u == 0)
                return cli::usage_error(kTool, "--id: '%s' is not a number in 1..%lu", optarg,
                                        0xfffffffful);
            opt.endpoint_id = uint32_t(u);
            break;
        case 'h':
            print_help();
            return cli::kExitOk;
        case 'V':
            return cli::version(kTool);
        case ':':
            return cli::usage_error(kTool, "%s needs a value", argv[optind - 1]);
        default:
            return cli::usage_error(kTool, "unknown option '%s'", argv[optind - 1]);
        }
    }
    if (optind < argc)
        return cli::usage_error(kTool, "unexpected argument '%s'", argv[optind]);

    doctor::Report report;
    doctor::check_kernel(opt, &report);
    doctor::check_bus(opt, &report);
    doctor::check_motor(opt, &report);
    doctor::check_rtc(opt, &report);
    doctor::check_environment(opt, &report);
    doctor::check_tls(opt, &report);
    if (json)
        report.print_json(stdout, kTool, TOOL_VERSION);
    else
        report.print_text(stdout);
    return report.failed() ? cli::kExitFailed : cli::kExitOk;
}
