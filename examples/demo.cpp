// make demo: a tour of every subsystem, each step printing what it does.
// By default each step's output is held back and the step is one line;
// the output is shown when the step fails, or always with --verbose.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

namespace {

// Standard output and error of the process (children and the loop thread
// included) go to a temporary file while a step runs.
class Capture {
  public:
    Capture() : file_(tmpfile()) {
        fflush(stdout);
        fflush(stderr);
        out_ = dup(STDOUT_FILENO);
        err_ = dup(STDERR_FILENO);
        if (file_) {
            dup2(fileno(file_), STDOUT_FILENO);
            dup2(fileno(file_), STDERR_FILENO);
        }
    }
    // Restores both and, when asked, copies what the step printed.
    void end(bool show) {
        fflush(stdout);
        fflush(stderr);
        dup2(out_, STDOUT_FILENO);
        dup2(err_, STDERR_FILENO);
        close(out_);
        close(err_);
        if (!file_)
            return;
        if (show) {
            rewind(file_);
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, file_)) > 0)
                fwrite(buf, 1, n, stdout);
        }
        fclose(file_);
        file_ = nullptr;
    }

  private:
    FILE *file_;
    int out_, err_;
};

}  // namespace
}  // namespace tour

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    bool verbose = argc > 1 && (strcmp(argv[1], "--verbose") == 0 || strcmp(argv[1], "-v") == 0);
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
        if (verbose) {
            printf("\n== %s\n", s->title);
            int rc = s->run();
            if (rc != 0) {
                printf("!! step failed (%d)\n", rc);
                failed++;
            }
            continue;
        }
        tour::Capture capture;
        int rc = s->run();
        capture.end(rc != 0);
        if (rc != 0)
            failed++;
        printf("%-6s %s\n", rc == 0 ? "ok" : "FAILED", s->title);
    }
    if (verbose)
        printf("\n== tour finished: %zu steps, %d failed\n", all.size(), failed);
    else
        printf("tour finished: %zu steps, %d failed (each step's own output: make demo V=1)\n", all.size(), failed);
    fflush(stdout);
    exit(failed ? 1 : 0);  // the loop thread never returns; nothing waits for it
}
