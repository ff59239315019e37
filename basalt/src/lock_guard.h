// Scoped pthread mutex guard shared by the library's sources.
#pragma once

#include <pthread.h>

#include "basalt_log.h"

namespace basalt {

// Holds the thread's log lines for as long as the mutex is held, so that no
// handler runs inside it (see log.cpp).
class ScopedLock {
public:
    explicit ScopedLock(pthread_mutex_t *m) : m_(m) {
        log_hold();
        pthread_mutex_lock(m_);
    }
    ~ScopedLock() {
        pthread_mutex_unlock(m_);
        log_release();
    }
    ScopedLock(const ScopedLock &) = delete;
    ScopedLock &operator=(const ScopedLock &) = delete;

private:
    pthread_mutex_t *m_;
};

}  // namespace basalt
