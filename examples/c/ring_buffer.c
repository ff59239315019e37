/*
 * The media ring buffer: one producer thread hands frames to two consumer
 * threads without copying, through a ring found by its key.
 *
 * The producer reserves a region, fills it in place and publishes it; a
 * push callback (producer's thread, ring lock held: keep it short) wakes
 * the consumers. Each consumer pins a frame with a get, reads it in place
 * and puts it back. The latest callback runs on a consumer's thread when
 * there is no frame yet; here it tells the producer that the consumer is
 * waiting, so the producer starts once both are. A consumer that falls
 * behind by a whole ring loses frames and picks up at the newest one.
 * Exits 0 when both consumers got the last frame and every frame they read
 * was intact.
 *
 * Build: cc -std=c99 ring_buffer.c $(pkg-config --cflags --libs libbasalt) -pthread
 */
#define _POSIX_C_SOURCE 200809L
#include <basalt.h>

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

enum {
    kRingKey = 0x4d31,
    kRingBytes = 64 * 1024,
    kRingSlots = 16,
    kFrames = 200,
    kFrameGapUs = 500,
    kConsumers = 2
};

/* The producer's frame counter and the consumers' waits, under one lock. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
static unsigned g_published; /* frames pushed so far */
static int g_waiting;        /* consumers that found the ring empty */

struct consumer {
    int id;
    int frames;  /* frames read */
    int lost;    /* times it was lapped */
    int bad;     /* frames whose bytes were not what the producer wrote */
    int last;    /* number of the last frame read */
};

/* Frame n: its number, then its length's worth of the byte n. */
static unsigned frame_len(int n) { return 64 + (unsigned)(n % 7) * 100; }

static int frame_intact(const ringbuffer_unit *u, int *number) {
    uint32_t n, i;
    if (u->len < sizeof n)
        return 0;
    memcpy(&n, u->data, sizeof n);
    *number = (int)n;
    if (u->len != frame_len((int)n))
        return 0;
    for (i = sizeof n; i < u->len; i++)
        if (u->data[i] != (uint8_t)n)
            return 0;
    return 1;
}

static void sleep_us(long us) {
    struct timespec ts;
    ts.tv_sec = 0;
    ts.tv_nsec = us * 1000;
    nanosleep(&ts, NULL);
}

/* Push callback: producer's thread, ring lock held. */
static void on_push(void *arg) {
    (void)arg;
    pthread_mutex_lock(&g_lock);
    g_published++;
    pthread_cond_broadcast(&g_changed);
    pthread_mutex_unlock(&g_lock);
}

/* Latest callback: the consumer's thread, no ring lock held. */
static void on_no_frame(void *arg) {
    (void)arg;
    printf("latest callback: a consumer found no frame yet\n");
    pthread_mutex_lock(&g_lock);
    g_waiting++;
    pthread_cond_broadcast(&g_changed);
    pthread_mutex_unlock(&g_lock);
}

/* Waits until more than seen frames are published. Never called with a
 * ring operation in progress: the push callback takes this lock inside the
 * ring's lock, so the other order would deadlock. */
static void wait_beyond(unsigned seen) {
    pthread_mutex_lock(&g_lock);
    while (g_published <= seen)
        pthread_cond_wait(&g_changed, &g_lock);
    pthread_mutex_unlock(&g_lock);
}

static unsigned published(void) {
    unsigned n;
    pthread_mutex_lock(&g_lock);
    n = g_published;
    pthread_mutex_unlock(&g_lock);
    return n;
}

static void *consume(void *arg) {
    struct consumer *me = arg;
    ringbuffer_reader reader;
    ringbuffer_unit unit;
    int started = 0;
    if (ringbuffer_attach(kRingKey, &reader) != 0)
        return NULL;
    me->last = -1;
    while (me->last != kFrames - 1) {
        /* Read the counter first: a frame published after it wakes us. */
        unsigned seen = published();
        int r = started ? ringbuffer_get_next_unit(&reader, &unit)
                        : ringbuffer_get_latest_unit(&reader, &unit);
        if (r == RB_ERR_NO_UNIT && started) {
            me->lost++; /* lapped: pick up at the newest frame */
            r = ringbuffer_get_latest_unit(&reader, &unit);
        }
        if (r == RB_ERR_NO_UNIT || r == RB_ERR_NO_NEW_UNIT) {
            wait_beyond(seen);
            continue;
        }
        if (r != 0)
            break; /* RB_ERR_DESTROYED, or a fault */
        started = 1;
        me->frames++;
        if (!frame_intact(&unit, &me->last))
            me->bad++;
        ringbuffer_put_unit(&reader, &unit); /* soon: the producer laps us */
    }
    ringbuffer_detach(&reader);
    return NULL;
}

static void *produce(void *arg) {
    ringbuffer *rb = arg;
    int n;
    /* Start once both consumers have found the ring empty. */
    pthread_mutex_lock(&g_lock);
    while (g_waiting < kConsumers)
        pthread_cond_wait(&g_changed, &g_lock);
    pthread_mutex_unlock(&g_lock);
    for (n = 0; n < kFrames; n++) {
        ringbuffer_empty_buffer buf;
        uint32_t number = (uint32_t)n;
        if (ringbuffer_get_empty_buffer(rb, frame_len(n), &buf) != 0) {
            sleep_us(kFrameGapUs); /* every region held: try again */
            n--;
            continue;
        }
        memcpy(buf.data, &number, sizeof number);
        memset(buf.data + sizeof number, (uint8_t)n, frame_len(n) - sizeof number);
        ringbuffer_push_unit(rb, &buf);
        sleep_us(kFrameGapUs); /* a camera's frames come at a pace */
    }
    return NULL;
}

int main(void) {
    struct consumer consumers[kConsumers];
    pthread_t threads[kConsumers], producer;
    ringbuffer *rb = ringbuffer_create(kRingKey, kRingBytes, kRingSlots);
    int i, ok = 1;
    if (!rb || ringbuffer_register_push_cb(rb, on_push, NULL) != 0 ||
        ringbuffer_register_latest_cb(rb, on_no_frame, NULL) != 0) {
        fprintf(stderr, "ring_buffer: no ring\n");
        return 1;
    }
    printf("ring %#x: %d bytes, %d slots\n", kRingKey, kRingBytes, kRingSlots);
    for (i = 0; i < kConsumers; i++) {
        memset(&consumers[i], 0, sizeof consumers[i]);
        consumers[i].id = i + 1;
        pthread_create(&threads[i], NULL, consume, &consumers[i]);
    }
    pthread_create(&producer, NULL, produce, rb);
    pthread_join(producer, NULL);
    for (i = 0; i < kConsumers; i++) {
        struct consumer *c = &consumers[i];
        pthread_join(threads[i], NULL);
        printf("consumer %d: %d frames read, lapped %d times, %d damaged, last frame %d\n", c->id,
               c->frames, c->lost, c->bad, c->last);
        ok = ok && c->bad == 0 && c->last == kFrames - 1;
    }
    printf("producer: %u frames published\n", published());
    /* Nobody uses the callbacks any more; the sync form would also wait for
     * a consumer still inside one. */
    ringbuffer_unregister_push_cb(rb, on_push);
    ringbuffer_unregister_latest_cb_sync(rb, on_no_frame);
    ringbuffer_destroy(rb);
    return ok ? 0 : 1;
}
