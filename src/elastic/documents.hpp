// The documents that the server writes to Elasticsearch, their daily index
// names and the IDs of event documents.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/time.hpp"
#include "monitor/devicejson.hpp"
#include "store/records.hpp"

namespace tavro::elastic {

// "<base>.YYYY-MM-DD" with the date of `at` in the local time zone.
std::string idx(std::string_view base, const Time& at);

// The current time in the local time zone (printed with its offset).
Time localNow();

// The event with its payload text made searchable by both "item" and
// "path": item events ("ItemStarted", "ItemFinished") get "path" from "item"
// and "success" (whether "error" is null) when they have "error"; change
// events ("LocalChangeDetected", "RemoteChangeDetected") get "item" from
// "path". The members are inserted into the text the device sent (at the
// end, or in place of a member of the same name); everything else of it,
// member order and number literals included, stays as received, so the
// document and its ID follow the device's payload. Other events, and
// payloads that are not objects, stay as they are. Only `DataText` is set:
// the decoded payload is never changed (payloads are shared between sinks).
monitor::DeviceEvent enrich(monitor::DeviceEvent e);

// {"device", "id", "type", "time", "data"}, compact; "data" is the payload's
// text as received (or, for an event made here, its value written as JSON).
std::string eventDocument(const monitor::DeviceEvent& e);
// SHA-224 of the document text, standard Base64 without padding.
std::string eventID(std::string_view document);

// The status as the device reported it (its own "myID").
std::string statusDocument(const DeviceStatus& s);
// The version with "device" set to the polled device.
std::string versionDocument(const std::string& deviceID, DeviceVersion v);
// The connections total, with "at" set to `now`; names no device.
std::string connectionsDocument(const DeviceConnections& c, const Time& now);

// {"at", "device", "diff", "new", "old"} with both configurations embedded
// as JSON; an error when either text is not JSON.
Result<std::string> configChangeDocument(const std::string& deviceID, const std::string& diff, const std::string& newConfig,
                                         const std::string& oldConfig, const Time& now);

// The diff of a configuration change: "<device>.json.old" against
// "<device>.json.new", two lines of context.
std::string configDiff(const std::string& deviceID, const std::string& newConfig, const std::string& oldConfig);

}  // namespace tavro::elastic
