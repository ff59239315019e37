// Every allocation of a bus exchange is made to fail in turn: two handlers
// are created, one subscribes, the other finds it, sends and the message
// arrives. Each failure must surface as a null handler or an error code
// (DMS_ERR_NOMEM where the bus allocates), leak nothing (the asan lane
// checks), and the same exchange must succeed once nothing fails.
#include "alloc_fail.h"
#include "bus_support.h"

namespace {

using bustest::knows;

constexpr uint32_t kMid = 4100;
constexpr int kStepMs = 400;  // a failed exchange gives up after this
int g_got;

int on_message(dms_handler *, void *, uint32_t, uint32_t) {
    g_got++;
    return 0;
}

// Receives on both until pred holds or kStepMs pass. Allocates nothing
// itself, so that every counted allocation is the bus's.
template <typename Pred>
bool pump(dms_handler *a, dms_handler *b, Pred pred) {
    int64_t end = bustest::now_ms() + kStepMs;
    while (!pred()) {
        if (bustest::now_ms() > end)
            return false;
        pollfd fds[2] = {{a->fd, POLLIN, 0}, {b->fd, POLLIN, 0}};
        poll(fds, 2, 10);
        for (int i = 0; i < 2; ++i)
            if (fds[i].revents & POLLIN)
                while (dms_receive(i ? b : a) != DMS_ERR_RECV) {
                }
    }
    return true;
}

bool exchange() {
    g_got = 0;
    dms_handler *rx = dms_create_handler(1301);
    dms_handler *tx = rx ? dms_create_handler(1302) : nullptr;
    bool ok = false;
    if (tx && dms_attach_event(rx, kMid, on_message) == 0 &&
        pump(rx, tx, [&] { return knows(tx, 1301, kMid); })) {
        int r = dms_send(tx, kMid, "frame", 5);
        EXPECT_TRUE(r == 0 || r == DMS_ERR_NOMEM || r == DMS_ERR_FAIL) << r;
        ok = r == 0 && pump(rx, tx, [] { return g_got == 1; });
    }
    dms_destroy_handler(tx);
    dms_destroy_handler(rx);
    return ok;
}

TEST(AllocFailure, BusExchange) {
    SKIP_WITHOUT_NETLINK();
    long needed = alloc_fail::sweep([](long) { return exchange(); }, [](long, bool) {}, 200);
    EXPECT_GT(needed, 0);
    EXPECT_TRUE(exchange());
}

}  // namespace
