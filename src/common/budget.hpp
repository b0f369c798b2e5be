// Bounds on one run of user code (a template rendering or a script) on the
// calling thread: the memory it holds, the CPU time it uses and a request
// from outside to stop.
//
// While a Budget is in force every allocation the thread makes is counted
// (the program's operator new and the big-integer library's allocator report
// to it), so nothing a run builds escapes the count. A watchdog thread looks
// at the CPU clock of every run and at its cancel requests every few
// milliseconds and raises the run's stop flag. Interpreters and walks call
// poll() often (every statement, every element of a long loop): two loads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro {

struct BudgetLimits {
    int64_t maxBytes = INT64_MAX;                                       // live bytes the run may hold
    std::chrono::nanoseconds maxCPU = std::chrono::nanoseconds::max();  // CPU time of the run's thread
};

class Budget {
public:
    // Installs the budget on the calling thread until it is destroyed (the
    // previous one, if any, is back in force then). The cancel requests in
    // force on the thread (CancelScope) apply to it.
    explicit Budget(BudgetLimits limits);
    ~Budget();
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // The budget in force on the calling thread, or null.
    static Budget* current();

    // Why the run must stop ("memory limit of 256 MiB exceeded", "CPU time
    // limit of 10s exceeded", the reason of a cancel request), or empty text.
    std::string_view poll() {
        if (live_ > limits_.maxBytes || stop_.load(std::memory_order_relaxed)) return check();
        return {};
    }
    std::string_view check();
    // False when `bytes` more would pass the memory limit (asked before a
    // large allocation whose size is known in advance).
    bool fits(int64_t bytes) const { return bytes <= limits_.maxBytes - live_; }

    int64_t live() const { return live_; }
    int64_t peak() const { return peak_; }
    const BudgetLimits& limits() const { return limits_; }

    // Allocation accounting (called by the allocators).
    void add(int64_t n) {
        live_ += n;
        if (live_ > peak_) peak_ = live_;
    }
    void sub(int64_t n) { live_ -= n; }

private:
    friend class Watchdog;
    BudgetLimits limits_;
    Budget* prev_;
    int64_t live_ = 0;
    int64_t peak_ = 0;
    std::string memReason_;
    // Set by the watchdog; stopReason_ is written before stop_ is raised.
    std::atomic<bool> stop_{false};
    std::string stopReason_;
    clockid_t cpuClock_;
    int64_t startCPU_ = 0;
    std::vector<std::pair<std::function<bool()>, std::string>> cancels_;
};

namespace detail {
extern thread_local Budget* currentBudget;
}  // namespace detail
inline Budget* Budget::current() { return detail::currentBudget; }

// A request to stop the runs started on the calling thread while it is in
// force (for example: the client that asked for them has gone away). `stop`
// is called from the watchdog thread.
class CancelScope {
public:
    // `why` is the reason a stopped run gives.
    explicit CancelScope(std::function<bool()> stop, std::string why = "stopped on request");
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;
    // Whether any request in force on the calling thread says stop.
    static bool cancelled();

private:
    friend class Budget;
    std::function<bool()> stop_;
    std::string why_;
    CancelScope* prev_;
};

// The current budget's poll(), or empty text without a budget.
inline std::string_view budgetPoll() {
    Budget* b = Budget::current();
    return b ? b->poll() : std::string_view();
}
// The current budget's fits(), or true without a budget.
inline bool budgetFits(int64_t bytes) {
    Budget* b = Budget::current();
    return !b || b->fits(bytes);
}

// Gives free heap memory back to the system after a run that held much of
// it (`peakBytes` over a few MiB).
void releaseRunMemory(int64_t peakBytes);

// "256 MiB", "1.5 GiB", "512 KiB", "100 bytes".
std::string byteSize(int64_t n);

}  // namespace tavro
