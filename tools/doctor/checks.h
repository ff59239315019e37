// The doctor's checks, by family. Each family adds its findings to the
// report and changes nothing on the board, except the stale wake-up sockets
// that the environment family removes when asked to clean.
#pragma once

#include <stdint.h>

#include <string>

#include "report.h"

namespace doctor {

// Where the four trees are looked for: "/proc" and so on, or fixture trees.
struct Roots {
    std::string proc = "/proc";
    std::string sys = "/sys";
    std::string dev = "/dev";
    std::string tmp = "/tmp";
};

struct Options {
    Roots roots;
    bool clean = false;         // remove the stale wake-up sockets found
    std::string ca;             // CA file to check, or empty
    int window_ms = 500;        // how long the bus discovery listens
    uint32_t endpoint_id = 0;   // the doctor's own endpoint id; 0: chosen
};

void check_kernel(const Options &opt, Report *report);
void check_bus(const Options &opt, Report *report);
void check_motor(const Options &opt, Report *report);
void check_rtc(const Options &opt, Report *report);
void check_environment(const Options &opt, Report *report);
void check_tls(const Options &opt, Report *report);

// Helpers shared by the families.
// The whole file, or false with errno set.
bool read_text(const std::string &path, std::string *out);
// printf into a std::string.
std::string strf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// "path: the system's text for errno".
std::string sys_error(const std::string &what);
// The file's content without trailing white space (sysfs values).
std::string trimmed(const std::string &s);

}  // namespace doctor
