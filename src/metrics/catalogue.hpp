// The server's metrics, process-wide, registered in the default registry
// (process metrics first, then these in the order below) when the program
// starts.
#pragma once

#include <vector>

#include "metrics/metrics.hpp"

namespace tavro::metrics {

// Upper bounds in seconds shared by the latency histograms.
extern const std::vector<double> latencyBuckets;

// API
extern CounterVec apiRequestsTotal;             // service, method, code
extern Counter apiNewSessionsTotal;
extern Counter apiSessionAuthsFailedTotal;
extern HistogramVec apiRequestDurationSeconds;  // service, method, code
// Configuration, set at start-up
extern Gauge configCheckIntervalSeconds;
extern Gauge configConcurrency;
extern Gauge configConfiguratorEnabled;
extern Gauge configV4discoEnabled;
extern Gauge configV6discoEnabled;
// Database
extern CounterVec dbOperationsTotal;             // op
extern HistogramVec dbOperationsDurationSeconds; // op
// Discovery
extern CounterVec discoveryRequestsTotal;  // result
// Device HTTP client
extern CounterVec clientDialsTotal;  // result
extern Counter clientBytesOutTotal;
extern Counter clientBytesInTotal;
extern Gauge clientOpenConnections;
// Device requests
extern Gauge workerInstances;
extern CounterVec workerRequestsTotal;             // method, code
extern HistogramVec workerRequestDurationSeconds;  // method, code
// Poller
extern Gauge pollerNumDevices;
extern Counter pollerDevicesAddedTotal;
extern Counter pollerStartsTotal;
// Devices
extern GaugeVec syncthingCpuPercent;         // device
extern GaugeVec syncthingAllocBytes;         // device
extern GaugeVec syncthingGoroutines;         // device
extern GaugeVec syncthingConfiguredDevices;  // device
extern GaugeVec syncthingConnectedDevices;   // device
extern GaugeVec syncthingInBytesTotal;       // device
extern GaugeVec syncthingOutBytesTotal;      // device
extern GaugeVec syncthingFolderGlobalFiles;  // device, folder
extern GaugeVec syncthingFolderInsyncFiles;  // device, folder
extern GaugeVec syncthingFolderGlobalBytes;  // device, folder
extern GaugeVec syncthingFolderInsyncBytes;  // device, folder

// The process-wide registry, served at "/metrics".
Registry& defaultRegistry();

}  // namespace tavro::metrics
