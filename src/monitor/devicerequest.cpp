#include "monitor/devicerequest.hpp"

#include "common/format.hpp"

namespace tavro::monitor {

namespace asio = boost::asio;

namespace {
bool validMethod(std::string_view m) {
    if (m.empty()) return false;
    for (unsigned char c : m) {
        if (c <= ' ' || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
    }
    return true;
}
}  // namespace

asio::awaitable<Status> deviceRequest(HttpClient& client, const Device& device, std::string method, std::string path,
                                      std::optional<std::string> body, std::function<Status(std::string_view)> decode,
                                      std::optional<Event> cancel) {
    HttpRequest req;
    req.cancel = std::move(cancel);
    req.expectedDeviceID = device.DeviceID;
    req.reverseHTTP = device.APIReverseHTTP;
    req.url = strprintf("https://%s%s", device.Address(), path);
    if (!validMethod(method)) co_return fail(errorf("creating request: %w", errorf("net/http: invalid method %q", method)));
    req.method = std::move(method);
    req.body = std::move(body);
    req.headers.emplace_back("X-API-Key", device.APIKey);
    auto r = co_await client.Do(std::move(req));
    if (!r) co_return fail(errorf("performing request: %w", r.error()));
    if (!decode) co_return Status{};
    auto st = decode(*r);
    if (!st) co_return fail(errorf("unmarshalling response: %w", st.error()));
    co_return Status{};
}

}  // namespace tavro::monitor
