/*
 * Turns readings, event batches and configuration changes into JSON documents and hands them to
 * the shared client, under an index named for the local date of the call. A reading becomes one
 * document, an event batch one bulk body. Configuration changes go through the worker pool first,
 * so they may reach the client after later calls.
 */
#include "elastic/hooks.hpp"

#include <boost/asio/post.hpp>

#include "common/log.hpp"
#include "common/workers.hpp"
#include "elastic/documents.hpp"

namespace tavro::elastic {

void ElasticStatusHook::status(const std::string&, DeviceStatus s) {
    client_->index(idx("status", localNow()), "status", statusDocument(s));
}

void ElasticStatusHook::version(const std::string& deviceID, DeviceVersion v) {
    client_->index(idx("versions", localNow()), "version", versionDocument(deviceID, std::move(v)));
}

void ElasticStatusHook::connections(const std::string&, DeviceConnections c) {
    // One clock reading serves both the index name and "at", so that around midnight the two
    // cannot name different days.
    Time now = localNow();
    client_->index(idx("connections", now), "connections", connectionsDocument(c, now));
}

std::vector<std::string> ElasticEventsHook::wantEvents() {
    return {"Starting",           "StartupComplete",       "DeviceDiscovered",   "DeviceConnected",
            "DeviceDisconnected", "DeviceRejected",        "DevicePaused",       "DeviceResumed",
            "LocalChangeDetected", "RemoteChangeDetected", "LocalIndexUpdated",  "RemoteIndexUpdated",
            "ItemStarted",        "ItemFinished",          "StateChanged",       "FolderRejected",
            "ConfigSaved",        "DownloadProgress",      "RemoteDownloadProgress", "FolderSummary",
            "FolderCompletion",   "FolderErrors",          "FolderScanProgress", "FolderPaused",
            "FolderResumed",      "FolderWatchStateChanged", "ListenAddressesChanged", "LoginAttempt"};
}

std::string bulkBody(const std::string& deviceID, const std::vector<monitor::DeviceEvent>& events) {
    std::string body;
    for (const auto& ev : events) {
        // The batch is const, so each event is copied. `Device` must be set before the document is
        // made: the ID is a hash of its text, so equal events of two devices stay apart, while a
        // repeated one replaces itself within the day's index.
        monitor::DeviceEvent e = ev;
        e.Device = deviceID;
        std::string doc = eventDocument(enrich(std::move(e)));
        body.append(R"({"index":{"_id":")").append(eventID(doc)).append("\"}}\n");
        body.append(doc).append("\n");
    }
    return body;
}

void ElasticEventsHook::events(const std::string& deviceID, const std::vector<monitor::DeviceEvent>& events) {
    if (events.empty()) return;
    client_->bulk(idx("events", localNow()), "event", bulkBody(deviceID, events));
}

void ElasticConfigHook::changed(const std::string& deviceID, const std::string& newConfig, const std::string& prevConfig) {
    // The diff of a large configuration takes a while: it is made on the
    // worker pool, not on the configuration poller's thread.
    Time now = localNow();
    // Everything is captured by value because the job may run after the caller's strings are gone;
    // `now` keeps the time of the change, however long the job waits.
    boost::asio::post(workerPool(), [client = client_, deviceID, newConfig, prevConfig, now] {
        std::string diff = configDiff(deviceID, newConfig, prevConfig);
        auto doc = configChangeDocument(deviceID, diff, newConfig, prevConfig, now);
        if (!doc) {
            logf("ElasticSearch: %v", doc.error());
            return;
        }
        client->index(idx("configs", now), "configChange", std::move(*doc));
    });
}

}  // namespace tavro::elastic
