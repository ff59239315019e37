// Message format: sealing, checking, packing and the CRC.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dms_internal.h"

namespace {

std::vector<uint8_t> sealed(uint32_t payload_len, uint32_t mid = 100) {
    std::vector<uint8_t> buf(DMS_MAX_MSG_LEN, 0);
    std::vector<uint8_t> payload(payload_len);
    for (uint32_t i = 0; i < payload_len; ++i) payload[i] = uint8_t(i * 7 + 1);
    EXPECT_EQ(dms_pack_msg(buf.data(), 11, mid, payload.data(), payload_len, 22), 0);
    buf.resize(DMS_MSG_LEN(payload_len));
    return buf;
}

dms_msg_hdr header_of(const std::vector<uint8_t> &m) {
    dms_msg_hdr h;
    memcpy(&h, m.data(), sizeof h);
    return h;
}

TEST(DmsCrc, CheckValueAndKnownVector) {
    EXPECT_EQ(dms_crc32("123456789", 9), 0xFC891918u);
    EXPECT_EQ(dms_crc32("", 0), 0u);  // initial value and final complement cancel
}

// The CRC against the plain bitwise definition, through the tables and
// through the processor's fast path where it has one: every length up to a
// few fold strides (each way of ending a lane and a stride), long ones up to
// the largest message, at several alignments.
uint32_t crc_bitwise(const uint8_t *p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= uint32_t(p[i]) << 24;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return ~crc;
}

TEST(DmsCrc, MatchesBitwiseDefinition) {
    std::vector<uint8_t> data(DMS_MAX_MSG_LEN + 16);
    uint32_t x = 12345;
    for (uint8_t &b : data) b = uint8_t((x = x * 1103515245u + 12345u) >> 16);
    std::vector<size_t> lengths;
    for (size_t n = 0; n < 400; ++n) lengths.push_back(n);
    for (size_t n : {1000, 4000, 8000, 8191, 8192, 8193, int(DMS_MAX_MSG_LEN)}) lengths.push_back(n);
    std::vector<uint32_t> want;
    for (size_t n : lengths)
        for (size_t off = 0; off < 4; ++off) want.push_back(crc_bitwise(data.data() + off, n));
    for (int fast : {1, 0}) {
        bool used = dms_crc_allow_fast_path(fast);
        if (fast && !used)
            continue;  // no such path on this processor
        size_t k = 0;
        for (size_t n : lengths)
            for (size_t off = 0; off < 4; ++off)
                ASSERT_EQ(dms_crc32(data.data() + off, n), want[k++])
                    << "length " << n << ", offset " << off << (fast ? ", fast path" : ", tables");
    }
    dms_crc_allow_fast_path(1);
}

TEST(DmsMsg, HeaderLayout) {
    std::vector<uint8_t> m = sealed(5, 0x1234);
    ASSERT_EQ(m.size(), 29u);
    uint32_t u32;
    uint16_t u16;
    memcpy(&u32, &m[0], 4);
    EXPECT_EQ(u32, 0x20180921u);
    memcpy(&u16, &m[4], 2);
    EXPECT_EQ(u16, 1);
    memcpy(&u32, &m[8], 4);
    EXPECT_EQ(u32, 11u);
    memcpy(&u32, &m[12], 4);
    EXPECT_EQ(u32, 22u);
    memcpy(&u16, &m[16], 2);
    EXPECT_EQ(u16, 0x1234);
    memcpy(&u16, &m[18], 2);
    EXPECT_EQ(u16, 5);
    // The trailer is the CRC of everything with the trailer zero.
    uint32_t crc;
    memcpy(&crc, &m[25], 4);
    std::vector<uint8_t> zeroed = m;
    memset(&zeroed[25], 0, 4);
    EXPECT_EQ(crc, dms_crc32(zeroed.data(), zeroed.size()));
}

TEST(DmsMsg, SizeLimits) {
    std::vector<uint8_t> empty = sealed(0);
    EXPECT_EQ(empty.size(), 24u);
    EXPECT_EQ(dms_msg_sanity_check(empty.data(), 24), 0);
    std::vector<uint8_t> full = sealed(DMS_MAX_PAYLOAD);
    EXPECT_EQ(full.size(), 8216u);
    EXPECT_EQ(dms_msg_sanity_check(full.data(), 8216), 0);

    std::vector<uint8_t> buf(DMS_MAX_MSG_LEN + 8, 0), payload(DMS_MAX_PAYLOAD + 1, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dms_pack_msg(buf.data(), 1, 100, payload.data(), DMS_MAX_PAYLOAD + 1, 2), -2);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("params sanity check failed\n"),
              std::string::npos);
    // A null payload is an empty one.
    EXPECT_EQ(dms_pack_msg(buf.data(), 1, 100, nullptr, 50, 2), 0);
    EXPECT_EQ(dms_msg_sanity_check(buf.data(), 24), 0);
}

