/*
 * Helpers the checks share: they read a file, format text, describe errno and strip trailing
 * whitespace.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include "checks.h"

namespace doctor {

bool read_text(const std::string &path, std::string *out) {
    out->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out->append(buf, size_t(n));
    // close() may change errno, which callers go on to print through sys_error().
    int saved = errno;
    close(fd);
    errno = saved;
    // A read error gives false, though out may hold the bytes read before it.
    return n == 0;
}

std::string strf(const char *fmt, ...) {
    // Longer text is cut to 1023 characters.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

std::string sys_error(const std::string &what) {
    return what + ": " + strerror(errno);
}

std::string trimmed(const std::string &s) {
    size_t end = s.find_last_not_of(" \t\r\n");
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

}  // namespace doctor
