// Result texts and the log path: every named code has its own text, unknown
// codes name their number, and an installed handler receives each message
// line exactly while nothing reaches the standard streams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "code_texts.h"

#include "basalt.h"
#include "stdout_capture.h"

namespace {

const NamedCode kCodes[] = {
    NAMED_CODE(DNS_ERR_NOMEM),     NAMED_CODE(DNS_ERR_NO_SERVER), NAMED_CODE(DNS_ERR_BAD_ARGS),
    NAMED_CODE(DNS_ERR_RECV),      NAMED_CODE(DNS_ERR_RESPONSE),  NAMED_CODE(DNS_ERR_NO_ADDRESS),
    NAMED_CODE(DNS_ERR_TIMEOUT),   NAMED_CODE(DNS_ERR_SEND),      NAMED_CODE(DNS_ERR_WATCH),
    NAMED_CODE(DNS_ERR_TICK),      NAMED_CODE(RB_ERR_PARAM),      NAMED_CODE(RB_ERR_NO_NEW_UNIT),
    NAMED_CODE(RB_ERR_NO_UNIT),    NAMED_CODE(RB_ERR_NO_SPACE),   NAMED_CODE(RB_ERR_DESTROYED),
    NamedCode{"success", 0},           NamedCode{"failure", -1},
};

TEST(Strerror, EveryNamedCodeHasItsOwnText) {
    expect_own_texts(kCodes, basalt_strerror);
}

TEST(Strerror, UnknownCodesNameTheirNumberPerThread) {
    EXPECT_STREQ(basalt_strerror(1201), "unknown error 1201");
    EXPECT_STREQ(basalt_strerror(-2147483647 - 1), "unknown error -2147483648");
    // Two threads formatting different unknown codes each keep their own.
    std::atomic<int> wrong{0};
    auto worker = [&wrong](int code) {
        std::string want = "unknown error " + std::to_string(code);
        for (int i = 0; i < 20000; ++i)
            if (want != basalt_strerror(code))
                ++wrong;
    };
    std::thread a(worker, 424242), b(worker, -777);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
}

struct Line {
    int level;
    std::string text;
};

// Installs a recording handler for the test's lifetime.
class LogHandler : public testing::Test {
protected:
    void SetUp() override { basalt_set_log_handler(record, this); }
    void TearDown() override { basalt_set_log_handler(nullptr, nullptr); }
    static void record(int level, const char *line, void *ctx) {
        static_cast<LogHandler *>(ctx)->lines.push_back({level, line});
    }
    std::vector<Line> lines;
};

// Captures standard error as StdoutCapture does standard output.
class StderrCapture {
public:
    StderrCapture() : file_(tmpfile()), saved_(dup(STDERR_FILENO)) {
        fflush(stderr);
        dup2(fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() {
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        fclose(file_);
    }
    std::string text() {
        fflush(stderr);
        std::string s(4096, '\0');
        rewind(file_);
        s.resize(fread(&s[0], 1, s.size(), file_));
        return s;
    }

private:
    FILE *file_;
    int saved_;
};

// A loopback UDP port that is taken, so a second bind to it fails.
struct TakenPort {
    TakenPort() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        bind(fd, reinterpret_cast<sockaddr *>(&sa), len);
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~TakenPort() { close(fd); }
    int fd;
    uint16_t port;
};

TEST_F(LogHandler, FailingCallsDeliverTheirExactLinesAndPrintNothing) {
    rec_plan plan;
    TakenPort taken;
    StdoutCapture out;
    StderrCapture err;
    EXPECT_EQ(transform_arming_schedule(nullptr, &plan), -1);
    EXPECT_EQ(check_arming_schedule(nullptr), 0);
    EXPECT_EQ(sock_create_udp(INADDR_LOOPBACK, taken.port), -1);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "");
    ASSERT_EQ(lines.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(lines[i].level, BASALT_LOG_ERR);
        EXPECT_EQ(lines[i].text, "Parameter p_ppd_arming_schedule should not be NULL.\n");
    }
    EXPECT_EQ(lines[2].level, BASALT_LOG_ERR);
    EXPECT_EQ(lines[2].text, std::string("bind(): ") + strerror(EADDRINUSE) + "\n");
}

TEST_F(LogHandler, DumpLinesKeepTheirCountAndLevel) {
    const unsigned char bytes[3] = {'a', 0x00, 0x7F};
    StdoutCapture out;
    int n = mem_dump(bytes, sizeof bytes);
    EXPECT_EQ(out.text(), "");
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines.back().level, BASALT_LOG_DEBUG);
    EXPECT_EQ(n, static_cast<int>(lines.back().text.size()));
    EXPECT_EQ(lines.back().text.back(), '\n');
}

TEST(LogDefault, WithoutAHandlerLinesGoWhereTheyAlwaysWent) {
    TakenPort taken;
    std::string printed, errors;
    {
        StderrCapture err;
        StdoutCapture out;
        EXPECT_EQ(check_arming_schedule(nullptr), 0);
        EXPECT_EQ(sock_create_udp(INADDR_LOOPBACK, taken.port), -1);
        printed = out.text();
        errors = err.text();
    }
    EXPECT_EQ(printed, "Parameter p_ppd_arming_schedule should not be NULL.\n");
    EXPECT_EQ(errors, std::string("bind(): ") + strerror(EADDRINUSE) + "\n");
}

TEST(LogDefault, DiscardSilencesAndNullRestores) {
    StdoutCapture out;
    basalt_set_log_handler(basalt_log_discard, nullptr);
    EXPECT_EQ(check_arming_schedule(nullptr), 0);
    EXPECT_EQ(basalt_log(BASALT_LOG_INFO, "dropped %d\n", 1), 10);
    basalt_set_log_handler(nullptr, nullptr);
    EXPECT_EQ(basalt_log(BASALT_LOG_INFO, "printed %d\n", 2), 10);
    EXPECT_EQ(basalt_log(BASALT_LOG_INFO, nullptr), -1);
    EXPECT_EQ(out.text(), "printed 2\n");
}

TEST(LogDefault, OverlongLinesAreCutToTheLimit) {
    std::string text(BASALT_LOG_LINE_MAX * 2, 'x');
    std::string got;
    basalt_set_log_handler(
        [](int, const char *line, void *ctx) { *static_cast<std::string *>(ctx) = line; }, &got);
    EXPECT_EQ(basalt_log(BASALT_LOG_DEBUG, "%s", text.c_str()), BASALT_LOG_LINE_MAX - 1);
    basalt_set_log_handler(nullptr, nullptr);
    EXPECT_EQ(got.size(), static_cast<size_t>(BASALT_LOG_LINE_MAX - 1));
}

// A line is delivered to a handler with its own context, never another's,
// while other threads replace the handler.
TEST(LogDefault, HandlerAndContextChangeTogether) {
    struct Sink {
        std::atomic<int> mine{0};
        std::atomic<int> foreign{0};
        int id;
    };
    static Sink sinks[2];
    sinks[0].id = 0;
    sinks[1].id = 1;
    auto h0 = [](int, const char *line, void *ctx) {
        Sink *s = static_cast<Sink *>(ctx);
        (s->id == 0 && line[0] == 'l' ? s->mine : s->foreign)++;
    };
    auto h1 = [](int, const char *line, void *ctx) {
        Sink *s = static_cast<Sink *>(ctx);
        (s->id == 1 && line[0] == 'l' ? s->mine : s->foreign)++;
    };
    std::atomic<bool> stop{false};
    std::thread logger([&stop] {
        while (!stop)
            basalt_log(BASALT_LOG_DEBUG, "line\n");
    });
    for (int i = 0; i < 2000; ++i) {
        basalt_set_log_handler(h0, &sinks[0]);
        basalt_set_log_handler(h1, &sinks[1]);
    }
    basalt_set_log_handler(basalt_log_discard, nullptr);
    stop = true;
    logger.join();
    basalt_set_log_handler(nullptr, nullptr);
    EXPECT_EQ(sinks[0].foreign.load() + sinks[1].foreign.load(), 0);
}

}  // namespace
