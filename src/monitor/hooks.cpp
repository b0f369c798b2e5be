/*
 * Fans device reports out to sinks and turns them into database records and Prometheus gauges. The
 * list classes pass a call on to their members in order; the database sinks stamp a record with
 * the device ID of the call before saving it, and the metric sinks use that ID as a label. In the
 * database status sink holdsConfig and config work as a pair: the first says yes only when the
 * second would learn nothing new from the same configuration.
 */
#include "monitor/hooks.hpp"

#include <strings.h>

#include "common/json.hpp"
#include "common/log.hpp"
#include "monitor/mmetrics.hpp"

namespace tavro::monitor {

void StatusHookList::config(const std::string& id, const std::string& c) {
    for (auto& h : hooks_) h->config(id, c);
}
bool StatusHookList::holdsConfig(const std::string& id, const std::string& hash) {
    for (auto& h : hooks_) {
        // One member that lacks the configuration is enough for a no, since the list can only be
        // handed it as a whole; an empty list says yes.
        if (!h->holdsConfig(id, hash)) return false;
    }
    return true;
}
void StatusHookList::connections(const std::string& id, DeviceConnections c) {
    for (auto& h : hooks_) h->connections(id, c);
}
void StatusHookList::error(const std::string& id, const Error& e) {
    for (auto& h : hooks_) h->error(id, e);
}
void StatusHookList::status(const std::string& id, DeviceStatus s) {
    for (auto& h : hooks_) h->status(id, s);
}
void StatusHookList::version(const std::string& id, DeviceVersion v) {
    for (auto& h : hooks_) h->version(id, v);
}

void DBStatusHook::status(const std::string& id, DeviceStatus s) {
    // The record is this sink's own copy, so the ID set here does not show in what other members
    // of a list receive.
    s.Device = id;
    (void)db_->SetDeviceStatus(s);
}

void DBStatusHook::version(const std::string& id, DeviceVersion v) {
    v.Device = id;
    (void)db_->SetDeviceVersion(v);
}

void DBStatusHook::error(const std::string& id, const Error& e) {
    // An empty Error goes on as nullopt, not as an empty text, which keeps a healthy device apart
    // from an error without a message.
    if (e) (void)db_->SetDeviceError(id, e.message());
    else (void)db_->SetDeviceError(id, std::nullopt);
}

void DBStatusHook::config(const std::string& id, const std::string& c) {
    // The record is written only when it learns its label: a write moves
    // the device's UpdatedAt, which makes the configuration poller generate
    // and post the device's configuration again.
    auto d = db_->GetDevice(id);
    // When the device cannot be read only the label is skipped; the configuration is still stored
    // below. A label that is already set stays, whatever name the configuration now gives.
    if (d && d->Label.empty()) {
        d->Label = deviceName(c, id);
        if (!d->Label.empty()) (void)db_->SetDevice(*d);
    }
    (void)db_->SetDeviceConfig(id, "polled", c, false);
}

bool DBStatusHook::holdsConfig(const std::string& id, const std::string& hash) {
    auto polled = db_->GetDeviceConfig(id, "polled");
    if (!polled || polled->Hash != hash) return false;
    auto d = db_->GetDevice(id);
    // A matching hash is not enough: a yes lets the poller skip config, and a device without a
    // label would wait for its configuration to change before getting one. A device that its
    // configuration leaves unnamed thus keeps getting a no.
    return d && !d->Label.empty();
}

std::string deviceName(const std::string& configuration, const std::string& deviceID) {
    auto v = parseJSON(configuration);
    if (!v || !v->isObject()) return {};
    const Value* devs = v->find("devices");
    if (!devs) {
        // Member names match without regard to case.
        for (const auto& [k, val] : v->asObject()) {
            // The size test keeps out a name with an embedded NUL, which strcasecmp would take to
            // end early. If several spellings match, the last one visited wins.
            if (k.size() == 7 && strcasecmp(k.c_str(), "devices") == 0) devs = &val;
        }
    }
    if (!devs || !devs->isArray()) return {};
    for (const auto& d : devs->asArray()) {
        if (!d.isObject()) continue;
        std::string id, name;
        for (const auto& [k, val] : d.asObject()) {
            if (strcasecmp(k.c_str(), "deviceID") == 0 && val.isString()) id = val.asString();
            if (strcasecmp(k.c_str(), "name") == 0 && val.isString()) name = val.asString();
        }
        // The first entry with this ID ends the search even when it has no name; the empty result
        // tells DBStatusHook::config that there is no label to write.
        if (id == deviceID) return name;
    }
    return {};
}

void PrometheusStatusHook::status(const std::string& id, DeviceStatus s) {
    metrics::gaugeSet("tavro_syncthing_cpu_percent", {id}, s.CPUPercent);
    metrics::gaugeSet("tavro_syncthing_alloc_bytes", {id}, static_cast<double>(s.Alloc));
    metrics::gaugeSet("tavro_syncthing_goroutines", {id}, s.GoRoutines);
}

void PrometheusStatusHook::connections(const std::string& id, DeviceConnections c) {
    size_t configured = 0, connected = 0;
    // Without a connection map both counts stay 0 and are still set below, so the gauges do not
    // keep older figures. Three peers, two of them connected, give 3 and 2.
    if (c.Connections) {
        configured = c.Connections->size();
        for (const auto& [peer, conn] : *c.Connections) connected += conn.Connected ? 1 : 0;
    }
    metrics::gaugeSet("tavro_syncthing_configured_devices", {id}, static_cast<double>(configured));
    metrics::gaugeSet("tavro_syncthing_connected_devices", {id}, static_cast<double>(connected));
    metrics::gaugeSet("tavro_syncthing_in_bytes_total", {id}, static_cast<double>(c.Total.InBytesTotal));
    metrics::gaugeSet("tavro_syncthing_out_bytes_total", {id}, static_cast<double>(c.Total.OutBytesTotal));
}

void EventsHookList::events(const std::string& id, const std::vector<DeviceEvent>& evs) {
    for (auto& h : hooks_) h->events(id, evs);
}

std::vector<std::string> EventsHookList::wantEvents() {
    std::vector<std::string> out;
    for (auto& h : hooks_) {
        auto w = h->wantEvents();
        // DBEventsHook followed by PrometheusEventsHook gives FolderSummary, FolderErrors,
        // FolderSummary.
        out.insert(out.end(), w.begin(), w.end());
    }
    return out;
}

void DBEventsHook::events(const std::string& id, const std::vector<DeviceEvent>& evs) {
    for (const auto& e : evs) {
        if (e.Type == "FolderErrors") {
            DeviceFolderErrors fe;
            auto st = decodeDeviceFolderErrors(e.Data, fe);
            if (!st) {
                logf("Parsing folder errors: %v", st.error());
                // An event that does not decode is dropped alone; the rest of the batch is still
                // handled.
                continue;
            }
            fe.Device = id;
            auto s = db_->SetDeviceFolderErrors(fe);
            if (!s) logf("Saving folder errors: %v", s.error());
        } else if (e.Type == "FolderSummary") {
            std::string folder;
            DeviceFolderSummary sum;
            auto st = decodeFolderSummaryEvent(e.Data, folder, sum);
            if (!st) {
                logf("Parsing folder summary: %v", st.error());
                continue;
            }
            sum.Device = id;
            sum.Folder = folder;
            auto s = db_->SetDeviceFolderSummary(sum);
            if (!s) logf("Saving folder summary: %v", s.error());
        }
    }
}

void PrometheusEventsHook::events(const std::string& id, const std::vector<DeviceEvent>& evs) {
    for (const auto& e : evs) {
        // A list hands its whole batch to each member, whatever types that member asked for, so
        // other types are passed over here.
        if (e.Type != "FolderSummary") continue;
        std::string folder;
        DeviceFolderSummary sum;
        auto st = decodeFolderSummaryEvent(e.Data, folder, sum);
        if (!st) {
            logf("Parsing folder summary: %v", st.error());
            continue;
        }
        // Later summaries of the same folder in a batch overwrite earlier ones, leaving the gauges
        // at the last.
        metrics::gaugeSet("tavro_syncthing_folder_global_bytes", {id, folder}, static_cast<double>(sum.GlobalBytes));
        metrics::gaugeSet("tavro_syncthing_folder_global_files", {id, folder}, static_cast<double>(sum.GlobalFiles));
        metrics::gaugeSet("tavro_syncthing_folder_insync_bytes", {id, folder}, static_cast<double>(sum.InSyncBytes));
        metrics::gaugeSet("tavro_syncthing_folder_insync_files", {id, folder}, static_cast<double>(sum.InSyncFiles));
    }
}

}  // namespace tavro::monitor
