// An HttpClient that answers from a function and remembers the requests.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "monitor/httpclient.hpp"

namespace tavro::testing {

// Do records the request, then returns the supplied function's result without suspending; being a
// coroutine, it does neither until awaited.
class ScriptClient : public monitor::HttpClient {
public:
    explicit ScriptClient(std::function<monitor::HttpResult(const monitor::HttpRequest&)> fn) : fn_(std::move(fn)) {}
    boost::asio::awaitable<monitor::HttpResult> Do(monitor::HttpRequest req) override {
        {
            // Released before fn_ runs, so fn_ may call snapshot() without deadlock, but calls to
            // fn_ on several threads can overlap.
            std::lock_guard l(mu);
            requests.push_back(req);
        }
        co_return fn_(req);
    }
    // Copies under the lock, so the result stays valid while Do appends.
    std::vector<monitor::HttpRequest> snapshot() {
        std::lock_guard l(mu);
        return requests;
    }
    std::mutex mu;
    std::vector<monitor::HttpRequest> requests;

private:
    std::function<monitor::HttpResult(const monitor::HttpRequest&)> fn_;
};

}  // namespace tavro::testing