TEST(DmsMsg, NullArguments) {
    uint8_t buf[64] = {};
    EXPECT_EQ(dms_msg_build_header(nullptr, 1, 2, 3, 0), -2);
    EXPECT_EQ(dms_msg_sanity_check(nullptr, 24), -2);
    EXPECT_EQ(dms_pack_msg(nullptr, 1, 100, buf, 4, 2), -2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dms_msg_set_crc(nullptr), -2);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("[dms_msg_set_crc()]:[", 0), 0u) << out;
    EXPECT_NE(out.find("]: message unprepared for calculate crc\n"), std::string::npos) << out;
}

// Every single-bit flip is caught, with the code of the field it lands in.
TEST(DmsMsg, EverySingleBitFlipIsDetected) {
    for (uint32_t len : {0u, 1u, 7u, 64u}) {
        const std::vector<uint8_t> good = sealed(len);
        for (size_t bit = 0; bit < good.size() * 8; ++bit) {
            size_t byte = bit / 8;
            std::vector<uint8_t> m = good;
            m[byte] ^= uint8_t(1u << (bit % 8));
            int want = -9;                               // CRC (reserved bytes too)
            if (byte < 6) want = -8;                     // magic, version
            if (byte == 18 || byte == 19) want = -7;     // payload length
            testing::internal::CaptureStdout();
            int rc = dms_msg_sanity_check(m.data(), uint32_t(m.size()));
            testing::internal::GetCapturedStdout();
            ASSERT_EQ(rc, want) << "len " << len << " bit " << bit;
            std::vector<uint8_t> copy = good;
            copy[byte] ^= uint8_t(1u << (bit % 8));
            ASSERT_EQ(m, copy) << "a failed check changed the message";
        }
    }
}

TEST(DmsMsg, ReservedBytesAreIgnored) {
    std::vector<uint8_t> m = sealed(10);
    m[6] = 0xAB;
    m[7] = 0xCD;
    // Reserved bytes are covered by the CRC, so reseal and check: they pass.
    ASSERT_EQ(dms_msg_set_crc(m.data()), 0);
    EXPECT_EQ(dms_msg_sanity_check(m.data(), uint32_t(m.size())), 0);
    // Building a header leaves them alone.
    ASSERT_EQ(dms_msg_build_header(m.data(), 1, 2, 3, 10), 0);
    EXPECT_EQ(m[6], 0xAB);
    EXPECT_EQ(m[7], 0xCD);
}

