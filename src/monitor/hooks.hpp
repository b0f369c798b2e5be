// The sinks of the status and event pollers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "monitor/devicejson.hpp"
#include "store/db.hpp"
#include "store/records.hpp"

namespace tavro::monitor {

class StatusHook {
public:
    virtual ~StatusHook() = default;
    virtual void config(const std::string& deviceID, const std::string& configuration) = 0;
    // Whether the sink holds, from an earlier config call, the configuration
    // whose hash (configurationHash) is given, so that the poller need not
    // decode and hand it again when the device's answer has not changed. A
    // sink that keeps no configuration says yes; the default is no.
    virtual bool holdsConfig(const std::string& deviceID, const std::string& hash) {
        (void)deviceID;
        (void)hash;
        return false;
    }
    virtual void connections(const std::string& deviceID, DeviceConnections c) = 0;
    // An empty Error: the device is healthy again.
    virtual void error(const std::string& deviceID, const Error& e) = 0;
    virtual void status(const std::string& deviceID, DeviceStatus s) = 0;
    virtual void version(const std::string& deviceID, DeviceVersion v) = 0;
};

// Calls every member in list order, each with its own copy of the record.
class StatusHookList : public StatusHook {
public:
    StatusHookList() = default;
    explicit StatusHookList(std::vector<std::shared_ptr<StatusHook>> hooks) : hooks_(std::move(hooks)) {}
    void add(std::shared_ptr<StatusHook> h) { hooks_.push_back(std::move(h)); }
    void config(const std::string& id, const std::string& c) override;
    bool holdsConfig(const std::string& id, const std::string& hash) override;
    void connections(const std::string& id, DeviceConnections c) override;
    void error(const std::string& id, const Error& e) override;
    void status(const std::string& id, DeviceStatus s) override;
    void version(const std::string& id, DeviceVersion v) override;

private:
    std::vector<std::shared_ptr<StatusHook>> hooks_;
};

class DBStatusHook : public StatusHook {
public:
    explicit DBStatusHook(std::shared_ptr<DB> db) : db_(std::move(db)) {}
    void config(const std::string& id, const std::string& c) override;
    // The polled stage holds it and the device has its label (config
    // would otherwise learn the label from it).
    bool holdsConfig(const std::string& id, const std::string& hash) override;
    void connections(const std::string&, DeviceConnections) override {}
    void error(const std::string& id, const Error& e) override;
    void status(const std::string& id, DeviceStatus s) override;
    void version(const std::string& id, DeviceVersion v) override;

private:
    std::shared_ptr<DB> db_;
};

class PrometheusStatusHook : public StatusHook {
public:
    void config(const std::string&, const std::string&) override {}
    bool holdsConfig(const std::string&, const std::string&) override { return true; }
    void connections(const std::string& id, DeviceConnections c) override;
    void error(const std::string&, const Error&) override {}
    void status(const std::string& id, DeviceStatus s) override;
    void version(const std::string&, DeviceVersion) override {}
};

// The name that the configuration gives the device itself ("" when none).
std::string deviceName(const std::string& configuration, const std::string& deviceID);

class EventsHook {
public:
    virtual ~EventsHook() = default;
    virtual void events(const std::string& deviceID, const std::vector<DeviceEvent>& events) = 0;
    virtual std::vector<std::string> wantEvents() = 0;
};

class EventsHookList : public EventsHook {
public:
    EventsHookList() = default;
    explicit EventsHookList(std::vector<std::shared_ptr<EventsHook>> hooks) : hooks_(std::move(hooks)) {}
    void add(std::shared_ptr<EventsHook> h) { hooks_.push_back(std::move(h)); }
    void events(const std::string& id, const std::vector<DeviceEvent>& evs) override;
    // Every member's wanted types, in member order (not de-duplicated).
    std::vector<std::string> wantEvents() override;

private:
    std::vector<std::shared_ptr<EventsHook>> hooks_;
};

class DBEventsHook : public EventsHook {
public:
    explicit DBEventsHook(std::shared_ptr<DB> db) : db_(std::move(db)) {}
    void events(const std::string& id, const std::vector<DeviceEvent>& evs) override;
    std::vector<std::string> wantEvents() override { return {"FolderSummary", "FolderErrors"}; }

private:
    std::shared_ptr<DB> db_;
};

class PrometheusEventsHook : public EventsHook {
public:
    void events(const std::string& id, const std::vector<DeviceEvent>& evs) override;
    std::vector<std::string> wantEvents() override { return {"FolderSummary"}; }
};

}  // namespace tavro::monitor
