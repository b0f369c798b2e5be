/*
 * Looks up a metric by its full name in a fixed table and applies the update or read to the
 * catalogue object found there. Each table entry is a pointer tagged with its metric kind, and the
 * public functions test for the kinds they support before using it. A name outside the table, or
 * one of a kind the function does not handle, makes an update do nothing and a read return 0. The
 * values themselves live in the catalogue objects.
 */
#include "monitor/mmetrics.hpp"

#include <map>
#include <string>
#include <variant>

#include "metrics/catalogue.hpp"

namespace tavro::monitor::metrics {

namespace m = tavro::metrics;

namespace {

using Target = std::variant<m::Counter*, m::CounterVec*, m::Gauge*, m::GaugeVec*, m::HistogramVec*>;

// Built once, on the first call, and constant afterwards, so lookups need no lock of their own.
// The keys are views of string literals, which last as long as the program. A metric without an
// entry here cannot be updated or read by name.
const std::map<std::string_view, Target>& table() {
    static const std::map<std::string_view, Target> t = {
        {"tavro_discovery_requests_total", &m::discoveryRequestsTotal},
        {"tavro_client_dials_total", &m::clientDialsTotal},
        {"tavro_client_bytes_out_total", &m::clientBytesOutTotal},
        {"tavro_client_bytes_in_total", &m::clientBytesInTotal},
        {"tavro_client_open_connections", &m::clientOpenConnections},
        {"tavro_worker_requests_total", &m::workerRequestsTotal},
        {"tavro_worker_request_duration_seconds", &m::workerRequestDurationSeconds},
        {"tavro_syncthing_cpu_percent", &m::syncthingCpuPercent},
        {"tavro_syncthing_alloc_bytes", &m::syncthingAllocBytes},
        {"tavro_syncthing_goroutines", &m::syncthingGoroutines},
        {"tavro_syncthing_configured_devices", &m::syncthingConfiguredDevices},
        {"tavro_syncthing_connected_devices", &m::syncthingConnectedDevices},
        {"tavro_syncthing_in_bytes_total", &m::syncthingInBytesTotal},
        {"tavro_syncthing_out_bytes_total", &m::syncthingOutBytesTotal},
        {"tavro_syncthing_folder_global_files", &m::syncthingFolderGlobalFiles},
        {"tavro_syncthing_folder_insync_files", &m::syncthingFolderInsyncFiles},
        {"tavro_syncthing_folder_global_bytes", &m::syncthingFolderGlobalBytes},
        {"tavro_syncthing_folder_insync_bytes", &m::syncthingFolderInsyncBytes},
    };
    return t;
}

// The result points into the static map, so it stays valid after the call; null means an unknown
// name.
const Target* find(std::string_view name) {
    auto it = table().find(name);
    return it == table().end() ? nullptr : &it->second;
}

}  // namespace

void counterAdd(std::string_view name, Labels labels, double v) {
    const Target* t = find(name);
    if (!t) return;
    // `get_if` gives a pointer to the stored pointer, hence the double dereference. A plain
    // counter ignores the labels; a vector uses them to pick the series.
    if (auto c = std::get_if<m::Counter*>(t)) (*c)->add(v);
    else if (auto cv = std::get_if<m::CounterVec*>(t)) (*cv)->with(labels).add(v);
}

void gaugeSet(std::string_view name, Labels labels, double v) {
    const Target* t = find(name);
    if (!t) return;
    if (auto g = std::get_if<m::Gauge*>(t)) (*g)->set(v);
    else if (auto gv = std::get_if<m::GaugeVec*>(t)) (*gv)->with(labels).set(v);
}

void gaugeAdd(std::string_view name, Labels labels, double v) {
    const Target* t = find(name);
    if (!t) return;
    if (auto g = std::get_if<m::Gauge*>(t)) (*g)->add(v);
    else if (auto gv = std::get_if<m::GaugeVec*>(t)) (*gv)->with(labels).add(v);
}

void observe(std::string_view name, Labels labels, double v) {
    const Target* t = find(name);
    if (!t) return;
    if (auto h = std::get_if<m::HistogramVec*>(t)) (*h)->with(labels).observe(v);
}

double value(std::string_view name, Labels labels) {
    const Target* t = find(name);
    if (!t) return 0;
    if (auto c = std::get_if<m::Counter*>(t)) return (*c)->value();
    if (auto cv = std::get_if<m::CounterVec*>(t)) return (*cv)->with(labels).value();
    if (auto g = std::get_if<m::Gauge*>(t)) return (*g)->value();
    if (auto gv = std::get_if<m::GaugeVec*>(t)) return (*gv)->with(labels).value();
    // A histogram reads as the sum of its observations: after 2 and 3 this gives 5, while `count`
    // gives 2.
    if (auto h = std::get_if<m::HistogramVec*>(t)) return (*h)->with(labels).sum();
    return 0;
}

uint64_t count(std::string_view name, Labels labels) {
    const Target* t = find(name);
    if (!t) return 0;
    if (auto h = std::get_if<m::HistogramVec*>(t)) return (*h)->with(labels).count();
    return 0;
}

}  // namespace tavro::monitor::metrics
