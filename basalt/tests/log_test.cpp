// Result texts and the log path: every named code has its own text, unknown
// codes name their number, and an installed handler receives each message
// line exactly while nothing reaches the standard streams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "code_texts.h"

#include "basalt.h"
#include "loop_fixture.h"
#include "stdout_capture.h"

using looptest::LoopTest;

namespace {

// The last two entries build NamedCode directly, so the plain results 0 and -1 are held to the
// same rule as the named codes.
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
    // The smallest int is written as a subtraction because 2147483648 does not fit an int before
    // the minus applies. It needs the sign and ten digits, the longest number an int can print.
    EXPECT_STREQ(basalt_strerror(-2147483647 - 1), "unknown error -2147483648");
    // Two threads formatting different unknown codes each keep their own.
    std::atomic<int> wrong{0};
    // Each thread compares the returned text by content right after the call. If both shared one
    // buffer, thread a could find "unknown error -777" where it wants 424242.
    auto worker = [&wrong](int code) {
        std::string want = "unknown error " + std::to_string(code);
        for (int i = 0; i < 20000; ++i)
            if (want != basalt_strerror(code))
                ++wrong;
    };
    std::thread a(worker, 424242), b(worker, -777);
    a.join();
    b.join();
    // Read after both joins, so no late mismatch is missed.
    EXPECT_EQ(wrong.load(), 0);
}

struct Line {
    int level;
    std::string text;
};

// Installs a recording handler for the test's lifetime.
class LogHandler : public testing::Test {
protected:
    // The fixture itself is the context, which is how the static record function finds the lines
    // vector.
    void SetUp() override { basalt_set_log_handler(record, this); }
    // Null restores the default output. Without this the handler would keep a pointer to a fixture
    // that is destroyed after the test.
    void TearDown() override { basalt_set_log_handler(nullptr, nullptr); }
    static void record(int level, const char *line, void *ctx) {
        // The text is copied into a std::string, so tests can read it after the handler has
        // returned. The vector has no lock: tests using this fixture log from one thread.
        static_cast<LogHandler *>(ctx)->lines.push_back({level, line});
    }
    std::vector<Line> lines;
};

// Captures standard error as StdoutCapture does standard output.
class StderrCapture {
public:
    // Descriptor 2 is duplicated first so the destructor can put it back. Flushing before dup2
    // sends text already buffered to the real standard error, not into the capture.
    StderrCapture() : file_(tmpfile()), saved_(dup(STDERR_FILENO)) {
        fflush(stderr);
        dup2(fileno(file_), STDERR_FILENO);
    }
    // The flush must come before the descriptor is restored, or buffered text would escape to the
    // real standard error.
    ~StderrCapture() {
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        fclose(file_);
    }
    // Returns what was captured since construction, up to 4096 bytes. The temporary file and
    // descriptor 2 share one file position, which is why stderr is flushed before the rewind.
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
    // Port 0, left by the zeroed address, lets the kernel pick a free port, and getsockname reads
    // back which one. It is kept in host byte order, as the tests pass it on. The socket stays
    // open until destruction, so the object must outlive the bind that should fail.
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
    // A null schedule gives 0 here but -1 from the transform call, yet both log the same line.
    EXPECT_EQ(check_arming_schedule(nullptr), 0);
    EXPECT_EQ(sock_create_udp(INADDR_LOOPBACK, taken.port), -1);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "");
    // An assertion that stops the test, since the indexing below needs three lines: one for each
    // null schedule and one for the failed bind.
    ASSERT_EQ(lines.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(lines[i].level, BASALT_LOG_ERR);
        EXPECT_EQ(lines[i].text, "Parameter p_ppd_arming_schedule should not be NULL.\n");
    }
    EXPECT_EQ(lines[2].level, BASALT_LOG_ERR);
    EXPECT_EQ(lines[2].text, std::string("bind(): ") + strerror(EADDRINUSE) + "\n");
}

TEST_F(LogHandler, DumpLinesKeepTheirCountAndLevel) {
    // The zero byte matters: handlers get a C string, so a raw zero in the dump would end the text
    // early and break the length comparison below.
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
        // The inner block ends both captures before the expectations run, so failure messages
        // reach the real streams. By default the parameter line goes to standard output and the
        // bind line to standard error, although both carry the error level.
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
    // The formatted length is returned even when the line is discarded: "dropped 1\n" has 10
    // characters. A null format gives -1 and prints nothing.
    EXPECT_EQ(basalt_log(BASALT_LOG_INFO, "dropped %d\n", 1), 10);
    basalt_set_log_handler(nullptr, nullptr);
    EXPECT_EQ(basalt_log(BASALT_LOG_INFO, "printed %d\n", 2), 10);
    EXPECT_EQ(basalt_log(BASALT_LOG_INFO, nullptr), -1);
    EXPECT_EQ(out.text(), "printed 2\n");
}

