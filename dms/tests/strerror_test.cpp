// The bus's result texts, and its messages through the log handler: a
// failing call delivers its exact lines and nothing reaches stdout.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "code_texts.h"

#include "basalt.h"
#include "dms.h"

namespace {

// Zero is listed with the error codes, so the success text goes through the same check as the
// failure texts.
const NamedCode kCodes[] = {
    NAMED_CODE(DMS_ERR_FAIL),   NAMED_CODE(DMS_ERR_PARAM),  NAMED_CODE(DMS_ERR_EXISTS),
    NAMED_CODE(DMS_ERR_NOMEM),  NAMED_CODE(DMS_ERR_RECV),   NAMED_CODE(DMS_ERR_LENGTH),
    NAMED_CODE(DMS_ERR_FORMAT), NAMED_CODE(DMS_ERR_CRC),    NAMED_CODE(DMS_ERR_RESERVED),
    NAMED_CODE(DMS_ERR_NOBODY), NAMED_CODE(DMS_ERR_PARTIAL),
    NamedCode{"success", 0},
};

TEST(DmsStrerror, EveryNamedCodeHasItsOwnText) {
    expect_own_texts(kCodes, dms_strerror);
    EXPECT_STREQ(dms_strerror(-5), "unknown error -5");
}

std::vector<std::string> g_lines;
void record(int level, const char *line, void *) {
    EXPECT_EQ(level, BASALT_LOG_ERR);
    g_lines.push_back(line);
}

// Gives dms_attach_event a non-null callback, leaving the null handler as the argument at fault.
int on_event(dms_handler *, void *, uint32_t, uint32_t) { return 0; }

// The bus prefixes each line with the reporting function and its line.
std::string strip_location(const std::string &line, const char *func) {
    // For "[dms_attach_event()]:[120]: text", head is 22 characters, digits becomes 25, and the
    // result starts at 28.
    std::string head = std::string("[") + func + "()]:[";
    size_t digits = line.compare(0, head.size(), head) == 0
                        ? line.find_first_not_of("0123456789", head.size())
                        : std::string::npos;
    // The npos test must come first, since compare throws on a position past the end. A mismatch
    // returns the whole line marked, so the caller's comparison fails and shows it.
    if (digits == std::string::npos || digits == head.size() || line.compare(digits, 3, "]: ") != 0)
        return "unprefixed: " + line;
    return line.substr(digits + 3);
}

TEST(DmsLog, FailingCallsDeliverTheirExactLines) {
    std::vector<uint8_t> msg(DMS_MSG_LEN(4), 0);
    ASSERT_EQ(dms_msg_build_header(msg.data(), 1, 2, 100, 4), 0);
    ASSERT_EQ(dms_msg_set_crc(msg.data()), 0);
    // Flipping a bit changes the byte whatever its value.
    msg[0] ^= 1;  // magic

    g_lines.clear();
    basalt_set_log_handler(record, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dms_msg_sanity_check(msg.data(), uint32_t(msg.size())), DMS_ERR_FORMAT);
    EXPECT_EQ(dms_attach_event(nullptr, 100, on_event), DMS_ERR_PARAM);
    std::string printed = testing::internal::GetCapturedStdout();
    // Done before the ASSERT below, which leaves the test at once on failure and would keep record
    // installed for later tests.
    basalt_set_log_handler(nullptr, nullptr);

    EXPECT_EQ(printed, "");
    // Fatal on a mismatch, because the checks below index both entries.
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(strip_location(g_lines[0], "dms_msg_sanity_check"),
              "receive message with wrong magic number\n");
    EXPECT_EQ(strip_location(g_lines[1], "dms_attach_event"), "params sanity check failed.\n");
}

}  // namespace
