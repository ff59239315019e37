// The collector's line for one log record, apart from the bus so that any
// record bytes at all can be formatted (and fuzzed) without a socket.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace dmsctl {

// Longest line format_log_record writes, NUL included: the time, level and
// code, a module of 31 and a text of 159 characters, the short-record mark
// and the sender.
constexpr size_t kLogLineMax = 320;

// Writes the line for a record payload of len bytes from endpoint from into
// out (outlen bytes; at most kLogLineMax are needed), always NUL-terminated
// when outlen > 0, without a newline. A short payload is read as far as it
// goes (the rest zero) and marked; module and text end at their field's last
// byte whatever the record holds. Returns the length written.
size_t format_log_record(const void *payload, uint32_t len, uint32_t from, char *out,
                         size_t outlen);

}  // namespace dmsctl
