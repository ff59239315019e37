/*
 * Builds the fixtures that the TLS tests run on: throwaway certificates, child processes on pipes,
 * and client and server sessions joined in memory. The first use of certs() runs a shell script of
 * openssl commands in a fresh directory under /tmp, and later calls return the same paths. A Child
 * gathers its output in one string that wait_for searches, and finish keeps draining it while
 * waiting for the exit. A MemPair is opened first; handshake then steps the two sides in turn,
 * with the bytes moving through the I/O callbacks.
 */
#include "tls_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tls_test {
namespace {

std::string g_dir;

// Runs at normal exit. The prefix test keeps rm -rf away from an empty path or one outside /tmp/.
void remove_dir() {
    if (!g_dir.empty() && g_dir.rfind("/tmp/", 0) == 0)
        (void)!system(("rm -rf '" + g_dir + "'").c_str());
}

// The CA and certificate recipes. `openssl ca` is used where dates must be
// chosen (expired, not yet valid); 2037 keeps every date within a 32-bit
// time_t.
const char kScript[] = R"(set -e
cat > ca.cnf <<'CNF'
[ca]
default_ca = tca
[tca]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = anything
copy_extensions = copy
unique_subject = no
[anything]
commonName = supplied
[v3ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
CNF
: > index.txt
echo 01 > serial
q() { "$@" >/dev/null 2>&1; }
q openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj "/CN=Test CA"
q openssl req -x509 -newkey rsa:2048 -nodes -keyout other_ca.key -out other_ca.pem -days 30 -subj "/CN=Other CA"
q openssl genrsa -traditional -out server.key 2048
q openssl req -new -key server.key -subj /CN=camera.test -addext subjectAltName=DNS:camera.test -out server.csr
q openssl ca -config ca.cnf -batch -notext -cert ca.pem -keyfile ca.key -days 30 -in server.csr -out server.pem
q openssl ca -config ca.cnf -batch -notext -cert ca.pem -keyfile ca.key -startdate 20200101000000Z -enddate 20210101000000Z -in server.csr -out expired.pem
q openssl ca -config ca.cnf -batch -notext -cert ca.pem -keyfile ca.key -startdate 20370101000000Z -enddate 20371231000000Z -in server.csr -out future.pem
q openssl genrsa -traditional -out self.key 2048
q openssl req -x509 -key self.key -out self.pem -days 30 -subj /CN=self.test -addext basicConstraints=critical,CA:FALSE -addext subjectAltName=DNS:self.test
q openssl genrsa -traditional -out future_ca.key 2048
q openssl req -new -key future_ca.key -subj "/CN=Future CA" -out future_ca.csr
q openssl ca -config ca.cnf -batch -notext -selfsign -keyfile future_ca.key -extensions v3ca -startdate 20370101000000Z -enddate 20371231000000Z -in future_ca.csr -out future_ca.pem
q openssl ca -config ca.cnf -batch -notext -cert future_ca.pem -keyfile future_ca.key -startdate 20370101000000Z -enddate 20371231000000Z -in server.csr -out future_ca_server.pem
q openssl req -x509 -newkey rsa:4096 -nodes -keyout big_ca.key -out big_ca.pem -days 30 -subj "/CN=Test CA 4096"
q openssl ca -config ca.cnf -batch -notext -cert big_ca.pem -keyfile big_ca.key -days 30 -in server.csr -out big_ca_server.pem
q openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec_ca.key -out ec_ca.pem -days 30 -subj "/CN=Test EC CA"
q openssl ecparam -name prime256v1 -genkey -noout -out ec_server.key
q openssl req -new -key ec_server.key -subj /CN=camera.test -addext subjectAltName=DNS:camera.test -out ec_server.csr
q openssl ca -config ca.cnf -batch -notext -cert ec_ca.pem -keyfile ec_ca.key -days 30 -in ec_server.csr -out ec_server.pem
)";

Certs make_certs() {
    char tmpl[] = "/tmp/tether-certs-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp");
    g_dir = tmpl;
    // Registered before the script runs, so a normal exit after a failed generation removes the
    // directory too.
    atexit(remove_dir);
    write_file(g_dir + "/make.sh", kScript);
    // The script and its ca.cnf use relative names, so it has to run inside the directory. Its set
    // -e stops at the first failing openssl step with a non-zero status.
    std::string cmd = "cd '" + g_dir + "' && sh make.sh";
    if (system(cmd.c_str()) != 0)
        throw std::runtime_error("openssl certificate generation failed");
    Certs c;
    c.dir = g_dir;
    auto p = [&](const char *n) { return g_dir + "/" + n; };
    c.ca_pem = p("ca.pem");
    c.ca_key = p("ca.key");
    c.server_pem = p("server.pem");
    c.server_key = p("server.key");
    c.other_ca_pem = p("other_ca.pem");
    c.self_pem = p("self.pem");
    c.self_key = p("self.key");
    c.expired_pem = p("expired.pem");
    c.future_pem = p("future.pem");
    c.future_ca_pem = p("future_ca.pem");
    c.future_ca_server_pem = p("future_ca_server.pem");
    c.big_ca_pem = p("big_ca.pem");
    c.big_ca_server_pem = p("big_ca_server.pem");
    c.ec_ca_pem = p("ec_ca.pem");
    c.ec_server_pem = p("ec_server.pem");
    c.ec_server_key = p("ec_server.key");
    return c;
}

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

