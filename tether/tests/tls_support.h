// Test helpers for TLS: certificates made with openssl at test time, openssl
// peers run as child processes (so that they share the test's network
// namespace), and pairs of sessions joined through memory buffers.
#pragma once

#include <sys/types.h>

#include <deque>
#include <string>
#include <vector>

#include "tether.h"

namespace tls_test {

// One set per test program, in a temporary directory removed at exit.
// Server certificates name "camera.test" (subject CN and DNS alternative
// name) and carry RSA keys in the traditional "RSA PRIVATE KEY" form.
struct Certs {
    std::string dir;
    std::string ca_pem, ca_key;          // trusted CA
    std::string server_pem, server_key;  // signed by ca for camera.test
    std::string other_ca_pem;            // an unrelated CA
    std::string self_pem, self_key;      // self-signed, CA:FALSE, CN self.test
    std::string expired_pem;             // signed by ca, valid 2020 only (server_key)
    std::string future_pem;              // signed by ca, valid from 2037 (server_key)
    std::string future_ca_pem;           // a CA valid from 2037 ...
    std::string future_ca_server_pem;    // ... and a server certificate it signed (server_key)
    std::string big_ca_pem;              // a CA with a 4096-bit RSA key, as many roots have ...
    std::string big_ca_server_pem;       // ... and a server certificate it signed (server_key)
    std::string ec_ca_pem;               // a CA with a P-256 key ...
    std::string ec_server_pem, ec_server_key;  // ... and camera.test's P-256 certificate from it
};
const Certs &certs();

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);
std::string temp_path(const std::string &name);  // inside certs().dir

// True once something listens on TCP port `port` (IPv4) in this namespace.
bool listening(int port);

// A child process with its stdin and stdout on pipes; stderr goes to stdout.
struct Child {
    pid_t pid = -1;
    int in = -1;   // write end of its stdin
    int out = -1;  // read end of its stdout
    std::string seen;  // everything read from out so far

    bool start(const std::vector<std::string> &argv);
    // Reads until `what` has appeared in its output or timeout_ms passed.
    bool wait_for(const std::string &what, int timeout_ms = 10000);
    void send(const std::string &text);
    // Reads and drops whatever output is waiting, without blocking: a child
    // that writes for as long as it serves (s_server's lines for each
    // connection) stops once the pipe is full unless someone reads it.
    void discard_output();
    void close_stdin();
    // Waits for it to exit (killing it after timeout_ms); its exit status.
    int finish(int timeout_ms = 10000);
    ~Child();
};

// Two sessions joined through memory: what one side sends the other
// receives. A side may be made to refuse writes (want write) or to see no
// input yet (want read) to step a handshake by hand.
struct MemPipe {
    std::deque<char> bytes;
    size_t capacity = 1 << 20;  // writes beyond this give want write
    std::vector<std::string> writes;  // every accepted write, for inspection
};

struct MemPair {
    MemPipe to_server, to_client;
    SSLCtx *client_ctx = nullptr, *server_ctx = nullptr;
    SSLSession *client = nullptr, *server = nullptr;

    // Makes both contexts (client: CA ca_pem, verifying; server: given
    // certificate and key; both with policy) and both sessions on memory
    // pipes.
    bool open(const std::string &server_pem = certs().server_pem,
              const std::string &server_key = certs().server_key, int policy = TETHER_TLS_POLICY_SPEC,
              const std::string &ca_pem = certs().ca_pem);
    // Steps both sides until both report 1 or one fails (max_rounds calls).
    bool handshake(int max_rounds = 100);
    void close();
    ~MemPair() { close(); }
};

// Memory I/O callbacks: the read/write context is the MemPipe.
int mem_recv(SSLSession *, char *buf, int sz, void *pipe);
int mem_send(SSLSession *, char *buf, int sz, void *pipe);
void use_memory_io(SSLCtx *ctx);

// Loads a PEM text file into a context with the given loader.
int load_pem(SSLCtx *ctx, int (*loader)(SSLCtx *, const unsigned char *, long, int),
             const std::string &path);

// Client context trusting `ca_pem` (may be empty for none), verifying.
SSLCtx *client_ctx(const std::string &ca_pem, bool skip_date = false);
// Server context with certificate and key files.
SSLCtx *server_ctx(const std::string &pem, const std::string &key);

}  // namespace tls_test
