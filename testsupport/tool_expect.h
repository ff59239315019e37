// What every command-line tool's run is held to: its exit status, its
// standard output against a pattern, and standard error either empty or one
// line that starts with the tool's name and matches a pattern.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "run_tool.h"

namespace testsupport {

// out: regex searched in stdout ("" checks nothing); err: regex the one
// stderr line matches ("": stderr empty).
inline void expect_tool_result(const ToolRun &r, const char *tool, int status, const char *out,
                               const char *err) {
    EXPECT_EQ(r.status, status) << r.out << r.err;
    if (*out) {
        EXPECT_TRUE(std::regex_search(r.out, std::regex(out))) << r.out;
    }
    if (!*err) {
        EXPECT_EQ(r.err, "");
        return;
    }
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line:\n" << r.err;
    EXPECT_EQ(r.err.rfind(std::string(tool) + ": ", 0), 0u) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(err))) << r.err;
}

}  // namespace testsupport
