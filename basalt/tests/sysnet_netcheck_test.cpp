// Address, mask, interface-setting and domain-name checks, as tables.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "basalt.h"

namespace {

// Dotted text to the network-order value the checks take.
uint32_t ip(const char *dotted) {
    struct in_addr a;
    // A fatal assertion cannot be used in a function that returns a value, so a mistyped address
    // is reported with its text and the test carries on.
    EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
    return a.s_addr;
}

// Shared by the class and mask tables, so expected is a letter's character code in one and 0 or 1
// in the other.
struct AddrCase {
    const char *addr;
    int expected;
};

TEST(NetCheck, ClassLetterOfTheFirstOctet) {
    const AddrCase cases[] = {
        {"0.0.0.0", 'A'},         {"10.0.0.200", 'A'},      {"127.255.255.255", 'A'},
        {"128.0.0.0", 'B'},       {"191.255.255.255", 'B'}, {"192.0.0.0", 'C'},
        {"223.255.255.255", 'C'}, {"224.0.0.0", 'D'},       {"239.255.255.255", 'D'},
        {"240.0.0.0", 'E'},       {"255.255.255.255", 'E'}, {"1.2.3.250", 'A'},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ip_network_id(ip(c.addr)), c.expected) << c.addr;
}

// The two checks overlap: a multicast address counts as valid here, and it is the address and mask
// pair check that turns it down.
TEST(NetCheck, UsableAndMulticastAddresses) {
    struct Case {
        const char *addr;
        int valid;
        int multicast;
    };
    const Case cases[] = {
        {"0.0.0.0", 0, 0},         {"0.1.2.3", 0, 0},         {"1.0.0.0", 1, 0},
        {"10.0.0.127", 1, 0},      {"126.255.255.255", 1, 0}, {"127.0.0.1", 0, 0},
        {"128.0.0.1", 1, 0},       {"192.168.1.0", 1, 0},     {"223.255.255.255", 1, 0},
        {"224.0.0.0", 1, 1},       {"239.255.255.255", 1, 1}, {"240.0.0.1", 0, 0},
        {"255.255.255.255", 0, 0}, {"1.2.3.224", 1, 0},       {"8.8.8.127", 1, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(valid_ip_addr(ip(c.addr)), c.valid) << c.addr;
        EXPECT_EQ(is_multi_ip(ip(c.addr)), c.multicast) << c.addr;
    }
}

TEST(NetCheck, Masks) {
    const AddrCase cases[] = {
        {"255.255.255.0", 1},   {"255.0.255.0", 0},     {"0.0.0.0", 0},
        {"255.255.255.255", 1}, {"128.0.0.0", 1},       {"255.255.255.254", 1},
        {"254.0.0.0", 1},       {"0.0.0.255", 0},       {"0.255.255.255", 0},
        {"255.255.254.255", 0}, {"127.255.255.255", 0}, {"255.255.255.1", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(valid_mask(ip(c.addr)), c.expected) << c.addr;
}

struct PairCase {
    const char *addr;
    const char *mask;
    int expected;
};

TEST(NetCheck, AddressMaskPairs) {
    const PairCase cases[] = {
        {"192.168.1.10", "255.255.255.0", 1},
        {"192.168.1.0", "255.255.255.0", 0},    // network address
        {"192.168.1.255", "255.255.255.0", 0},  // broadcast address
        {"192.168.1.10", "192.0.0.0", 0},       // not above the classful network
        {"192.168.1.1", "255.255.255.252", 1},
        {"192.168.1.1", "255.255.255.255", 0},  // no host part
        {"10.1.2.3", "255.0.0.0", 1},
        {"10.0.0.0", "255.0.0.0", 0},
        {"10.255.255.255", "255.0.0.0", 0},
        {"172.16.0.1", "255.255.0.0", 1},
        {"172.16.0.1", "255.240.0.0", 1},  // supernet of a class B is fine
        {"192.168.1.10", "255.0.0.0", 1},
        {"128.1.1.1", "128.0.0.0", 0},      // network part all ones
        {"192.168.1.10", "0.255.255.0", 0},  // mask below the classful network
        {"10.1.2.3", "0.255.255.0", 0},
        {"224.0.0.1", "255.255.255.0", 0},  // multicast
        {"127.0.0.1", "255.0.0.0", 0},
        {"0.1.2.3", "255.0.0.0", 0},
        {"240.1.2.3", "255.255.255.0", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(valid_ip_mask_pair(ip(c.addr), ip(c.mask)), c.expected)
            << c.addr << "/" << c.mask;
}

// The result here is 0 for good and -1 for bad, unlike the 1 and 0 of the other checks.
TEST(NetCheck, InterfaceSettings) {
    struct Case {
        int mtu;
        const char *addr;
        const char *mask;
        const char *gateway;  // nullptr: none
        int expected;
    };
    // The MTU range is 576 to 1500 with both ends included, shown by the neighbours 575 and 1501.
    // Rows that must fail differ from a good row in one setting, so that setting alone explains
    // the -1.
    const Case cases[] = {
        {1500, "192.168.1.10", "255.255.255.0", nullptr, 0},
        {576, "192.168.1.10", "255.255.255.0", nullptr, 0},
        {575, "192.168.1.10", "255.255.255.0", nullptr, -1},
        {1501, "192.168.1.10", "255.255.255.0", nullptr, -1},
        {-1, "192.168.1.10", "255.255.255.0", nullptr, -1},
        {1500, "224.0.0.1", "255.255.255.0", nullptr, -1},
        {1500, "127.0.0.1", "255.0.0.0", nullptr, -1},
        {1500, "192.168.1.10", "255.0.255.0", nullptr, -1},  // mask not contiguous
        {1500, "192.168.1.0", "255.255.255.0", nullptr, -1},
        {1500, "192.168.1.10", "255.255.255.0", "192.168.1.1", 0},
        {1500, "192.168.1.10", "255.255.255.0", "10.9.9.9", 0},  // other subnet is fine
        {1500, "192.168.1.10", "255.255.255.0", "224.0.0.1", -1},
        {1500, "192.168.1.10", "255.255.255.0", "127.0.0.1", -1},
        {1500, "192.168.1.10", "255.255.255.0", "240.0.0.1", -1},
        {1500, "192.168.1.10", "255.255.255.0", "0.0.0.5", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(check_valid_param(c.mtu, ip(c.addr), ip(c.mask), c.gateway ? ip(c.gateway) : 0),
                  c.expected)
            << c.mtu << " " << c.addr << "/" << c.mask << " gw " << (c.gateway ? c.gateway : "-");
}

TEST(NetCheck, DomainNames) {
    const std::string l63(63, 'a');
    const std::string l62(62, 'b');
    // Three labels of 63, one of 62 and three dots make 189 + 62 + 3 = 254. One more character
    // brings the last label to 63, which is still allowed, so the 255-character row can fail on
    // total length only.
    const std::string n254 = l63 + "." + l63 + "." + l63 + "." + l62;  // 254 characters
    struct Case {
        std::string name;
        int expected;
    };
    const Case cases[] = {
        {"", 0},
        {"a", 1},
        {"localhost", 1},
        {"example.com", 1},
        {"cam-01.under_score.example", 1},
        {"1.2.3.4", 1},
        {"-leading-dash", 1},  // syntax only: the character set and label lengths
        {"a b", 0},
        {"abc ", 0},  // trailing white space is not part of the character set
        {"abc\n", 0},
        {"\tabc", 0},
        {".example.com", 0},
        {"example.com.", 0},
        {".", 0},
        {"a..b", 0},
        {"exa$mple.com", 0},
        {"caf\xc3\xa9.fr", 0},
        {l63, 1},
        {l63 + "a", 0},
        {l63 + ".com", 1},
        {"www." + l63 + "a" + ".com", 0},
        {n254, 1},
        {n254 + "c", 0},   // 255 characters
        {n254 + "cc", 0},  // 256
        {std::string(300, 'a'), 0},
    };
    // The quotes in the message make white space at the end of a name visible.
    for (const auto &c : cases)
        EXPECT_EQ(valid_domain(c.name.c_str()), c.expected) << "\"" << c.name << "\"";
    // Kept out of the table because a std::string cannot be built from a null pointer.
    EXPECT_EQ(valid_domain(nullptr), 0);
}

}  // namespace
