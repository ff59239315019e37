// What a test process holds, for soak tests that check nothing grows:
// open descriptors and resident memory, read from /proc, and the heap in
// use where the C library reports it.
#pragma once

#include <stdio.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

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

// Bytes the program holds from the allocator (KiB), or -1 where the C
// library does not say. Unlike resident memory it leaves out the arenas
// glibc adds while threads contend for the heap, and their free space.
inline long heap_in_use_kb() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    struct mallinfo2 m = mallinfo2();
    return long((m.uordblks + m.hblkhd) / 1024);
#else
    return -1;
#endif
}

}  // namespace testsupport
