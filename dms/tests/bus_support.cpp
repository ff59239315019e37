/*
 * Runs a bus endpoint in a forked child process and lets a test drive it over two pipes.
 * Newline-terminated text commands go down one pipe, and replies and received messages come back
 * up the other. The child polls its handler's socket and the command pipe in one thread, so
 * callbacks and commands never overlap. On the test side, Peer writes commands, buffers the
 * returned bytes into lines and reaps the child.
 */
#include "bus_support.h"

#include <fcntl.h>
#include <stdio.h>

#include <map>
#include <sstream>

namespace bustest {
namespace {

// State of the forked peer process (one per process).
int g_report = -1;
std::map<uint32_t, uint32_t> g_echo;

void report(const std::string &line) {
    std::string l = line + "\n";
    ssize_t n = write(g_report, l.data(), l.size());
    (void)n;
}

// The callback is not passed the mid, so it is read from the header of the message still in
// recv_buf.
uint32_t current_mid(dms_handler *h) {
    dms_msg_hdr hdr;
    memcpy(&hdr, h->recv_buf, sizeof hdr);
    return hdr.mid;
}

int on_message(dms_handler *h, void *payload, uint32_t len, uint32_t from) {
    uint32_t mid = current_mid(h);
    std::string text(static_cast<const char *>(payload), len);
    report("got " + std::to_string(mid) + " " + std::to_string(from) + " " + std::to_string(len) +
           " " + text);
    auto echo = g_echo.find(mid);
    if (echo != g_echo.end())
        report("sent " + std::to_string(dms_send(h, echo->second, payload, len)));
    return 0;
}

// Failed number parsing falls through to the "bad" reply; "quit" gives no reply and never returns.
void run_command(dms_handler *h, const std::string &line) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    uint32_t a = 0, b = 0;
    if (op == "attach" && in >> a) {
        report("attached " + std::to_string(dms_attach_event(h, a, on_message)));
    } else if (op == "detach" && in >> a) {
        report("detached " + std::to_string(dms_detach_event(h, a, on_message)));
    } else if (op == "echo" && in >> a >> b) {
        // "echo 4100 4101" resends each received 4100 payload as mid 4101.
        g_echo[a] = b;
        report("attached " + std::to_string(dms_attach_event(h, a, on_message)));
    } else if (op == "send" && in >> a) {
        std::string text;
        // Skips blanks before the payload but keeps inner ones: "send 4100 a b" sends the three
        // bytes "a b".
        std::getline(in >> std::ws, text);
        report("sent " + std::to_string(dms_send(h, a, text.data(), uint32_t(text.size()))));
    } else if (op == "sendto" && in >> a >> b) {
        std::string text;
        std::getline(in >> std::ws, text);
        // The endpoint comes first, then the mid: "sendto 1301 4100 hi" sends mid 4100 to 1301.
        report("sent " +
               std::to_string(dms_sendto(h, h->fd, b, text.data(), uint32_t(text.size()), a)));
    } else if (op == "neighbors") {
        std::string ids;
        // The cast needs the list node to sit at the start of dms_neighbor.
        for (list_head *p = h->neighbors.next; p != &h->neighbors; p = p->next)
            ids += " " + std::to_string(reinterpret_cast<dms_neighbor *>(p)->id);
        report("neighbors " + std::to_string(h->neighbor_count) + ids);
    } else if (op == "quit") {
        dms_destroy_handler(h);
        // _exit does not flush stdio, so buffered output would be lost without this.
        fflush(stdout);
        _exit(0);
    } else {
        report("bad " + line);
    }
}

[[noreturn]] void peer_main(uint32_t id, const std::vector<uint32_t> &mids, int cmd) {
    dms_handler *h = dms_create_handler(id);
    if (!h) {
        report("fail");
        _exit(1);
    }
    for (uint32_t m : mids) dms_attach_event(h, m, on_message);
    report("ready");
    std::string buf;
    for (;;) {
        pollfd fds[2] = {{h->fd, POLLIN, 0}, {cmd, POLLIN, 0}};
        poll(fds, 2, -1);
        // Drains the socket; only DMS_ERR_RECV ends the loop, so a rejected message does not stop
        // it.
        if (fds[0].revents & kReceiveEvents)
            while (dms_receive(h) != DMS_ERR_RECV) {
            }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char chunk[512];
            ssize_t n = read(cmd, chunk, sizeof chunk);
            // Quitting does not return, so the append below never sees a negative size.
            if (n <= 0)  // the test went away: leave like a quit
                run_command(h, "quit");
            buf.append(chunk, size_t(n));
            size_t nl;
            // One read may hold several commands or part of one; an unfinished tail stays in buf.
            while ((nl = buf.find('\n')) != std::string::npos) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                run_command(h, line);
            }
        }
    }
}

}  // namespace

Peer::Peer(uint32_t id, std::vector<uint32_t> mids) : id_(id) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0)
        return;
    // Otherwise the child would inherit unflushed output and print it a second time.
    fflush(stdout);
    pid_ = fork();
    if (pid_ == 0) {
        // If the child kept this write end, it would never see end of file when the test goes
        // away.
        close(down[1]);
        close(up[0]);
        g_report = up[1];
        peer_main(id, mids, down[0]);
    }
    close(down[0]);
    close(up[1]);
    to_ = down[1];
    from_ = up[0];
    // Writing to a peer that has exited then fails with EPIPE instead of killing the test process.
    signal(SIGPIPE, SIG_IGN);
}

Peer::~Peer() {
    if (pid_ > 0) {
        command("quit");
        if (wait_exit() < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
}

void Peer::command(const std::string &line) {
    std::string l = line + "\n";
    ssize_t n = write(to_, l.data(), l.size());
    (void)n;
}

// Returns an empty string on time-out, end of file or read error; a partial line stays in pending_
// for the next call.
std::string Peer::next(int timeout_ms) {
    int64_t end = now_ms() + timeout_ms;
    for (;;) {
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        int left = int(end - now_ms());
        if (left <= 0 || !readable(from_, left))
            return "";
        char chunk[512];
        ssize_t n = read(from_, chunk, sizeof chunk);
        if (n <= 0)
            return "";
        pending_.append(chunk, size_t(n));
    }
}

// Each skipped line restarts the time-out. The match is a plain prefix, so "got 41" also accepts
// "got 4100".
std::string Peer::expect(const std::string &prefix, std::vector<std::string> *skipped) {
    for (;;) {
        std::string line = next();
        if (line.empty() || line.rfind(prefix, 0) == 0)
            return line;
        if (skipped)
            skipped->push_back(line);
    }
}

// Gives the exit status, 128 if a signal ended the child, or -1 if there is none or it outlasts
// kWaitMs.
int Peer::wait_exit() {
    if (pid_ <= 0)
        return -1;
    int64_t end = now_ms() + kWaitMs;
    while (now_ms() < end) {
        int status;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Keeps the destructor and kill_now from signalling a reaped pid, which the system may
            // reuse.
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        }
        usleep(1000);
    }
    return -1;
}

// The child gets no chance to destroy its handler, unlike with "quit".
void Peer::kill_now() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace bustest
