// A supervisor runs services as coroutines on the shared io_context and
// restarts the ones whose Serve returns or throws, after a back-off. It is a
// Service itself, so supervisors nest.
//
// Failures are counted with exponential decay: at every failure the count is
// halved once per `failureDecay` elapsed since the previous failure and then
// grows by one. When it exceeds `failureThreshold` the supervisor enters a
// back-off of `failureBackoff` stretched by a random factor in
// [1, `backoffJitter`); failed services wait until the back-off ends and are
// then restarted. Below the threshold a failed service restarts at once.
//
// Stopping a service (remove, or Stop of the supervisor) calls its Stop and
// waits up to `timeout` for its Serve to return; a service that overruns is
// reported in the log and abandoned.
//
// Thread safety: add, remove and Stop may be called from any thread, before
// or while Serve runs. A stopped supervisor stays stopped: a later Serve
// returns at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/service.hpp"

namespace tavro {

struct SupervisorSettings {
    std::string name;
    // Receives every message of the supervisor, one line each.
    std::function<void(std::string_view)> log;
    double failureThreshold = 0.5;
    std::chrono::steady_clock::duration failureDecay = std::chrono::seconds(30);
    std::chrono::steady_clock::duration failureBackoff = std::chrono::seconds(15);
    // The back-off is multiplied by a random factor in [1, backoffJitter).
    double backoffJitter = 1.5;
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(10);
};

// The server's settings: name "main", messages to the process log, threshold
// 0.5, decay 30 s, back-off 15 s x [1, 1.5), stop time-out 10 s.
SupervisorSettings serviceSpec(std::string name = "main");

struct ServiceToken {
    uint64_t id = 0;
    friend bool operator==(const ServiceToken&, const ServiceToken&) = default;
};

class Supervisor : public Service {
public:
    explicit Supervisor(SupervisorSettings settings);
    ~Supervisor() override;
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Adds a service; while Serve runs it starts at once, otherwise when
    // Serve starts. Services start in the order they were added.
    ServiceToken add(std::shared_ptr<Service> service);
    // Stops and forgets the service. Unknown tokens are ignored. Does not
    // wait: an overrun of the stop time-out is logged later.
    void remove(ServiceToken token);
    // Like remove, then waits for the service's Serve to return, at most the
    // stop time-out. True when it returned (or never ran).
    boost::asio::awaitable<bool> stop(ServiceToken token);

    // Runs the services until Stop; then stops every service (waiting up to
    // the time-out) and returns.
    boost::asio::awaitable<void> Serve() override;
    void Stop() override;
    std::string String() const override;

    const SupervisorSettings& settings() const;

private:
    struct State;
    std::shared_ptr<State> s_;
};

// Wraps a service with a label; Serve and Stop forward to the wrapped service.
class LabeledService : public Service {
public:
    LabeledService(std::string label, std::shared_ptr<Service> service)
        : label_(std::move(label)), service_(std::move(service)) {}

    boost::asio::awaitable<void> Serve() override;
    void Stop() override { service_->Stop(); }
    // The wrapped service's name, or the label when it has none.
    std::string String() const override;

    const std::string& label() const { return label_; }
    // The labels it runs under on the diagnostics pages.
    static std::map<std::string, std::string> taskLabels(const std::string& label);
    // The same, one copy per label for all the services under it.
    static std::shared_ptr<const std::map<std::string, std::string>> sharedTaskLabels(const std::string& label);
    const std::shared_ptr<Service>& service() const { return service_; }

private:
    std::string label_;
    std::shared_ptr<Service> service_;
};

inline std::shared_ptr<Service> labeledService(std::string label, std::shared_ptr<Service> service) {
    return std::make_shared<LabeledService>(std::move(label), std::move(service));
}

}  // namespace tavro
