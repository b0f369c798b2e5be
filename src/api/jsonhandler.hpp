// The shape of JSON resource handlers and the adapter that turns their
// result into a response with the front's status rules and request metrics.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/errors.hpp"
#include "common/json.hpp"
#include "net/http.hpp"

namespace tavro::api {

// The indentation of JSON answers.
inline constexpr std::string_view kAnswerIndent = "    ";

// A value to be written as JSON.
struct Reply {
    std::function<void(JsonWriter&)> write;
};
using ServeResult = Result<std::optional<Reply>>;
using ServeFn = std::function<boost::asio::awaitable<ServeResult>(net::Request&)>;

// errNoMethod 405, errBadRequest 400, errForbidden 403, other errors 500
// (plain text); a value, or any GET, 200 with four-space indented JSON and a
// newline; otherwise 204.
// Every request is counted once under the route's name.
net::Handler jsonHandler(ServeFn fn);

inline ServeResult noValue() { return std::optional<Reply>(); }
inline ServeResult reply(std::function<void(JsonWriter&)> w) { return std::optional<Reply>(Reply{std::move(w)}); }

}  // namespace tavro::api
