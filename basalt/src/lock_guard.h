// Scoped pthread mutex guard shared by the library's sources.
#pragma once

#include <pthread.h>

namespace basalt {

class ScopedLock {
public:
    explicit ScopedLock(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~ScopedLock() { pthread_mutex_unlock(m_); }
    ScopedLock(const ScopedLock &) = delete;
    ScopedLock &operator=(const ScopedLock &) = delete;

private:
    pthread_mutex_t *m_;
};

}  // namespace basalt