TEST(DmsMsg, ReaddressingChangesOnlyDestinationAndCrc) {
    std::vector<uint8_t> buf(DMS_MAX_MSG_LEN, 0);
    const char payload[] = "payload";
    ASSERT_EQ(dms_pack_msg(buf.data(), 11, 200, payload, 7, 22), 0);
    std::vector<uint8_t> first(buf.begin(), buf.begin() + DMS_MSG_LEN(7));
    // A different payload pointer proves the payload is not copied again.
    ASSERT_EQ(dms_pack_msg(buf.data(), 11, 200, "XXXXXXX", 7, 33), 0);
    std::vector<uint8_t> second(buf.begin(), buf.begin() + DMS_MSG_LEN(7));
    for (size_t i = 0; i < first.size(); ++i) {
        bool dst = i >= 12 && i < 16, crc = i >= 27;
        if (!dst && !crc) {
            EXPECT_EQ(first[i], second[i]) << "byte " << i;
        }
    }
    EXPECT_EQ(header_of(second).dst, 33u);
    EXPECT_EQ(dms_msg_sanity_check(second.data(), uint32_t(second.size())), 0);
    // Another mid is a new message: the payload is copied.
    ASSERT_EQ(dms_pack_msg(buf.data(), 11, 201, "YYYYYYY", 7, 33), 0);
    EXPECT_EQ(memcmp(&buf[20], "YYYYYYY", 7), 0);
}

// Re-addressing updates the CRC from the old one without reading the
// payload; the result must be exactly what sealing from scratch gives, for
// any length, content, reserved bytes and pair of destinations.
TEST(DmsMsg, ReaddressMatchesFullRecomputation) {
    std::mt19937 rng(20180921);
    std::vector<uint8_t> buf(DMS_MAX_MSG_LEN), payload(DMS_MAX_PAYLOAD);
    std::vector<uint32_t> lengths = {0, 1, 3, 4, 15, 16, 17, DMS_MAX_PAYLOAD - 1, DMS_MAX_PAYLOAD};
    while (lengths.size() < 600) lengths.push_back(rng() % (DMS_MAX_PAYLOAD + 1));
    for (uint32_t len : lengths) {
        for (uint8_t &b : payload) b = uint8_t(rng());
        for (uint8_t &b : buf) b = uint8_t(rng());
        memset(buf.data(), 0, DMS_HDR_LEN);
        buf[6] = uint8_t(rng());  // reserved bytes are covered like any other
        ASSERT_EQ(dms_pack_msg(buf.data(), rng(), 33 + rng() % 20000, payload.data(), len, rng()), 0);
        uint32_t factor = dms_crc_readdress_factor(DMS_MSG_LEN(len));
        for (int i = 0; i < 4; ++i) {
            uint32_t dst = i == 0 ? 0 : i == 1 ? 0xFFFFFFFFu : uint32_t(rng());
            dms_msg_readdress(buf.data(), dst, factor);
            std::vector<uint8_t> fresh(buf.begin(), buf.begin() + DMS_MSG_LEN(len));
            ASSERT_EQ(dms_msg_set_crc(fresh.data()), 0);
            ASSERT_EQ(memcmp(fresh.data(), buf.data(), fresh.size()), 0) << "len " << len << " dst " << dst;
            ASSERT_EQ(header_of(fresh).dst, dst);
        }
    }
}

TEST(DmsMsg, LengthOneLongerPrintsBothLines) {
    std::vector<uint8_t> m = sealed(8);
    m.push_back(0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dms_msg_sanity_check(m.data(), uint32_t(m.size())), -7);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("]: receive message with wrong length\n"), std::string::npos) << out;
    EXPECT_NE(out.find("]: hdr->msg_len[8]; DMS_MSG_LEN(hdr->msg_len)[32];recv_msg_len[33]\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.rfind("[dms_msg_sanity_check()]:[", 0), 0u) << out;
}

TEST(DmsMsg, ShortOrWideInputsAreRefused) {
    std::vector<uint8_t> m = sealed(0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dms_msg_sanity_check(m.data(), 19), -7);  // not even a header
    // A mid that does not fit the 16-bit field is refused.
    std::vector<uint8_t> buf(DMS_MAX_MSG_LEN, 0);
    EXPECT_EQ(dms_pack_msg(buf.data(), 1, 0x10021, "x", 1, 2), -2);
    // Sealing a header that claims more than the largest payload is refused.
    ASSERT_EQ(dms_msg_build_header(buf.data(), 1, 2, 100, 0xFFFF), 0);
    EXPECT_EQ(dms_msg_set_crc(buf.data()), -2);
    testing::internal::GetCapturedStdout();
}

}  // namespace
