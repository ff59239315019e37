// Reference service: ptzd drives the simulated pan/tilt head, and dmsctl
// sends it commands over the bus as a camera application would, each
// answered to the sender. ptzd runs as its own process in the demo's
// namespace; SIGTERM ends it through its self-pipe.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <string>

#include "run_tool.h"
#include "tour.h"
#include "wait.h"

#if defined(PTZD_PATH) && defined(DMSCTL_PATH)

namespace {

const char kEndpoint[] = "4600";
const int kWaitMs = 10000;

// The answer's text, or an empty string when none came.
std::string command(int mid, const char *text) {
    testsupport::ToolRun r = testsupport::run_tool(
        DMSCTL_PATH, {"send", "-i", "777", "-e", kEndpoint, "-m", std::to_string(mid), "-r", "3000", "--", text});
    size_t at = r.status == 0 ? r.out.find("\n  ") : std::string::npos;
    return at == std::string::npos ? "" : r.out.substr(at + 3, r.out.find('\n', at + 3) - at - 3);
}

bool show(int mid, const char *what, const char *text, const char *want) {
    std::string answer = command(mid, text);
    printf("  %-22s -> %s\n", what, answer.empty() ? "(no answer)" : answer.c_str());
    return answer.compare(0, strlen(want), want) == 0;
}

// Status until both axes are at rest, so the next command starts from there.
bool settle() {
    std::string s;
    bool idle = testsupport::wait_for([&] { return (s = command(4605, "")).find(" idle") != std::string::npos; },
                                      kWaitMs);
    printf("  %-22s -> %s\n", "status", s.c_str());
    return idle;
}

int run() {
    pid_t pid = fork();
    if (pid == 0) {
        execl(PTZD_PATH, PTZD_PATH, "--sim", "--id", kEndpoint, "--preset", "1=90,45", static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid < 0)
        return 1;
    printf("  ptzd --sim --id %s (pid %d); dmsctl send -e %s -m MID -r 3000\n", kEndpoint, static_cast<int>(pid),
           kEndpoint);
    // The first answer says the service is up.
    bool up = testsupport::wait_for([] { return !command(4605, "").empty(); }, kWaitMs);
    bool ok = up && show(4601, "4601 move to 120 30", "120 30", "ok") && settle() &&
              show(4602, "4602 move by -20 10", "-20 10", "ok") && settle() &&
              show(4603, "4603 preset 1", "1", "ok") && settle() &&
              show(4601, "4601 move to 400 0", "400 0", "error");
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    printf("  SIGTERM: ptzd exit status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace

TOUR(95, "reference service: ptzd moves the simulated head on bus commands", run)

#endif
