// A test-only stand-in for time(): the test program defines time() itself,
// and the dynamic linker binds libbasalt's calls to it, so tests choose the
// wall-clock instant without touching the system clock or the library.
#pragma once

#include <time.h>

namespace time_seam {

// time() returns t from now on; a negative t restores the real clock.
void set_now(time_t t);

}  // namespace time_seam
