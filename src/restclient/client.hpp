// The client of the server's REST API: one operation per resource, each
// building the URL, sending the request with the bearer token, checking the
// status and decoding the JSON answer into the client's records.
//
// Device IDs, tags and stages go into paths as they are (only bytes that
// cannot stand in a request line, such as blanks and non-ASCII, are
// percent-encoded); template IDs in decimal. Reads need 200; writes accept 200
// and 204. Any other status fails with an error whose text is the status line
// ("404 Not Found"). With the verbose switch every exchange is traced through
// the logger (standard error by default); the Authorization header never is.
//
// Operations are coroutines on the caller's executor. A client keeps its last
// connection open for the next request; it is not safe for use by two
// coroutines at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/value.hpp"
#include "restclient/records.hpp"

namespace tavro::restclient {

class Transport;

class Client;
using Option = std::function<void(Client&)>;

// The bearer token sent with every request (none when empty).
Option WithToken(std::string token);
// Trace every request and answer.
Option WithVerbose(bool verbose);
// Trust, for HTTPS, the certificates of this PEM file (certificate
// authorities or the server's own certificate) instead of the system's
// store. Host names are checked either way.
Option WithCAFile(std::string path);
// The largest answer body read; a longer one fails the operation with
// "answer larger than 16 MiB", as soon as it is announced or read. The
// default, 16 MiB, holds the device list of a fleet of some 40,000 devices;
// what an answer costs once decoded depends on its shape (16 MiB of empty
// objects become some 5 million records, about 1.4 GB).
Option WithMaxAnswerBytes(size_t n);
// Where trace lines go (each line without its final newline); standard
// error with date and time by default.
Option WithLogger(std::function<void(std::string_view)> logger);

// "no token": a login answer without a token.
extern const Error errNoToken;

class Client {
public:
    Client(std::string url, const std::vector<Option>& options = {});
    ~Client();
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;

    const std::string& url() const { return url_; }
    const std::string& token() const { return token_; }
    bool verbose() const { return verbose_; }

    template <class T>
    using Op = boost::asio::awaitable<Result<T>>;
    using Done = boost::asio::awaitable<Status>;

    // The bearer token.
    Op<std::string> Login(std::string userID, std::string password);

    Op<Device> GetDevice(std::string deviceID);
    Op<DeviceStatus> GetDeviceStatus(std::string deviceID);
    Op<DeviceVersion> GetDeviceVersion(std::string deviceID);
    Done SetDevice(Device device);
    Done DeleteDevice(std::string deviceID);
    Op<List<Device>> ListDevices();
    Op<List<DeviceError>> ListDeviceErrors();
    Op<DeviceConfig> GetDeviceConfig(std::string deviceID, std::string stage);
    Op<List<std::string>> ListDeviceTags(std::string deviceID);
    Done SetDeviceTag(std::string deviceID, std::string tag);
    Done DeleteDeviceTag(std::string deviceID, std::string tag);

    Op<List<FolderLabel>> ListFolders();
    Op<List<DeviceFolderSummary>> ListDeviceFolderSummaries(std::string folderID);
    Done SetFolderLabel(std::string folderID, std::string label);

    Op<List<DeviceSummary>> GetDeviceSummary(std::vector<std::string> tags);
    Op<List<FolderSummary>> GetFolderSummary(std::string filter);

    Op<List<std::string>> ListTags();
    Done DeleteTag(std::string tag);

    Op<List<Template>> ListTemplates();
    Op<Template> GetTemplate(int64_t id);
    // ID 0 creates a new template; any other ID replaces that one.
    Done SetTemplate(Template tpl);
    Done DeleteTemplate(int64_t id);
    Op<List<std::string>> ListTemplateTags(int64_t id);
    Done SetTemplateTag(int64_t id, std::string tag);
    Done DeleteTemplateTag(int64_t id, std::string tag);
    // The server's answer as a free-form JSON value.
    Op<Value> EvaluateTemplate(Template tpl);

    Op<User> GetUser();
    Op<List<User>> ListUsers();
    Op<Version> GetVersion();

    // The paths of the operations above (without the base URL), for callers
    // and tests that need them.
    static std::string folderPath(std::string_view folderID);
    static std::string deviceSummaryPath(const std::vector<std::string>& tags);
    static std::string folderSummaryPath(std::string_view filter);

private:
    friend Option WithToken(std::string);
    friend Option WithVerbose(bool);
    friend Option WithCAFile(std::string);
    friend Option WithLogger(std::function<void(std::string_view)>);
    friend Option WithMaxAnswerBytes(size_t);

    // GET: the body of a 200 answer.
    Op<std::string> read(std::string path);
    // POST, PUT, DELETE: the body of a 200 or 204 answer when `wantBody`.
    Op<std::string> write(std::string method, std::string path, const std::string* body, bool wantBody);
    template <class T>
    Op<T> get(std::string path);
    template <class R>
    Done send(std::string method, std::string path, const R* record);
    void trace(std::string_view line) const;

    std::string url_;
    std::string token_;
    bool verbose_ = false;
    std::string caFile_;
    size_t maxAnswerBytes_ = size_t(16) << 20;
    std::function<void(std::string_view)> logger_;
    std::unique_ptr<Transport> transport_;
};

}  // namespace tavro::restclient
