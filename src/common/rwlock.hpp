// A readers-writer lock that lets a waiting writer in before new readers.
//
// std::shared_mutex (glibc's default rwlock) lets readers in as long as any
// reader holds the lock, so a steady stream of overlapping readers keeps a
// writer out for good: with many API clients listing devices and folders,
// the pollers' writes waited, and the pollers with them. Here a waiting
// writer blocks new readers, so it waits only for the readers already in.
// Not recursive: a thread must not take the read lock twice.
#pragma once

#include <pthread.h>

namespace tavro {

class RwLock {
public:
    RwLock();
    ~RwLock();
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

private:
    pthread_rwlock_t rw_;
};

}  // namespace tavro
