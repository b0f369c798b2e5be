// One request to a device's REST API.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "monitor/httpclient.hpp"
#include "store/records.hpp"

namespace tavro::monitor {

// The largest answer body taken from a device for `path` (the query
// ignored); a longer one fails the request with "answer larger than 1 MiB".
// Each is many times what a large real device sends (Syncthing 1.x: status
// about 2 KB, version 400 B, connections 340 B per connected device, the
// configuration 6 KB bare plus about 550 B per device and 1.5 KB per
// folder, events at most the 1000 the device buffers, mostly under 1 KB
// each, but "ConfigSaved" carries the whole configuration).
//   /rest/system/status       1 MiB
//   /rest/system/version      64 KiB
//   /rest/system/connections  4 MiB (some 12,000 connected devices)
//   /rest/system/config       16 MiB (thousands of folders and devices)
//   /rest/events              32 MiB
//   anything else             1 MiB
size_t deviceAnswerLimit(std::string_view path);

// Sends `method` `path` to the device's API address with its API key,
// expecting the device's ID in the answer (reverse-HTTP devices through their
// held connection). `decode` (when given) receives the body of a successful
// answer; its error becomes "unmarshalling response: %w". When `cancel`
// fires, the request ends at once (see HttpRequest::cancel). `keepAlive`
// false closes the connection after the answer (HttpRequest::keepAlive).
boost::asio::awaitable<Status> deviceRequest(HttpClient& client, const Device& device, std::string method,
                                             std::string path, std::optional<std::string> body,
                                             std::function<Status(std::string_view)> decode = {},
                                             std::optional<Event> cancel = std::nullopt, bool keepAlive = true);

}  // namespace tavro::monitor
