// The database's readers-writer lock: a waiting writer keeps new readers out.
#include "common/rwlock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

using namespace std::chrono_literals;

TEST(RwLock, WaitingWriterGoesBeforeNewReaders) {
    tavro::RwLock rw;
    rw.lock_shared();  // a reader inside
    std::atomic<bool> written{false};
    std::thread writer([&] {
        std::unique_lock l(rw);
        written = true;
    });
    // Once the writer waits, a new reader may not join the one inside (with
    // readers first, it always could, and the writer could wait for good).
    bool refused = false;
    for (auto until = std::chrono::steady_clock::now() + 20s; !refused && std::chrono::steady_clock::now() < until;) {
        if (rw.try_lock_shared()) rw.unlock_shared();
        else refused = true;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(refused);
    EXPECT_FALSE(written);
    rw.unlock_shared();  // the last reader leaves: the writer goes
    writer.join();
    EXPECT_TRUE(written);
    std::shared_lock again(rw);  // and readers come back
    EXPECT_TRUE(again.owns_lock());
}