TEST(LogDefault, OverlongLinesAreCutToTheLimit) {
    std::string text(BASALT_LOG_LINE_MAX * 2, 'x');
    std::string got;
    // A lambda without captures converts to a plain function pointer, so the destination string
    // travels as the context.
    basalt_set_log_handler(
        [](int, const char *line, void *ctx) { *static_cast<std::string *>(ctx) = line; }, &got);
    // One place of the limit goes to the terminating zero, hence the limit minus one, both as the
    // result and as the delivered length.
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
    // Each handler accepts only the sink with its own number. If h0 were called with sinks[1], it
    // would see id 1 and count the line as foreign.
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
    // The logger is still running here, so discard is installed first; null would let its
    // remaining lines print. Null follows only after the join.
    basalt_set_log_handler(basalt_log_discard, nullptr);
    stop = true;
    logger.join();
    basalt_set_log_handler(nullptr, nullptr);
    EXPECT_EQ(sinks[0].foreign.load() + sinks[1].foreign.load(), 0);
}

// Lines logged while the thread holds the log wait for the last release.
TEST_F(LogHandler, HeldLinesArriveAtTheLastReleaseInOrder) {
    basalt_log_hold();
    basalt_log_hold();
    // A held line still returns its length at once: "first 1\n" has 8 characters.
    EXPECT_EQ(basalt_log(BASALT_LOG_INFO, "first %d\n", 1), 8);
    EXPECT_EQ(basalt_log(BASALT_LOG_ERR, "second\n"), 7);
    // Holds nest, so this release only undoes the second hold and nothing is delivered yet.
    basalt_log_release();
    EXPECT_TRUE(lines.empty());
    basalt_log_release();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, BASALT_LOG_INFO);
    EXPECT_EQ(lines[0].text, "first 1\n");
    EXPECT_EQ(lines[1].level, BASALT_LOG_ERR);
    EXPECT_EQ(lines[1].text, "second\n");
    basalt_log_release();  // unmatched: nothing changes
    // Delivered immediately, which shows that the unmatched release left no hold behind and no
    // debt for later ones.
    EXPECT_EQ(basalt_log(BASALT_LOG_INFO, "third\n"), 6);
    EXPECT_EQ(lines.size(), 3u);
}

TEST_F(LogHandler, HeldLinesBeyondTheLimitAreCounted) {
    const std::string big(1000, 'x');
    basalt_log_hold();
    for (int i = 0; i < 100; ++i)
        basalt_log(BASALT_LOG_DEBUG, "%s\n", big.c_str());
    basalt_log_release();
    ASSERT_GT(lines.size(), 10u);
    ASSERT_LT(lines.size(), 100u);
    // The last line is the loss warning, so it is not counted as kept. With 61 lines delivered, 60
    // were kept and the warning must say 40.
    unsigned kept = static_cast<unsigned>(lines.size() - 1);
    EXPECT_EQ(lines.back().level, BASALT_LOG_WARNING);
    EXPECT_EQ(lines.back().text,
              "basalt_log: " + std::to_string(100 - kept) + " lines lost while held back\n");
    // The last line kept is whole: the limit drops entire lines and does not cut one.
    EXPECT_EQ(lines[kept - 1].text, big + "\n");
}

// A handler that logs about every line it gets: its lines follow the one it
// is delivering instead of re-entering it, and the chain ends on stdout.
TEST(LogDefault, HandlerIsNeverReenteredAndCannotLoop) {
    struct Echo {
        std::vector<std::string> got;
        int depth = 0, deepest = 0;
    } echo;
    auto handler = [](int, const char *line, void *ctx) {
        Echo *e = static_cast<Echo *>(ctx);
        // Depth rises on entry and falls on exit, so deepest would reach 2 if the inner log call
        // ran the handler directly.
        e->deepest = std::max(e->deepest, ++e->depth);
        e->got.push_back(line);
        basalt_log(BASALT_LOG_DEBUG, "seen %s", line);
        --e->depth;
    };
    StdoutCapture out;
    basalt_set_log_handler(handler, &echo);
    EXPECT_EQ(basalt_log(BASALT_LOG_INFO, "x\n"), 2);
    basalt_set_log_handler(nullptr, nullptr);
    EXPECT_EQ(echo.deepest, 1);
    // The handler sees "x\n", then its own "seen x\n". What it logs about that second line, "seen
    // seen x\n", goes to standard output instead of back to it.
    EXPECT_EQ(echo.got, (std::vector<std::string>{"x\n", "seen x\n"}));
    EXPECT_EQ(out.text(), "seen seen x\n");
}

// The loop runs callbacks with its lock held: a handler reached from one runs
// only once the lock is free, so a thread it waits for can take the lock.
TEST_F(LoopTest, HandlerRunsAfterTheLoopLockIsReleased) {
    // Static, because the handler has no captures and its context is null.
    static std::atomic<int> delivered{0};
    static std::atomic<bool> other_got_lock{false};
    auto handler = [](int, const char *line, void *) {
        if (strcmp(line, "from a callback\n") != 0)
            return;
        auto other = std::async(std::launch::async, [] {
            inet_lock();
            inet_unlock();
        });
        // The bounded wait turns a lock that is still held into a failed expectation instead of a
        // hang.
        other_got_lock = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        other.wait();
        // Counted last, so once the test sees 1 the lock result is already stored.
        delivered++;
    };
    basalt_set_log_handler(handler, nullptr);
    looptest::on_loop([] { basalt_log(BASALT_LOG_ERR, "from a callback\n"); });
    // The handler may run after the callback has returned, so the test waits for the delivery
    // before it removes the handler.
    EXPECT_TRUE(looptest::wait_for([] { return delivered.load() == 1; }));
    basalt_set_log_handler(nullptr, nullptr);
    EXPECT_TRUE(other_got_lock.load());
}

}  // namespace
