// What a test process holds, for soak tests that check nothing grows:
// open descriptors and resident memory, read from /proc.
#pragma once

#include <stdio.h>
#include <unistd.h>

namespace testsupport {

// Descriptors below this are counted: more than any soak test opens.
constexpr int kFdScanLimit = 4096;

inline long count_fds() {
    long n = 0;
    char path[64];
    for (int fd = 0; fd < kFdScanLimit; ++fd) {
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        if (access(path, F_OK) == 0)
            n++;
    }
    return n;
}

inline long rss_kb() {
    FILE *f = fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace testsupport
