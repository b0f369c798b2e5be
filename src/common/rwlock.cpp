/*
 * Wraps a pthread read-write lock in the method names of the standard shared mutexes, so
 * std::unique_lock and std::shared_lock can hold it. The blocking calls throw std::system_error on
 * failure, while the try calls report every failure, contention included, as false.
 */
#include "common/rwlock.hpp"

#include <system_error>

namespace tavro {

RwLock::RwLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // glibc gives writers preference only with the nonrecursive kind; under
    // PTHREAD_RWLOCK_PREFER_WRITER_NP readers still pass a waiting writer.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    int r = pthread_rwlock_init(&rw_, &attr);
    pthread_rwlockattr_destroy(&attr);
    if (r != 0) throw std::system_error(r, std::generic_category(), "pthread_rwlock_init");
}

RwLock::~RwLock() { pthread_rwlock_destroy(&rw_); }

void RwLock::lock() {
    if (int r = pthread_rwlock_wrlock(&rw_); r != 0) throw std::system_error(r, std::generic_category(), "rwlock");
}
bool RwLock::try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
void RwLock::unlock() { pthread_rwlock_unlock(&rw_); }

void RwLock::lock_shared() {
    if (int r = pthread_rwlock_rdlock(&rw_); r != 0) throw std::system_error(r, std::generic_category(), "rwlock");
}
bool RwLock::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
void RwLock::unlock_shared() { pthread_rwlock_unlock(&rw_); }

}  // namespace tavro
