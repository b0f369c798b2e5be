// The export sinks: status, version and connections readings, device events
// and configuration changes, written to daily indices through one shared
// client. They hand their requests to the client and return at once; a
// failure is logged by the client and never reaches the poller.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "configpoll/configpoller.hpp"
#include "elastic/client.hpp"
#include "monitor/hooks.hpp"

namespace tavro::elastic {

class ElasticStatusHook : public monitor::StatusHook {
public:
    explicit ElasticStatusHook(std::shared_ptr<Client> client) : client_(std::move(client)) {}
    void config(const std::string&, const std::string&) override {}
    bool holdsConfig(const std::string&, const std::string&) override { return true; }
    void connections(const std::string& deviceID, DeviceConnections c) override;
    void error(const std::string&, const Error&) override {}
    void status(const std::string& deviceID, DeviceStatus s) override;
    void version(const std::string& deviceID, DeviceVersion v) override;

private:
    std::shared_ptr<Client> client_;
};

class ElasticEventsHook : public monitor::EventsHook {
public:
    explicit ElasticEventsHook(std::shared_ptr<Client> client) : client_(std::move(client)) {}
    void events(const std::string& deviceID, const std::vector<monitor::DeviceEvent>& events) override;
    std::vector<std::string> wantEvents() override;

private:
    std::shared_ptr<Client> client_;
};

class ElasticConfigHook : public configpoll::ConfigHook {
public:
    explicit ElasticConfigHook(std::shared_ptr<Client> client) : client_(std::move(client)) {}
    void changed(const std::string& deviceID, const std::string& newConfig, const std::string& prevConfig) override;
    void error(const std::string&, const Error&) override {}

private:
    std::shared_ptr<Client> client_;
};

// The events request body of one batch: for each event an "index" action
// with the event's ID, then the event document.
std::string bulkBody(const std::string& deviceID, const std::vector<monitor::DeviceEvent>& events);

}  // namespace tavro::elastic
