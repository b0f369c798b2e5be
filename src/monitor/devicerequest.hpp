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
