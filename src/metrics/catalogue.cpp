/*
 * Defines the program's metrics as global objects and enters them in one default registry. Other
 * code updates the objects directly, while the registry refers to the same objects through their
 * Collector base. Order matters: objects in one source file are initialized from top to bottom, so
 * the buckets come before the histograms that use them, and the registration at the end runs after
 * the metrics exist.
 */
#include "metrics/catalogue.hpp"

namespace tavro::metrics {
namespace {
// Fills in the shared first field, so a definition below gives only its subsystem, name and help
// text.
Opts o(const char* subsystem, const char* name, const char* help) { return Opts{"tavro", subsystem, name, help}; }
}  // namespace

// Upper bounds in seconds, ascending, for the latency histograms below. They double from 1 ms to
// 512 ms and then continue with 1, 2 and 4 s, so the resolution is finest for fast requests.
const std::vector<double> latencyBuckets = {0.001, 0.002, 0.004, 0.008, 0.016, 0.032, 0.064,
                                            0.128, 0.256, 0.512, 1,     2,     4};

// The names in braces are the labels. Code that updates a metric has to supply values that fit
// them, so changing a label here means changing its users as well.
CounterVec apiRequestsTotal(o("api", "requests_total", "Number of API requests."), {"service", "method", "code"});
Counter apiNewSessionsTotal(o("api", "new_sessions_total", "Number of API sessions created."));
Counter apiSessionAuthsFailedTotal(
    o("api", "session_auths_failed_total", "Number of API sessions failed to create (authentication failure)."));
// Carries the same labels as the request counter above, so counts and latencies can be matched by
// service, method and code.
HistogramVec apiRequestDurationSeconds(o("api", "request_duration_seconds", "A histogram of latencies for requests."),
                                       {"service", "method", "code"}, latencyBuckets);

Gauge configCheckIntervalSeconds(o("config", "check_interval_seconds", "Configured check interval."));
Gauge configConcurrency(o("config", "concurrency", "Configured concurrency."));
// On/off settings are gauges too, as a gauge can hold any number and go down again.
Gauge configConfiguratorEnabled(o("config", "configurator_enabled", "Configured configurator enableness."));
Gauge configV4discoEnabled(o("config", "v4disco_enabled", "Configured v4 discovery enabledness."));
Gauge configV6discoEnabled(o("config", "v6disco_enabled", "Configured v6 discovery enabledness."));

CounterVec dbOperationsTotal(o("db", "operations_total", "Number of database operations."), {"op"});
HistogramVec dbOperationsDurationSeconds(
    o("db", "operations_duration_seconds", "A histogram of latencies for database operations."), {"op"},
    latencyBuckets);

CounterVec discoveryRequestsTotal(o("discovery", "requests_total", "Number of discovery requests."), {"result"});

// Successful and failed dials share one counter, told apart by the result label.
CounterVec clientDialsTotal(o("client", "dials_total", "Number of HTTP client dials."), {"result"});
Counter clientBytesOutTotal(o("client", "bytes_out_total", "Number of HTTP client bytes sent."));
Counter clientBytesInTotal(o("client", "bytes_in_total", "Number of HTTP client bytes received."));
// A gauge and not a counter, because the number of open connections also falls.
Gauge clientOpenConnections(o("client", "open_connections", "Number of open HTTP client connections."));

Gauge workerInstances(o("worker", "instances", "Number of HTTP worker instances."));
CounterVec workerRequestsTotal(o("worker", "requests_total", "Number of HTTP worker requests."), {"method", "code"});
HistogramVec workerRequestDurationSeconds(
    o("worker", "request_duration_seconds", "A histogram of latencies for worker requests."), {"method", "code"},
    latencyBuckets);

Gauge pollerNumDevices(o("poller", "num_devices", "Number of devices in the poller."));
Counter pollerDevicesAddedTotal(o("poller", "devices_added_total", "Number of devices added to the poller."));
Counter pollerStartsTotal(o("poller", "starts_total", "Number of times the poller started."));

// The metrics of this group carry a device label, so each device adds a time series of its own to
// each of them.
GaugeVec syncthingCpuPercent(o("syncthing", "cpu_percent", "CPU usage in percent."), {"device"});
GaugeVec syncthingAllocBytes(o("syncthing", "alloc_bytes", "Allocated bytes."), {"device"});
GaugeVec syncthingGoroutines(o("syncthing", "goroutines", "Number of goroutines."), {"device"});
GaugeVec syncthingConfiguredDevices(o("syncthing", "configured_devices", "Number of configured devices."), {"device"});
GaugeVec syncthingConnectedDevices(o("syncthing", "connected_devices", "Number of connected devices."), {"device"});
// Gauges despite the "_total" in the name, which by Prometheus custom marks a counter. Code that
// sets them can store a reported total directly instead of adding up differences.
GaugeVec syncthingInBytesTotal(o("syncthing", "in_bytes_total", "Total bytes in."), {"device"});
GaugeVec syncthingOutBytesTotal(o("syncthing", "out_bytes_total", "Total bytes out."), {"device"});
// Labelled by folder as well as device, so the number of series grows with the device and folder
// pairs.
GaugeVec syncthingFolderGlobalFiles(o("syncthing", "folder_global_files", "Total files in folder."), {"device", "folder"});
GaugeVec syncthingFolderInsyncFiles(o("syncthing", "folder_insync_files", "Total files in sync."), {"device", "folder"});
GaugeVec syncthingFolderGlobalBytes(o("syncthing", "folder_global_bytes", "Total bytes in folder."), {"device", "folder"});
GaugeVec syncthingFolderInsyncBytes(o("syncthing", "folder_insync_bytes", "Total bytes in sync."), {"device", "folder"});

Registry& defaultRegistry() {
    // The initializer of a local static runs once, even when several threads arrive together, so
    // the metrics are not registered twice. The registry is never deleted, which keeps the
    // returned reference valid until the process ends.
    static Registry* r = [] {
        auto* reg = new Registry();
        // Static because the registry is handed the object itself and outlives this lambda; a
        // plain local would be gone when it returns.
        static ProcessCollector process;
        reg->mustRegister(process);
        // The metrics have different types, so the list holds pointers to their common base.
        // Defining a metric above does not register it: a new one must be added here too.
        for (Collector* c : std::initializer_list<Collector*>{
                 &apiRequestsTotal, &apiNewSessionsTotal, &apiSessionAuthsFailedTotal, &apiRequestDurationSeconds,
                 &configCheckIntervalSeconds, &configConcurrency, &configConfiguratorEnabled, &configV4discoEnabled,
                 &configV6discoEnabled,
                 &dbOperationsTotal, &dbOperationsDurationSeconds,
                 &discoveryRequestsTotal,
                 &clientDialsTotal, &clientBytesOutTotal, &clientBytesInTotal, &clientOpenConnections,
                 &workerInstances, &workerRequestsTotal, &workerRequestDurationSeconds,
                 &pollerNumDevices, &pollerDevicesAddedTotal, &pollerStartsTotal,
                 &syncthingCpuPercent, &syncthingAllocBytes, &syncthingGoroutines,
                 &syncthingConfiguredDevices, &syncthingConnectedDevices, &syncthingInBytesTotal,
                 &syncthingOutBytesTotal,
                 &syncthingFolderGlobalBytes, &syncthingFolderGlobalFiles, &syncthingFolderInsyncBytes,
                 &syncthingFolderInsyncFiles}) {
            reg->mustRegister(*c);
        }
        return reg;
    }();
    // Later calls skip the setup and come straight here. The first call in this file is the
    // initializer below, which uses the comma operator to run the function and then yield true; it
    // has to stay under the metric definitions.
    return *r;
}

namespace {
// Registers the catalogue when the program starts, after the objects above.
[[maybe_unused]] const bool registered = (defaultRegistry(), true);
}  // namespace

}  // namespace tavro::metrics
