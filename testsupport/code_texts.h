// Checks a library's code-to-text function against a table of its named
// codes: each has a text of its own, never null and never the "unknown"
// fallback.
#pragma once

#include <set>
#include <string>

#include <gtest/gtest.h>

struct NamedCode {
    const char *name;
    int code;
};
#define NAMED_CODE(c) NamedCode{#c, c}

template <size_t N>
void expect_own_texts(const NamedCode (&codes)[N], const char *(*text_of)(int)) {
    std::set<std::string> seen;
    for (const NamedCode &n : codes) {
        const char *text = text_of(n.code);
        ASSERT_NE(text, nullptr) << n.name;
        EXPECT_NE(std::string(text).find_first_not_of(' '), std::string::npos) << n.name;
        EXPECT_EQ(std::string(text).find("unknown"), std::string::npos) << n.name << ": " << text;
        EXPECT_TRUE(seen.insert(text).second) << n.name << " shares its text: " << text;
    }
}
