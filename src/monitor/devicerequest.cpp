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

// The answer of a request made, decoded. Only this small frame waits above
// the client's for the answer (an event long poll waits a minute).
asio::awaitable<Status> decodedAnswer(asio::awaitable<HttpResult> answer, std::function<Status(std::string_view)> decode) {
    auto r = co_await std::move(answer);
    if (!r) co_return fail(errorf("performing request: %w", r.error()));
    if (!decode) co_return Status{};
    auto st = decode(*r);
    if (!st) co_return fail(errorf("unmarshalling response: %w", st.error()));
    co_return Status{};
}

asio::awaitable<Status> failedRequest(Error e) { co_return fail(std::move(e)); }

}  // namespace

size_t deviceAnswerLimit(std::string_view path) {
    path = path.substr(0, path.find('?'));
    constexpr size_t KiB = 1024, MiB = 1024 * KiB;
    if (path == "/rest/system/status") return 1 * MiB;
    if (path == "/rest/system/version") return 64 * KiB;
    if (path == "/rest/system/connections") return 4 * MiB;
    if (path == "/rest/system/config") return 16 * MiB;
    if (path == "/rest/events") return 32 * MiB;
    return 1 * MiB;
}

// Not a coroutine: the request is handed to the client at once (its frame
// holds it), and the arguments need not live in a frame of their own.
asio::awaitable<Status> deviceRequest(HttpClient& client, const Device& device, std::string method, std::string path,
                                      std::optional<std::string> body, std::function<Status(std::string_view)> decode,
                                      std::optional<Event> cancel, bool keepAlive) {
    if (!validMethod(method)) return failedRequest(errorf("creating request: %w", errorf("net/http: invalid method %q", method)));
    HttpRequest req;
    req.cancel = std::move(cancel);
    req.keepAlive = keepAlive;
    req.expectedDeviceID = device.DeviceID;
    req.reverseHTTP = device.APIReverseHTTP;
    req.url = strprintf("https://%s%s", device.Address(), path);
    req.maxAnswerBytes = deviceAnswerLimit(path);
    req.method = std::move(method);
    req.body = std::move(body);
    req.headers.emplace_back("X-API-Key", device.APIKey);
    return decodedAnswer(client.Do(std::move(req)), std::move(decode));
}

}  // namespace tavro::monitor
