// Media buffering: a producer thread hands numbered frames to two consumers
// through a ring without copying; the slow one is lapped and resynchronises.
// Then a short tone is doubled from 8 kHz to 16 kHz and halved back.
#include <string.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basalt.h"
#include "tour.h"

namespace {

// Runs two separate checks. In ring_tour() the consumers attach by key and the producer starts
// once the ring has been found empty twice; each push raises Stream::published and wakes the
// waiting consumers, and done, set after the producer has ended, lets them leave. pcm_tour()
// resamples a tone inside one buffer and checks the byte counts.
constexpr int kKey = 3001;
constexpr unsigned kArea = 4096;
constexpr unsigned kSlots = 8;
constexpr uint32_t kFrames = 14;
// Must be far enough ahead to lap the reader: it stops after frame 2 and wants 3 next, but once 11
// is out, eight slots can hold no more than frames 4 to 11.
constexpr uint32_t kStallUntil = 11;  // the slow consumer sleeps until this frame is out

struct Stream {
    std::mutex m;
    std::condition_variable cv;
    uint32_t published = 0;
    bool done = false;

    // Also returns when the stream is done, so the caller must check again whether the frame
    // exists. The predicate covers a push that came before the wait.
    void wait_for(uint32_t seq) {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return published >= seq || done; });
    }
};

void on_push(void *arg) {
    auto *s = static_cast<Stream *>(arg);
    {
        // The count changes under the mutex, so a waiter cannot miss it between testing the
        // predicate and going to sleep.
        std::lock_guard<std::mutex> l(s->m);
        ++s->published;
    }
    s->cv.notify_all();
}

std::atomic<int> g_empty_calls{0};
// Doubles as the starting gate: ring_tour() holds the producer back until two calls were counted.
void on_empty(void *) { ++g_empty_calls; }

const char *code_name(int rc) {
    switch (rc) {
    case RB_ERR_NO_NEW_UNIT:
        return "RB_ERR_NO_NEW_UNIT";
    case RB_ERR_NO_UNIT:
        return "RB_ERR_NO_UNIT";
    case RB_ERR_DESTROYED:
        return "RB_ERR_DESTROYED";
    default:
        return "?";
    }
}

