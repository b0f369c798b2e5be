// Reading what devices and discovery servers answer, through the record
// codec (store/codec.hpp): member names match exactly first, otherwise
// without regard to case; unknown members are ignored; a value of the wrong
// type or out of range for its field is an error in the decoder's words.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"
#include "common/value.hpp"
#include "store/records.hpp"
#include "store/records_json.hpp"

namespace tavro::monitor {

// One device event as the device sends it; Data is the payload as parsed.
struct DeviceEvent {
    std::string Device;
    int64_t ID = 0;
    std::string Type;
    tavro::Time Time;
    Value Data;
    // The payload's text as the device sent it, without the white space
    // between tokens (member order and number literals kept, for exports
    // that must pass it on unchanged); empty for events not decoded from a
    // device's answer.
    std::string DataText;
};

// A decoder for deviceRequest that reads the answer into `out` (a record of
// store/records.hpp), which must outlive the request.
template <class T>
std::function<Status(std::string_view)> decodeInto(T& out) {
    return [&out](std::string_view body) -> Status {
        auto r = parseRecordJSON<T>(body);
        if (!r) return fail(r.error());
        out = std::move(*r);
        return {};
    };
}

Status decodeEvents(std::string_view json, std::vector<DeviceEvent>& out);
// "FolderSummary" payload: {"folder": ..., "summary": {...}}.
Status decodeFolderSummaryEvent(const Value& data, std::string& folder, DeviceFolderSummary& summary);
// "FolderErrors" payload: {"folder": ..., "errors": [{"error", "path"}]}.
Status decodeDeviceFolderErrors(const Value& data, DeviceFolderErrors& out);
// The "addresses" member of a discovery answer.
Status decodeDiscoveryAnswer(std::string_view json, std::vector<std::string>& addresses);

}  // namespace tavro::monitor
