#include "common/workers.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <thread>

namespace tavro {

boost::asio::thread_pool& workerPool() {
    static boost::asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
    return pool;
}

boost::asio::thread_pool& directoryPool() {
    // Never destroyed: a call that waits on a directory must not hold up the exit.
    static auto* pool = new boost::asio::thread_pool(kDirectoryThreads);
    return *pool;
}

std::atomic<int>& directoryCalls() {
    static std::atomic<int> n{0};
    return n;
}

namespace {

std::atomic<unsigned> userThreads{0};

// Keeps the user-code threads waiting for work for the life of the process
// (held here so that it stays reachable: a leak checker sees no leak).
boost::asio::executor_work_guard<boost::asio::io_context::executor_type>* userCodeWork = nullptr;

void* runUserCode(void* arg) {
    // Below the rest of the server: when scripts keep every core busy, the
    // API, logins and the database write still get theirs.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
    static_cast<boost::asio::io_context*>(arg)->run();
    return nullptr;
}

}  // namespace

unsigned defaultUserCodeThreads() { return std::max(1u, std::thread::hardware_concurrency() / 2); }

void setUserCodeThreads(unsigned n) {
    unsigned none = 0;
    userThreads.compare_exchange_strong(none, std::max(1u, n));
}

unsigned userCodeThreads() {
    setUserCodeThreads(defaultUserCodeThreads());
    return userThreads.load();
}

boost::asio::io_context& userCodePool() {
    static boost::asio::io_context* ioc = [] {
        auto* c = new boost::asio::io_context(int(userCodeThreads()));
        // Runs for the life of the process.
        userCodeWork = new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(c->get_executor());
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, size_t(16) << 20);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        for (unsigned i = 0; i < userCodeThreads(); ++i) {
            pthread_t t;
            pthread_create(&t, &attr, runUserCode, c);
        }
        pthread_attr_destroy(&attr);
        return c;
    }();
    return *ioc;
}

}  // namespace tavro
