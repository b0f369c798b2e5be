// Reading what devices and discovery servers answer into records. Member
// names match exactly first, otherwise without regard to case; unknown
// members are ignored; a value of the wrong type or out of range for its
// field is an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"
#include "common/value.hpp"
#include "store/records.hpp"

namespace tavro::monitor {

// One device event as the device sends it; Data stays undecoded JSON.
struct Event {
    std::string Device;
    int64_t ID = 0;
    std::string Type;
    tavro::Time Time;
    std::string Data;
};

Status decodeDeviceStatus(std::string_view json, DeviceStatus& out);
Status decodeDeviceVersion(std::string_view json, DeviceVersion& out);
Status decodeDeviceConnections(std::string_view json, DeviceConnections& out);
Status decodeEvents(std::string_view json, std::vector<Event>& out);
// "FolderSummary" payload: {"folder": ..., "summary": {...}}.
Status decodeFolderSummaryEvent(std::string_view json, std::string& folder, DeviceFolderSummary& summary);
// "FolderErrors" payload: {"folder": ..., "errors": [{"error", "path"}]}.
Status decodeDeviceFolderErrors(std::string_view json, DeviceFolderErrors& out);
// The "addresses" member of a discovery answer.
Status decodeDiscoveryAnswer(std::string_view json, std::vector<std::string>& addresses);
// Any JSON value (numbers as decoded interface values: doubles).
Status decodeGeneric(std::string_view json, Value& out);

}  // namespace tavro::monitor