const Certs &certs() {
    static const Certs c = make_certs();
    return c;
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

std::string temp_path(const std::string &name) { return certs().dir + "/" + name; }

bool listening(int port) {
    FILE *f = fopen("/proc/net/tcp", "r");
    if (!f)
        return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        unsigned local_port = 0, state = 0;
        // Keeps only the local port and the state, both in hex. A row starting "0: 00000000:1F90
        // 00000000:0000 0A" gives port 8080 and state 10, which is LISTEN. The heading row does
        // not match and converts nothing.
        if (sscanf(line, " %*d: %*8x:%4x %*8x:%*4x %2x", &local_port, &state) == 2)
            found = static_cast<int>(local_port) == port && state == 0x0a;
    }
    fclose(f);
    return found;
}

// Returns true even if the program cannot be run; that shows later as exit status 127 from finish.
// argv needs at least the program name.
bool Child::start(const std::vector<std::string> &argv) {
    int to_child[2], from_child[2];
    // Close-on-exec applies to the pipe ends but not to their dup2 copies. Without it the child
    // would hold the write end of its own stdin and never see end of file.
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
        return false;
    pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        dup2(from_child[1], 2);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // _exit skips atexit handlers. With exit, the child would run its copy of remove_dir and
        // delete the certificates the parent is using.
        _exit(127);
    }
    // While the parent kept the write end of the output pipe, its reads would not reach end of
    // file after the child exits.
    close(to_child[0]);
    close(from_child[1]);
    in = to_child[1];
    out = from_child[0];
    return true;
}

