// Runs a program with arguments (no shell) and collects its exit status,
// standard output and standard error apart, for tests of the command-line
// tools. A cross-built test under qemu-user runs the tool through the same
// emulator: the kernel here cannot execute it itself.
#pragma once

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qemu_user.h"

namespace testsupport {

struct ToolRun {
    int status = -1;  // exit status, or 128 + signal, or -1 when it did not run
    std::string out, err;
};

inline ToolRun run_tool(const std::string &path, const std::vector<std::string> &args) {
    ToolRun r;
    int out[2], err[2];
    if (pipe(out) != 0)
        return r;
    if (pipe(err) != 0) {
        close(out[0]);
        close(out[1]);
        return r;
    }
    std::vector<char *> argv;
    char emulator[512] = {};
    if (under_qemu_user() && readlink("/proc/thread-self/exe", emulator, sizeof emulator - 1) > 0)
        argv.push_back(emulator);
    argv.push_back(const_cast<char *>(path.c_str()));
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(err[0]);
        close(out[1]);
        close(err[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *dest[2] = {&r.out, &r.err};
    int open_fds = 2;
    while (pid > 0 && open_fds > 0 && poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                dest[i]->append(buf, size_t(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int ws = 0;
    if (pid > 0 && waitpid(pid, &ws, 0) == pid)
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return r;
}

// The program of that name beside the running test when it is there (the
// test guests stage tools and tests in one directory), else the fallback.
inline std::string tool_path(const char *name, const char *fallback) {
    char self[512] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) > 0) {
        std::string beside(self);
        beside = beside.substr(0, beside.rfind('/') + 1) + name;
        if (access(beside.c_str(), X_OK) == 0)
            return beside;
    }
    return fallback;
}

}  // namespace testsupport
