// Certificates for the demo's TLS steps, made on the spot with openssl (fixed
// ones would expire): a CA and a server certificate it signed for one name.
#pragma once

#include <stdlib.h>

#include <string>

namespace tour {

// Makes ca.pem, server.pem and server.key (traditional RSA form) in a new
// temporary directory and returns it, or "" when openssl fails.
inline std::string make_certs(const std::string &name) {
    char tmpl[] = "/tmp/tour-tls-XXXXXX";
    if (!mkdtemp(tmpl))
        return "";
    std::string dir = tmpl;
    std::string cmd = "cd " + dir +
                      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1"
                      " -subj '/CN=Tour CA' >/dev/null 2>&1"
                      " && openssl genrsa -traditional -out server.key 2048 >/dev/null 2>&1"
                      " && openssl req -new -key server.key -subj /CN=" + name +
                      " -out server.csr >/dev/null 2>&1"
                      " && printf 'subjectAltName=DNS:" + name + "\\n' > ext"
                      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                      " -days 1 -extfile ext -out server.pem >/dev/null 2>&1";
    return system(cmd.c_str()) == 0 ? dir : "";
}

inline void remove_dir(const std::string &dir) {
    std::string rm = "rm -rf '" + dir + "'";
    (void)!system(rm.c_str());
}

}  // namespace tour