// Searches everything read so far, so text that came before the call counts and returns at once,
// even with a timeout of 0.
bool Child::wait_for(const std::string &what, int timeout_ms) {
    long long end = now_ms() + timeout_ms;
    while (seen.find(what) == std::string::npos) {
        long long left = end - now_ms();
        if (left <= 0 || out < 0)
            return false;
        pollfd p{out, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(out, buf, sizeof buf);
        // End of file or a read error closes out, and the -1 makes later calls fail at once unless
        // the text was already seen.
        if (n <= 0) {
            close(out);
            out = -1;
            return seen.find(what) != std::string::npos;
        }
        seen.append(buf, static_cast<size_t>(n));
    }
    return true;
}

void Child::send(const std::string &text) {
    if (in >= 0)
        (void)!write(in, text.data(), text.size());
}

void Child::discard_output() {
    char buf[4096];
    pollfd p{out, POLLIN, 0};
    // The zero-timeout poll before each read is what keeps this from blocking. The bytes do not go
    // into seen, so a later wait_for cannot find them.
    while (out >= 0 && poll(&p, 1, 0) > 0 && read(out, buf, sizeof buf) > 0) {
    }
}

void Child::close_stdin() {
    if (in >= 0)
        close(in);
    in = -1;
}

// Checks for the exit between waits of up to 20 ms. It leaves stdin open, so a child that runs
// until end of input needs close_stdin first. A child ended by a signal, the timeout's SIGKILL
// included, gives -1.
int Child::finish(int timeout_ms) {
    if (pid <= 0)
        return -1;
    long long end = now_ms() + timeout_ms;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (now_ms() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        // Keep draining so that it never blocks on a full pipe.
        wait_for("\x01never\x01", 20);
    }
    // Marks the child as reaped, so the destructor does not signal a pid that the system may have
    // reused.
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Child::~Child() {
    close_stdin();
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (out >= 0)
        close(out);
}

// Hands over what is there, up to sz bytes; an empty pipe means want read, not a closed
// connection.
int mem_recv(SSLSession *, char *buf, int sz, void *arg) {
    MemPipe *p = static_cast<MemPipe *>(arg);
    if (p->bytes.empty())
        return SSL_CBIO_ERR_WANT_READ;
    int n = 0;
    while (n < sz && !p->bytes.empty()) {
        buf[n++] = p->bytes.front();
        p->bytes.pop_front();
    }
    return n;
}

int mem_send(SSLSession *, char *buf, int sz, void *arg) {
    MemPipe *p = static_cast<MemPipe *>(arg);
    // Takes all of sz or nothing, so a refused write leaves no partial record behind. With
    // capacity 100 and 60 bytes waiting, 40 more fit and 41 do not.
    if (p->bytes.size() + static_cast<size_t>(sz) > p->capacity)
        return SSL_CBIO_ERR_WANT_WRITE;
    p->bytes.insert(p->bytes.end(), buf, buf + sz);
    p->writes.emplace_back(buf, static_cast<size_t>(sz));
    return sz;
}

void use_memory_io(SSLCtx *ctx) {
    CyaSSL_SetIORecv(ctx, mem_recv);
    CyaSSL_SetIOSend(ctx, mem_send);
}

int load_pem(SSLCtx *ctx, int (*loader)(SSLCtx *, const unsigned char *, long, int),
             const std::string &path) {
    std::string text = read_file(path);
    return loader(ctx, reinterpret_cast<const unsigned char *>(text.data()),
                  static_cast<long>(text.size()), SSL_FORMAT_PEM);
}

SSLCtx *client_ctx(const std::string &ca_pem, bool skip_date) {
    SSLCtx *ctx = SSLCtxNew(SSLClientMethod());
    if (!ctx)
        return nullptr;
    SSLCtxSetVerify(ctx, SSL_VERIFY_PEER_MODE, nullptr);
    // Has to come before the CA is loaded, because the load checks dates too: a CA that is not
    // valid yet is refused there without it.
    if (skip_date)
        SSLSkipCertDateCheck(ctx);
    // An empty path loads no CA but still leaves verification on.
    if (!ca_pem.empty() && load_pem(ctx, SSLCtxLoadVerifyBuffer, ca_pem) != 1) {
        SSLCtxFree(ctx);
        return nullptr;
    }
    return ctx;
}

SSLCtx *server_ctx(const std::string &pem, const std::string &key) {
    SSLCtx *ctx = SSLCtxNew(SSLv23ServerMethod());
    if (!ctx)
        return nullptr;
    if (load_pem(ctx, SSLCtxUseCertificateBuffer, pem) != 1 ||
        load_pem(ctx, SSLCtxUsePrivateKeyBuffer, key) != 1) {
        SSLCtxFree(ctx);
        return nullptr;
    }
    return ctx;
}

// On failure, whatever was already made stays in the members for close to free.
bool MemPair::open(const std::string &server_pem, const std::string &server_key, int policy,
                   const std::string &ca_pem) {
    // The qualified names are needed because the members of the same name hide the functions.
    client_ctx = tls_test::client_ctx(ca_pem);
    server_ctx = tls_test::server_ctx(server_pem, server_key);
    if (!client_ctx || !server_ctx || tether_set_tls_policy(client_ctx, policy) != 0 ||
        tether_set_tls_policy(server_ctx, policy) != 0)
        return false;
    use_memory_io(client_ctx);
    use_memory_io(server_ctx);
    client = SSLNew(client_ctx);
    server = SSLNew(server_ctx);
    if (!client || !server)
        return false;
    CyaSSL_SetIOReadCtx(client, &to_client);
    CyaSSL_SetIOWriteCtx(client, &to_server);
    CyaSSL_SetIOReadCtx(server, &to_server);
    CyaSSL_SetIOWriteCtx(server, &to_client);
    return true;
}

// Each round steps the client, then the server. Want read is the only error that lets it go on;
// want write ends it with false. Sessions already stepped by hand are continued from where they
// are.
bool MemPair::handshake(int max_rounds) {
    int c = 0, s = 0;
    for (int i = 0; i < max_rounds && (c != 1 || s != 1); ++i) {
        if (c != 1)
            c = SSLConnect(client);
        if (c != 1 && SSLGetError(client, c) != SSL_ERROR_WANT_READ_CODE)
            return false;
        if (s != 1)
            s = SSLAccept(server);
        if (s != 1 && SSLGetError(server, s) != SSL_ERROR_WANT_READ_CODE)
            return false;
    }
    return c == 1 && s == 1;
}

// Setting the pointers to null lets the destructor call this again after an explicit close.
void MemPair::close() {
    SSLFree(client);
    SSLFree(server);
    SSLCtxFree(client_ctx);
    SSLCtxFree(server_ctx);
    client = server = nullptr;
    client_ctx = server_ctx = nullptr;
}

}  // namespace tls_test
