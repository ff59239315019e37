// dmsctl end to end: each case starts a long-running side (logd, listen) with
// popen, waits for its banner, runs the short-lived side, and reads what the
// first one printed.
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "netlink_probe.h"

namespace {

// The tool beside this program when it is there (the test guests stage both
// in one directory), else the one in the build tree.
std::string dmsctl() {
    char self[512] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) > 0) {
        std::string beside(self);
        beside = beside.substr(0, beside.rfind('/') + 1) + "dmsctl";
        if (access(beside.c_str(), X_OK) == 0)
            return beside;
    }
    return DMSCTL_PATH;
}

std::string line_of(FILE *f) {
    char buf[512];
    return fgets(buf, sizeof buf, f) ? std::string(buf) : std::string();
}

std::string rest_of(FILE *f) {
    std::string out, l;
    while (!(l = line_of(f)).empty()) out += l;
    pclose(f);
    return out;
}

int run(const std::string &args) {
    return system((dmsctl() + " " + args + " >/dev/null").c_str());
}

TEST(Dmsctl, LogCollectorPrintsRecords) {
    std::string why;
    if (bustest::netlink_unusable(&why)) GTEST_SKIP() << why;
    FILE *logd = popen((dmsctl() + " logd -c 2 -t 20").c_str(), "r");
    ASSERT_NE(logd, nullptr);
    EXPECT_EQ(line_of(logd), "collecting log records as endpoint 5000\n");
    EXPECT_EQ(run("log -k 0x42 cam 'pushed record'"), 0);
    EXPECT_EQ(run("log -d -l 1 cam 'below the threshold'"), 0);
    EXPECT_EQ(run("log -d -l 2 cam 'debug record'"), 0);
    std::string out = rest_of(logd);
    EXPECT_NE(out.find("level 2 code 0x00000042 cam: pushed record (from "), std::string::npos)
        << out;
    EXPECT_NE(out.find("code 0x00000000 cam: debug record (from "), std::string::npos) << out;
    EXPECT_EQ(out.find("below the threshold"), std::string::npos) << out;
    EXPECT_NE(out.find("204 bytes)"), std::string::npos) << out;
}

TEST(Dmsctl, ListenerPrintsWhatArrives) {
    std::string why;
    if (bustest::netlink_unusable(&why)) GTEST_SKIP() << why;
    FILE *listen = popen((dmsctl() + " listen -i 700 -m 1234 -m 99 -c 2 -t 20").c_str(), "r");
    ASSERT_NE(listen, nullptr);
    EXPECT_EQ(line_of(listen), "listening as endpoint 700\n");
    EXPECT_EQ(run("send -i 701 -m 1234 'by mid'"), 0);
    EXPECT_EQ(run("send -i 702 -x -e 700 -m 99 'de ad be ef 00 41'"), 0);
    std::string out = rest_of(listen);
    EXPECT_NE(out.find("mid 1234 from 701 len 6\n  0000  62 79 20 6d 69 64"), std::string::npos)
        << out;
    EXPECT_NE(out.find("mid 99 from 702 len 6\n  0000  de ad be ef 00 41"), std::string::npos)
        << out;
    EXPECT_NE(out.find("|.....A|"), std::string::npos) << out;
    EXPECT_NE(run("send -m 1234"), 0);  // no data: usage
}

}  // namespace
