// The TLS engine: contexts made with the device's policy (which sets the
// client's and the server's suites and fails where the engine lacks them),
// and the CA file a client would trust, loaded with its dates checked.
#include <stdio.h>
#include <string.h>

#include "basalt.h"
#include "checks.h"
#include "tether.h"

namespace doctor {
namespace {

// The library's own messages, kept to say why a context failed.
void keep_line(int, const char *line, void *ctx) {
    // ctx is the string given to basalt_set_log_handler(), so it must live as long as the handler
    // is set. Messages are joined by a space: "a" then "b" gives "a b".
    std::string *lines = static_cast<std::string *>(ctx);
    *lines += (lines->empty() ? "" : " ") + trimmed(line);
}

// The context is made only to be freed: whether SSLCtxNew() returns one is the whole test. The
// handler must already be collecting into why, or the reason is lost.
bool policy_context(SSLMethod *method, std::string *why) {
    SSLCtx *ctx = SSLCtxNew(method);
    if (!ctx) {
        if (why->empty())
            *why = "no reason given";
        return false;
    }
    SSLCtxFree(ctx);
    return true;
}

void check_suites(Report *report) {
    std::string client_why, server_why;
    basalt_set_log_handler(keep_line, &client_why);
    bool client = policy_context(SSLClientMethod(), &client_why);
    // A second string keeps the server's messages apart from the client's.
    basalt_set_log_handler(keep_line, &server_why);
    bool server = policy_context(SSLv23ServerMethod(), &server_why);
    // The handler holds a pointer to a local string, so it is removed before the method returns.
    basalt_set_log_handler(nullptr, nullptr);
    if (client && server) {
        report->ok("tls-suites", "client (AES256-SHA256, AES128-SHA, TLS 1.0-1.2) and server "
                                 "(AES256-SHA256, TLS 1.2) contexts take the policy");
        return;
    }
    // When both contexts are refused, both reasons are told, joined by "; ".
    std::string saw;
    if (!client)
        saw = "client context refused: " + client_why;
    if (!server)
        saw += (saw.empty() ? "" : "; ") + std::string("server context refused: ") + server_why;
    report->fail("tls-suites", saw,
                 "the TLS engine lacks the static-RSA suites or TLS 1.0: install the "
                 "libtether built with its own engine");
}

// Loads the file into a throwaway client context and sorts the result: a certificate outside its
// dates points to the system time first, while other errors point to the file itself.
void check_ca(const std::string &path, Report *report) {
    std::string pem;
    if (!read_text(path, &pem)) {
        report->fail("tls-ca", sys_error(path), "give the path of a readable PEM CA file");
        return;
    }
    std::string why;
    basalt_set_log_handler(keep_line, &why);
    SSLCtx *ctx = SSLCtxNew(SSLClientMethod());
    // The 0 only fills rc when there is no context; that case is told by ctx below, before rc is
    // looked at.
    int rc = ctx ? SSLCtxLoadVerifyBuffer(ctx, reinterpret_cast<const unsigned char *>(pem.data()),
                                          long(pem.size()), SSL_FORMAT_PEM)
                 : 0;
    basalt_set_log_handler(nullptr, nullptr);
    SSLCtxFree(ctx);
    if (!ctx)
        report->fail("tls-ca", "no client context: " + why, "see tls-suites");
    else if (rc == 1)
        report->ok("tls-ca", path + " loads, within its validity");
    else if (rc == SSL_ERR_CERT_EXPIRED || rc == SSL_ERR_CERT_NOT_YET_VALID)
        report->fail("tls-ca", path + strf(": %s (%d)", tether_strerror(rc), rc),
                     "check the system time (rtc-offset), else replace the CA");
    else
        report->fail("tls-ca", path + strf(": %s (%d)", tether_strerror(rc), rc),
                     "give a PEM file of CA certificates");
}

}  // namespace

void check_tls(const Options &opt, Report *report) {
    check_suites(report);
    // Without a CA path there is no tls-ca finding at all, not even an ok one.
    if (!opt.ca.empty())
        check_ca(opt.ca, report);
}

}  // namespace doctor
