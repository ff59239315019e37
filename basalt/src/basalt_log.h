// The library's own ways into the log path besides the exported basalt_log.
#pragma once

#include "basalt.h"

namespace basalt {

// As basalt_log, but without a handler the line goes to standard error.
int log_to_stderr(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// "what: <text of errno>" at error level, on standard error without a
// handler, as perror prints it; errno is left as it was.
void log_errno(const char *what);

// The calling thread's lines wait from the first hold until the last
// release, which delivers them (basalt_log_hold/basalt_log_release).
void log_hold();
void log_release();

}  // namespace basalt
