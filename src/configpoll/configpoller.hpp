// The configuration poller: one per device. At every check interval it
// decides whether the device's configuration must be generated again from the
// templates of its tags; if so it applies them in priority order to the last
// polled configuration, posts the result to the device, reads back what the
// device now has and stores both as the stages "generated" and "pushed".
// Outcomes go to the configuration hooks; the configStatusRegistry keeps the
// last one per device for the device summaries.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/service.hpp"
#include "common/time.hpp"
#include "monitor/controller.hpp"
#include "monitor/discovery.hpp"
#include "monitor/httpclient.hpp"
#include "common/signal.hpp"
#include "store/db.hpp"
#include "store/records.hpp"

namespace tavro::configpoll {

class ConfigHook {
public:
    virtual ~ConfigHook() = default;
    // A pass completed: `newConfig` is what the device has after the pass,
    // `prevConfig` the polled configuration the pass started from.
    virtual void changed(const std::string& deviceID, const std::string& newConfig, const std::string& prevConfig) = 0;
    // The outcome of a pass; an empty Error for success or nothing to do.
    virtual void error(const std::string& deviceID, const Error& err) = 0;
};

// Calls every member in list order, synchronously, without a lock.
class ConfigHookList : public ConfigHook {
public:
    ConfigHookList() = default;
    explicit ConfigHookList(std::vector<std::shared_ptr<ConfigHook>> hooks) : hooks_(std::move(hooks)) {}
    void add(std::shared_ptr<ConfigHook> h) { hooks_.push_back(std::move(h)); }
    void changed(const std::string& deviceID, const std::string& newConfig, const std::string& prevConfig) override;
    void error(const std::string& deviceID, const Error& err) override;

private:
    std::vector<std::shared_ptr<ConfigHook>> hooks_;
};

// The last configuration outcome per device; also the REST API's statuser.
class ConfigStatusRegistry : public ConfigHook {
public:
    void changed(const std::string&, const std::string&, const std::string&) override {}
    void error(const std::string& deviceID, const Error& err) override;
    // No error when the last pass succeeded, had nothing to do, or nothing
    // was ever reported; otherwise the last error.
    ::tavro::Status Status(std::string_view deviceID) const;

private:
    mutable std::mutex mut_;
    std::map<std::string, Error, std::less<>> errors_;
};

// Sorted by ascending Priority, each template ID once (first occurrence).
std::vector<Template> uniqueSortedTemplates(std::vector<Template> templates);
// The templates of all the tags, in tag order, through uniqueSortedTemplates;
// "get device templates: %w" on the first failing tag.
Result<std::vector<Template>> allDeviceTemplates(SafeDB& db, const std::vector<std::string>& tags);
// The latest UpdatedAt among the templates (the zero time for none).
Time latestTemplateUpdate(const std::vector<Template>& templates);

// The CPU part of a pass: parse the polled text, apply the
// templates in order, write the result as configuration JSON. `stage` names
// the failing step's log prefix when `err` is set.
struct Generated {
    std::string text;
    const char* stage = nullptr;
    Error err;
};
Generated generateConfig(const std::string& polledText, const std::vector<Template>& templates, SafeDB* db,
                         const std::string& deviceID);

class ConfigPoller : public Service, public std::enable_shared_from_this<ConfigPoller> {
public:
    ConfigPoller(std::string deviceID, std::shared_ptr<DB> db, std::shared_ptr<monitor::Resolver> resolver,
                 std::shared_ptr<monitor::HttpClient> client, bool dryRun, std::chrono::steady_clock::duration checkInterval,
                 std::shared_ptr<ConfigHook> hooks)
        : deviceID_(std::move(deviceID)), db_(std::move(db)), resolver_(std::move(resolver)), httpClient_(std::move(client)),
          dryRun_(dryRun), checkInterval_(checkInterval), hooks_(std::move(hooks)) {}
    boost::asio::awaitable<void> Serve() override;
    void Stop() override { stop_.fire(); }
    std::string String() const override;
    // One pass; runs on the caller's executor (evaluation on the worker pool).
    boost::asio::awaitable<void> pass();

private:
    boost::asio::awaitable<void> serve(std::shared_ptr<ConfigPoller> self);
    // Whether the generated stage is older than what it is made from (the
    // polled stage, updated at `polledAt`, the device, its tags and their
    // templates). False when the device has no templates or a read failed;
    // either is reported.
    bool due(const Time& polledAt);
    // The templates of the device's tags in the order they apply, or
    // nothing after reporting the failed read.
    std::optional<std::vector<Template>> templates();
    // Tells the hooks how the pass ended (an empty error: nothing wrong).
    void report(const Error& e) { hooks_->error(deviceID_, e); }
    void logErr(const char* what, const Error& e) const;
    std::string deviceID_;
    std::shared_ptr<DB> db_;
    std::shared_ptr<monitor::Resolver> resolver_;
    std::shared_ptr<monitor::HttpClient> httpClient_;
    bool dryRun_;
    std::chrono::steady_clock::duration checkInterval_;
    std::shared_ptr<ConfigHook> hooks_;
    tavro::Event stop_;
};

class ConfigPollerFactory : public monitor::ServiceFactory {
public:
    ConfigPollerFactory(std::shared_ptr<DB> db, std::shared_ptr<monitor::Resolver> resolver,
                        std::shared_ptr<monitor::HttpClient> client, bool dryRun,
                        std::chrono::steady_clock::duration checkInterval, std::shared_ptr<ConfigHook> hooks)
        : db(std::move(db)), resolver(std::move(resolver)), httpClient(std::move(client)), dryRun(dryRun),
          checkInterval(checkInterval), hooks(std::move(hooks)) {}
    // A new poller for the device, labelled "configPoller".
    std::shared_ptr<Service> NewService(const std::string& deviceID) override;
    std::shared_ptr<DB> db;
    std::shared_ptr<monitor::Resolver> resolver;
    std::shared_ptr<monitor::HttpClient> httpClient;
    bool dryRun;
    std::chrono::steady_clock::duration checkInterval;
    std::shared_ptr<ConfigHook> hooks;
};

}  // namespace tavro::configpoll
