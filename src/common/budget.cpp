/*
 * Enforces memory and CPU limits and cancel requests on a thread. Constructing a Budget makes it
 * the thread's current one, and the replaced operator new and delete count into it. One watchdog
 * thread scans the registered budgets and raises a stop flag with a reason, which the running
 * thread learns of by polling. Budgets and cancel scopes each form a per-thread stack, so they
 * must be destroyed in reverse order on the thread that made them.
 */
#include "common/budget.hpp"

#include <malloc.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "common/duration.hpp"
#include "common/format.hpp"

// jemalloc's control call, present when the program is linked with it.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen) __attribute__((weak));

namespace tavro {

namespace detail {
thread_local Budget* currentBudget = nullptr;
}  // namespace detail

namespace {

thread_local CancelScope* currentCancel = nullptr;

int64_t clockNanos(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

// Watches the CPU clock and the cancel requests of every budget in force.
class Watchdog {
public:
    static Watchdog& get() {
        static Watchdog* w = new Watchdog();  // runs for the life of the process
        return *w;
    }
    void add(Budget* b) {
        std::lock_guard lk(mu_);
        budgets_.push_back(b);
        cv_.notify_one();
    }
    // Waits for a scan in progress, so once it returns the watchdog no longer touches the budget
    // and it can be destroyed.
    void remove(Budget* b) {
        std::lock_guard lk(mu_);
        std::erase(budgets_, b);
    }

private:
    Watchdog() {
        std::thread([this] { run(); }).detach();
    }
    void run() {
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [this] { return !budgets_.empty(); });
            // The lock is held while cancel functions run, so such a function must not create or
            // destroy a Budget: that would wait for this same lock.
            for (Budget* b : budgets_) {
                if (b->stop_.load(std::memory_order_relaxed)) continue;
                std::string why;
                // CPU time counts from the start of the budget: with the clock at 3 s then and a
                // limit of 10 s, the run is stopped once it passes 13 s.
                if (b->limits_.maxCPU != std::chrono::nanoseconds::max() &&
                    clockNanos(b->cpuClock_) - b->startCPU_ > b->limits_.maxCPU.count()) {
                    why = "CPU time limit of " + formatDuration(b->limits_.maxCPU) + " exceeded";
                } else {
                    for (auto& [stop, reason] : b->cancels_)
                        if (why.empty() && stop && stop()) why = reason;
                }
                if (why.empty()) continue;
                // Written once, before the release store that check() pairs with. Stopped budgets
                // are skipped above, so the text stays unchanged while check() hands out views of
                // it.
                b->stopReason_ = std::move(why);
                b->stop_.store(true, std::memory_order_release);
            }
            cv_.wait_for(lk, std::chrono::milliseconds(5));
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Budget*> budgets_;
};

Budget::Budget(BudgetLimits limits) : limits_(limits), prev_(detail::currentBudget) {
    if (pthread_getcpuclockid(pthread_self(), &cpuClock_) != 0) cpuClock_ = CLOCK_THREAD_CPUTIME_ID;
    startCPU_ = clockNanos(cpuClock_);
    // Copied innermost first, so the nearest scope's reason wins. A scope opened later does not
    // affect this budget.
    for (CancelScope* c = currentCancel; c; c = c->prev_) cancels_.emplace_back(c->stop_, c->why_);
    detail::currentBudget = this;
    Watchdog::get().add(this);
}

Budget::~Budget() {
    Watchdog::get().remove(this);
    detail::currentBudget = prev_;
}

std::string_view Budget::check() {
    if (!memReason_.empty()) return memReason_;
    if (live_ > limits_.maxBytes) {
        memReason_ = "memory limit of " + byteSize(limits_.maxBytes) + " exceeded";
        return memReason_;
    }
    if (stop_.load(std::memory_order_acquire)) return stopReason_;
    return {};
}

CancelScope::CancelScope(std::function<bool()> stop, std::string why)
    : stop_(std::move(stop)), why_(std::move(why)), prev_(currentCancel) {
    currentCancel = this;
}

CancelScope::~CancelScope() { currentCancel = prev_; }

bool CancelScope::cancelled() {
    for (CancelScope* c = currentCancel; c; c = c->prev_)
        if (c->stop_ && c->stop_()) return true;
    return false;
}

void releaseRunMemory(int64_t peakBytes) {
    if (peakBytes <= (int64_t(8) << 20)) return;
    malloc_trim(0);
    // A program linked with jemalloc: its free pages would go back to the
    // system only after its decay time; give them back now, in every arena
    // (4096 is jemalloc's "all arenas").
    if (mallctl) mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

std::string byteSize(int64_t n) {
    auto unit = [&](int64_t size, const char* name) {
        // Whole multiples print without decimals: 256 * 2^20 gives "256 MiB", while 1536 * 2^20
        // gives "1.5 GiB".
        if (n % size == 0) return strprintf("%d %s", n / size, name);
        return strprintf("%.1f %s", double(n) / double(size), name);
    };
    if (n >= int64_t(1) << 30) return unit(int64_t(1) << 30, "GiB");
    if (n >= int64_t(1) << 20) return unit(int64_t(1) << 20, "MiB");
    if (n >= int64_t(1) << 10) return unit(int64_t(1) << 10, "KiB");
    return strprintf("%d bytes", n);
}

}  // namespace tavro

// Every allocation of a thread with a budget counts against it (the
// big-integer library reports to the budget from the interpreter).
void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    // The block's usable size is counted, not `n`, because delete can ask for the same number
    // again and subtract exactly what was added.
    if (tavro::Budget* b = tavro::detail::currentBudget) b->add(int64_t(malloc_usable_size(p)));
    return p;
}

void operator delete(void* p) noexcept {
    if (!p) return;
    // Read before the block is freed. A block allocated before the budget began is subtracted too,
    // so live_ can go below zero.
    if (tavro::Budget* b = tavro::detail::currentBudget) b->sub(int64_t(malloc_usable_size(p)));
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
