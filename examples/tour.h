// The demo is a tour: each subsystem adds one tour_<name>.cpp that registers
// a step with TOUR(order, "title", fn). fn prints what it does and returns 0
// on success. The demo runs every step in order inside a private network
// namespace, with one event loop thread shared by all steps.
#pragma once

#include <stdio.h>

namespace tour {

struct Step {
    int order;
    const char *title;
    int (*run)();
    const Step *next;
};

void add(Step *step);
// Starts the process's event loop thread once (inet_init + inet_start_loop).
void start_loop();
// Sleeps while the loop works; prints nothing.
void pause_ms(int ms);
// True when the demo runs inside its own network namespace.
bool isolated();

}  // namespace tour

#define TOUR_CAT2(a, b) a##b
#define TOUR_CAT(a, b) TOUR_CAT2(a, b)
#define TOUR(order, title, fn)                                                  \
    static tour::Step TOUR_CAT(tour_step_, __LINE__) = {order, title, fn, nullptr}; \
    __attribute__((constructor)) static void TOUR_CAT(tour_reg_, __LINE__)() {  \
        tour::add(&TOUR_CAT(tour_step_, __LINE__));                              \
    }
