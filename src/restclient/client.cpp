/*
 * Calls a JSON REST API from coroutines. The operations build a path and mostly go through get(),
 * which decodes an answer, or send(), which encodes a record and drops the answer. Both rest on
 * read() and write(), which add the bearer token, trace when verbose, hand the request to
 * transport_ and turn the status into a result or an error. Options are applied once, in the
 * constructor, before the transport is made from them.
 */
#include "restclient/client.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/format.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/strings.hpp"
#include "restclient/transport.hpp"

namespace tavro::restclient {

namespace asio = boost::asio;

const Error errNoToken = Error::sentinel("no token");

Option WithToken(std::string token) {
    // The lambda copies the token instead of moving it out, so one Option can configure several
    // clients.
    return [token = std::move(token)](Client& c) { c.token_ = token; };
}

Option WithVerbose(bool verbose) {
    return [verbose](Client& c) { c.verbose_ = verbose; };
}

Option WithCAFile(std::string path) {
    return [path = std::move(path)](Client& c) { c.caFile_ = path; };
}

Option WithMaxAnswerBytes(size_t n) {
    // Takes effect only because the constructor applies options before it hands the limit to the
    // transport. The same holds for the CA file.
    return [n](Client& c) { c.maxAnswerBytes_ = n; };
}

Option WithLogger(std::function<void(std::string_view)> logger) {
    return [logger = std::move(logger)](Client& c) { c.logger_ = logger; };
}

namespace {

void writeStderr(std::string_view line) {
    // Prefix, text and newline go into one buffer so that a line normally leaves in a single write
    // and is less likely to mix with other output.
    std::string out = logPrefix();
    out.append(line);
    out.push_back('\n');
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
        // write() may take only part of the buffer, so the loop goes on with the rest. An
        // interrupted call is repeated; after any other error the line is dropped, as there is
        // nowhere left to report it.
        ssize_t w = ::write(STDERR_FILENO, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
}

// Bytes that may not stand in a request line (blanks, control characters,
// non-ASCII and the few printable characters a URL never holds raw) as
// %XX; everything else, "/", "?" and "%" included, stays as it is.
std::string requestSafe(std::string_view path) {
    static constexpr std::string_view unsafe = "\"<>\\^`{|}";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        // Keeping "%" means that parts escaped earlier are not escaped twice: "a b%2Fc" becomes
        // "a%20b%2Fc".
        if (c <= 0x20 || c >= 0x7f || unsafe.find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back('%');
            appendHex(out, c, true);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// "Get", "Put": the method as transport errors name it.
std::string opName(std::string_view method) {
    std::string s(method);
    // Starts at 1 to keep the first letter as it is: "DELETE" becomes "Delete".
    for (size_t i = 1; i < s.size(); ++i) {
        if (s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] - 'A' + 'a');
    }
    return s;
}

std::string templatePath(int64_t id) { return strprintf("/api/v1/templates/%d", id); }

}  // namespace

// The paths begin with "/" and are appended to `url` as it stands, so it should not end with a
// slash.
Client::Client(std::string url, const std::vector<Option>& options) : url_(std::move(url)) {
    for (const auto& o : options) o(*this);
    // Set after the options, so that stderr is used only when no logger was given; trace() calls
    // logger_ without checking it.
    if (!logger_) logger_ = writeStderr;
    transport_ = std::make_unique<Transport>(caFile_, maxAnswerBytes_);
}

// Defaulted here, where transport.hpp is included, because destroying or replacing transport_
// needs the complete Transport type.
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

void Client::trace(std::string_view line) const {
    // Drops one trailing newline, such as a JSON body may end with, because the logger gets lines
    // without their ending and writeStderr adds its own.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    logger_(line);
}

// `path` is taken by value, so the coroutine owns it across its suspension.
asio::awaitable<Result<std::string>> Client::read(std::string path) {
    std::string url = url_ + requestSafe(path);
    if (verbose_) trace("> GET " + url);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token_.empty()) headers.emplace_back("Authorization", "Bearer " + token_);
    auto answer = co_await transport_->roundTrip("GET", url, headers, nullptr);
    // Puts the method and URL in front of the transport's message and wraps the original error as
    // the cause.
    if (!answer) co_return fail(Error::wrap(strprintf("Get %q: %s", url, answer.error().message()), answer.error()));
    if (verbose_) {
        trace("< " + answer->status);
        trace("< " + answer->body);
    }
    // Only 200 counts as success here. The error carries just the status text; the body of a
    // refused request shows up only in the trace.
    if (answer->code != 200) co_return fail(answer->status);
    co_return std::move(answer->body);
}

asio::awaitable<Result<std::string>> Client::write(std::string method, std::string path, const std::string* body,
                                                   bool wantBody) {
    // `body` is only a pointer: the caller must keep the string alive until this coroutine ends.
    // Null sends no body and no Content-Type.
    std::string url = url_ + requestSafe(path);
    if (verbose_) {
        trace("> " + method + " " + url);
        if (body) trace("> " + *body);
    }
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token_.empty()) headers.emplace_back("Authorization", "Bearer " + token_);
    if (body) headers.emplace_back("Content-Type", "application/json");
    auto answer = co_await transport_->roundTrip(method, url, headers, body);
    if (!answer) {
        co_return fail(Error::wrap(strprintf("%s %q: %s", opName(method), url, answer.error().message()), answer.error()));
    }
    if (verbose_) trace("< " + answer->status);
    // Any other code is an error, 201 included. On success the body is returned and traced only if
    // the caller asked for it; otherwise the result is an empty string.
    if (answer->code == 200 || answer->code == 204) {
        if (!wantBody) co_return std::string();
        if (verbose_) trace("< " + answer->body);
        co_return std::move(answer->body);
    }
    if (verbose_) trace("< " + answer->body);
    co_return fail(answer->status);
}

template <class T>
asio::awaitable<Result<T>> Client::get(std::string path) {
    auto body = co_await read(std::move(path));
    // Transport and status errors pass through unchanged, so the caller gets one Result for these
    // and for a failed decode.
    if (!body) co_return fail(body.error());
    T out{};
    if (auto st = decodeJSON(*body, out); !st) co_return fail(st.error());
    co_return out;
}

// `record` must stay alive until the coroutine has started and encoded it. With a null record R
// has no effect, so requests without a body name whichever type is at hand.
template <class R>
asio::awaitable<Status> Client::send(std::string method, std::string path, const R* record) {
    std::string body;
    if (record) body = encodeJSON(*record, "  ");
    // `body` lives in this coroutine's frame, so the pointer stays valid while write() is
    // suspended.
    auto r = co_await write(std::move(method), std::move(path), record ? &body : nullptr, false);
    if (!r) co_return fail(r.error());
    co_return Status{};
}

// ---- paths

std::string Client::folderPath(std::string_view folderID) {
    // A slash in the ID would split the path into further segments, so such an ID travels as a
    // query parameter: "a/b" uses the "?folderID=" form, "ab" a path segment.
    if (folderID.find('/') == std::string_view::npos) return "/api/v1/folders/" + percentEscape(folderID, "$&+:=@");
    return "/api/v1/folders?folderID=" + queryEscape(folderID);
}

std::string Client::deviceSummaryPath(const std::vector<std::string>& tags) {
    std::string p = "/api/v1/summary/devices";
    if (tags.empty()) return p;
    std::string joined;
    // The tags form a single parameter: "a" and "b" are joined to "a,b" and then escaped as a
    // whole.
    for (size_t i = 0; i < tags.size(); ++i) joined += (i ? "," : "") + tags[i];
    return p + "?tags=" + queryEscape(joined);
}

std::string Client::folderSummaryPath(std::string_view filter) {
    std::string p = "/api/v1/summary/folders";
    // Without a filter the parameter is left out altogether instead of being sent empty.
    if (filter.empty()) return p;
    return p + "?filter=" + queryEscape(filter);
}

// ---- operations

Client::Op<std::string> Client::Login(std::string userID, std::string password) {
    LoginRequest req{std::move(userID), std::move(password)};
    std::string body = encodeJSON(req, "  ");
    // Asks write() for the answer's body, because the token is in it.
    auto answer = co_await write("POST", "/api/v1/login", &body, true);
    if (!answer) co_return fail(answer.error());
    LoginReply reply;
    if (auto st = decodeJSON(*answer, reply); !st) co_return fail(st.error());
    // A success status without a token still counts as a failed login.
    if (reply.Token.empty()) co_return fail(errNoToken);
    // The token is only returned: token_ does not change, so this client's later requests do not
    // use it.
    co_return reply.Token;
}

// Not a coroutine itself: it returns get()'s awaitable directly, which saves a frame. That works
// because the finished path is moved into get() and nothing refers to `deviceID` afterwards.
Client::Op<Device> Client::GetDevice(std::string deviceID) { return get<Device>("/api/v1/devices/" + deviceID); }

Client::Op<DeviceStatus> Client::GetDeviceStatus(std::string deviceID) {
    return get<DeviceStatus>("/api/v1/devices/" + deviceID + "/status");
}

Client::Op<DeviceVersion> Client::GetDeviceVersion(std::string deviceID) {
    return get<DeviceVersion>("/api/v1/devices/" + deviceID + "/version");
}

Client::Done Client::SetDevice(Device device) {
    std::string path = "/api/v1/devices/" + device.DeviceID;
    // Awaited here instead of returning send()'s awaitable: send() keeps a pointer to `device`,
    // which would be gone before the awaitable started.
    auto st = co_await send("PUT", std::move(path), &device);
    co_return st;
}

Client::Done Client::DeleteDevice(std::string deviceID) {
    return send<Device>("DELETE", "/api/v1/devices/" + deviceID, nullptr);
}

Client::Op<List<Device>> Client::ListDevices() { return get<List<Device>>("/api/v1/devices"); }

Client::Op<List<DeviceError>> Client::ListDeviceErrors() { return get<List<DeviceError>>("/api/v1/devices/errors"); }

Client::Op<DeviceConfig> Client::GetDeviceConfig(std::string deviceID, std::string stage) {
    return get<DeviceConfig>("/api/v1/devices/" + deviceID + "/config/" + stage);
}

Client::Op<List<std::string>> Client::ListDeviceTags(std::string deviceID) {
    return get<List<std::string>>("/api/v1/devices/" + deviceID + "/tags");
}

Client::Done Client::SetDeviceTag(std::string deviceID, std::string tag) {
    // The path alone names the device and the tag, so the PUT has no body.
    return send<Device>("PUT", "/api/v1/devices/" + deviceID + "/tags/" + tag, nullptr);
}

Client::Done Client::DeleteDeviceTag(std::string deviceID, std::string tag) {
    return send<Device>("DELETE", "/api/v1/devices/" + deviceID + "/tags/" + tag, nullptr);
}

Client::Op<List<FolderLabel>> Client::ListFolders() { return get<List<FolderLabel>>("/api/v1/folders"); }

Client::Op<List<DeviceFolderSummary>> Client::ListDeviceFolderSummaries(std::string folderID) {
    return get<List<DeviceFolderSummary>>(folderPath(folderID));
}

Client::Done Client::SetFolderLabel(std::string folderID, std::string label) {
    // The first field stays empty because the path already names the folder. `body` must outlive
    // send(), hence the co_await below.
    FolderLabel body{"", std::move(label)};
    auto st = co_await send("PUT", folderPath(folderID), &body);
    co_return st;
}

Client::Op<List<DeviceSummary>> Client::GetDeviceSummary(std::vector<std::string> tags) {
    // The path is complete before the awaitable is returned, so `tags` need not outlive this call.
    return get<List<DeviceSummary>>(deviceSummaryPath(tags));
}

Client::Op<List<FolderSummary>> Client::GetFolderSummary(std::string filter) {
    return get<List<FolderSummary>>(folderSummaryPath(filter));
}

Client::Op<List<std::string>> Client::ListTags() { return get<List<std::string>>("/api/v1/tags"); }

Client::Done Client::DeleteTag(std::string tag) { return send<Device>("DELETE", "/api/v1/tags/" + tag, nullptr); }

Client::Op<List<Template>> Client::ListTemplates() { return get<List<Template>>("/api/v1/templates"); }

Client::Op<Template> Client::GetTemplate(int64_t id) { return get<Template>(templatePath(id)); }

Client::Done Client::SetTemplate(Template tpl) {
    // An ID of 0 marks a template that does not exist yet: it is posted to the collection. ID 7
    // becomes a PUT to "/api/v1/templates/7".
    std::string method = tpl.ID == 0 ? "POST" : "PUT";
    std::string path = tpl.ID == 0 ? "/api/v1/templates" : templatePath(tpl.ID);
    auto st = co_await send(std::move(method), std::move(path), &tpl);
    co_return st;
}

Client::Done Client::DeleteTemplate(int64_t id) { return send<Template>("DELETE", templatePath(id), nullptr); }

Client::Op<List<std::string>> Client::ListTemplateTags(int64_t id) {
    return get<List<std::string>>(templatePath(id) + "/tags");
}

Client::Done Client::SetTemplateTag(int64_t id, std::string tag) {
    // As with device tags, a PUT without a body adds the tag, and a DELETE on the same path
    // removes it.
    return send<Template>("PUT", templatePath(id) + "/tags/" + tag, nullptr);
}

Client::Done Client::DeleteTemplateTag(int64_t id, std::string tag) {
    return send<Template>("DELETE", templatePath(id) + "/tags/" + tag, nullptr);
}

Client::Op<Value> Client::EvaluateTemplate(Template tpl) {
    // Calls write() directly because send() would drop the answer, which is the result of the
    // evaluation.
    std::string body = encodeJSON(tpl, "  ");
    auto answer = co_await write("POST", "/api/v1/templates/evaluate", &body, true);
    if (!answer) co_return fail(answer.error());
    auto v = parseJSON(*answer);
    if (!v) co_return fail(v.error());
    // The result has no fixed type, so only its outer kind is checked: an object or null passes,
    // while an array or a number gives an error naming the kind found.
    if (!v->isObject() && !v->isNull()) co_return fail(strprintf("json: cannot unmarshal %s into an object", jsonKind(*v)));
    co_return std::move(*v);
}

Client::Op<User> Client::GetUser() { return get<User>("/api/v1/user"); }

Client::Op<List<User>> Client::ListUsers() { return get<List<User>>("/api/v1/users"); }

Client::Op<Version> Client::GetVersion() { return get<Version>("/api/v1/system"); }

}  // namespace tavro::restclient
