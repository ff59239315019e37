/* Compiled as strict C99: the public header must not need C++ or GNU C. */
#include "basalt.h"

static void tick(void *arg) { (void)arg; }

int main(void) {
    list_head h;
    INIT_LIST_HEAD(&h);
    if (!list_empty(&h))
        return 1;
    /* Before inet_init every loop operation fails cleanly. */
    return inet_add_timer(tick, 0, 1, INET_TIMER_ONESHOT) == -1 ? 0 : 1;
}
