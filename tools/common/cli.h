// Command-line manners shared by the tools: exit codes, the one-line usage
// error, --version, and strict number parsing with the range in the message.
#pragma once

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#ifndef TOOL_VERSION
#error "TOOL_VERSION comes from the build (the project version)"
#endif

namespace cli {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the device or the bus refused or failed
constexpr int kExitUsage = 2;   // the command line is wrong; nothing was done

// One line on stderr naming what is wrong; returns kExitUsage.
__attribute__((format(printf, 2, 3))) inline int usage_error(const char *tool, const char *fmt, ...) {
    fprintf(stderr, "%s: ", tool);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fprintf(stderr, " (see %s --help)\n", tool);
    return kExitUsage;
}

inline int version(const char *tool) {
    printf("%s %s\n", tool, TOOL_VERSION);
    return kExitOk;
}

// A whole decimal (or 0x hex) integer within min..max.
inline bool parse_long(const char *text, long min, long max, long *out) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 0);
    if (errno || end == text || *end || v < min || v > max)
        return false;
    *out = v;
    return true;
}

// The same for unsigned values up to max (a leading minus is refused, where
// strtoul would wrap it).
inline bool parse_ulong(const char *text, unsigned long max, unsigned long *out) {
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p == '-')
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, 0);
    if (errno || end == text || *end || v > max)
        return false;
    *out = v;
    return true;
}

// "tool: what: 'text' is not a number in min..max"; returns kExitUsage.
inline int range_error(const char *tool, const char *what, const char *text, long min, long max) {
    return usage_error(tool, "%s: '%s' is not a number in %ld..%ld", what, text, min, max);
}

inline int urange_error(const char *tool, const char *what, const char *text, unsigned long max) {
    return usage_error(tool, "%s: '%s' is not a number in 0..%lu", what, text, max);
}

}  // namespace cli