void produce(ringbuffer *rb) {
    for (uint32_t i = 1; i <= kFrames; ++i) {
        char text[64];
        // The added byte is the terminating NUL, which lets consume() print the data as a string;
        // "frame 1" takes 8 bytes.
        const int len = snprintf(text, sizeof text, "frame %u", i) + 1;
        ringbuffer_empty_buffer b;
        // Sizes vary from 200 to 360 bytes: frame 4 asks for 360, frame 5 for 200. A refused
        // buffer skips the frame, which leaves published below kFrames and fails the tour.
        if (ringbuffer_get_empty_buffer(rb, 200 + 40 * (i % 5), &b) != 0)
            continue;
        memcpy(b.data, text, len);  // written in place: nothing is copied later
        ringbuffer_push_unit(rb, &b);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
}

// Follows the stream; returns what it saw, one line per event.
std::vector<std::string> consume(Stream &s, uint32_t stall_after) {
    std::vector<std::string> log;
    ringbuffer_reader r;
    if (ringbuffer_attach(kKey, &r) != 0)
        return {"attach failed"};
    ringbuffer_unit u;
    int rc = ringbuffer_get_latest_unit(&r, &u);
    log.push_back("get latest on the empty ring: " + std::to_string(rc) + " " + code_name(rc));
    s.wait_for(1);
    // False means the reader has no usable position and must take the latest unit; true means it
    // can ask for the next one.
    bool placed = false;
    for (;;) {
        rc = placed ? ringbuffer_get_next_unit(&r, &u) : ringbuffer_get_latest_unit(&r, &u);
        if (rc == 0) {
            // The text is built before the unit is put back, because u.data points into the ring.
            // The put comes before the stall, so the sleeping consumer holds no unit.
            log.push_back("seq " + std::to_string(r.seq) + " slot " + std::to_string(u.index) + ": \"" +
                          reinterpret_cast<const char *>(u.data) + "\" (" + std::to_string(u.len) + " bytes)");
            ringbuffer_put_unit(&r, &u);
            placed = true;
            if (r.seq == stall_after) {
                log.push_back("... stalls until frame " + std::to_string(kStallUntil) + " is out");
                s.wait_for(kStallUntil);
            }
            continue;
        }
        if (rc == RB_ERR_NO_UNIT) {
            log.push_back("get next: " + std::to_string(rc) + " " + code_name(rc) +
                          ", lapped; resynchronise with get latest");
            placed = false;
            continue;
        }
        {
            // Both fields are read under one lock. Done with published 14 and r.seq 14 ends the
            // loop; with r.seq at 13 the wait below returns at once and the last frame is fetched.
            std::lock_guard<std::mutex> l(s.m);
            if (s.done && s.published == r.seq)
                break;
        }
        s.wait_for(r.seq + 1);
    }
    ringbuffer_detach(&r);
    return log;
}

int ring_tour() {
    ringbuffer *rb = ringbuffer_create(kKey, kArea, kSlots);
    if (!rb)
        return 1;
    printf("  ring %d: %u bytes, %u slots\n", kKey, kArea, kSlots);
    Stream s;
    ringbuffer_register_push_cb(rb, on_push, &s);
    ringbuffer_register_latest_cb(rb, on_empty, nullptr);
    std::vector<std::string> fast, slow;
    std::thread a([&] { fast = consume(s, 0); });
    std::thread b([&] { slow = consume(s, 2); });
    // Both consumers first find the ring empty, then the producer starts.
    while (g_empty_calls.load() < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread producer([&] { produce(rb); });
    producer.join();
    {
        std::lock_guard<std::mutex> l(s.m);
        // Set only after the join, when published is final; a consumer waiting for a frame past
        // the last would otherwise sleep forever.
        s.done = true;
    }
    s.cv.notify_all();
    a.join();
    b.join();
    printf("  producer published %u frames; latest callback ran %d times\n", s.published, g_empty_calls.load());
    printf("  fast consumer:\n");
    for (const auto &line : fast)
        printf("    %s\n", line.c_str());
    printf("  slow consumer:\n");
    for (const auto &line : slow)
        printf("    %s\n", line.c_str());
    // The push callback holds a pointer to s, a local, so it is removed before s goes away, and
    // after both consumers have detached.
    ringbuffer_unregister_push_cb(rb, on_push);
    ringbuffer_unregister_latest_cb(rb, on_empty);
    ringbuffer_destroy(rb);
    // The verdict searches the slow log for a word written by consume(), so rewording that line
    // there changes the result.
    bool lapped = false;
    for (const auto &line : slow)
        lapped |= line.find("lapped") != std::string::npos;
    return lapped && s.published == kFrames ? 0 : 1;
}

void print_samples(const char *label, const int16_t *x, int n) {
    printf("  %-22s", label);
    for (int i = 0; i < n; ++i)
        printf("%s%6d", i && i % 12 == 0 ? "\n                        " : "", x[i]);
    printf("\n");
}

int pcm_tour() {
    constexpr int kIn = 24;  // 3 ms of a 1 kHz tone at 8 kHz
    // Twice the input, since the doubled samples are written back into the same buffer.
    int16_t buf[2 * kIn];
    // Eight samples make one period: i = 2 gives the peak of 8000, i = 4 gives 0, and 24 samples
    // are three periods.
    for (int i = 0; i < kIn; ++i)
        buf[i] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * i / 8.0)));
    print_samples("1 kHz at 8 kHz:", buf, kIn);
    upsample_state st;
    audio_pcm_double_upsample_init(&st, sizeof st);
    // Lengths are in bytes: 24 samples are 48 bytes in and 96 out, hence the division by 2 when
    // printing.
    const int doubled = audio_pcm_double_upsample(buf, kIn * 2, &st);
    printf("  doubled: %d bytes -> %d bytes (16 samples per period, the filters settle first)\n", kIn * 2, doubled);
    print_samples("at 16 kHz:", buf, doubled / 2);
    const int halved = audio_pcm_half_downsample(buf, doubled);
    printf("  halved: %d bytes -> %d bytes (pair averages, the filters' delay remains)\n", doubled, halved);
    print_samples("back at 8 kHz:", buf, halved / 2);
    // The first pair averages to 2; the second to -1.5, which shows how a negative half is
    // rounded.
    int16_t pair[4] = {1, 3, -1, -2};
    audio_pcm_half_downsample(pair, sizeof pair);
    printf("  halving 1, 3, -1, -2 gives %d, %d\n", pair[0], pair[1]);
    return doubled == kIn * 4 && halved == kIn * 2 ? 0 : 1;
}

}  // namespace

TOUR(30, "media ring: one producer, two consumers, no copies", ring_tour)
TOUR(31, "PCM: a tone doubled to 16 kHz and halved back", pcm_tour)
