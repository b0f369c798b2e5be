// The records the REST client exchanges with the server. They carry only what
// the client shows: members the server sends beyond them are dropped when
// read and never sent back. JSON members are written in the order of the
// fields below; when reading, names match exactly first and otherwise
// without regard to letter case, and unknown members are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "common/value.hpp"

namespace tavro::restclient {

struct Device {
    std::string DeviceID;
    Time CreatedAt;
    Time UpdatedAt;
    std::string APIKey;
    // A key is stored but the server did not show it (to a user who may not
    // edit devices); then "apiKey" is left out too. Left out when false.
    bool APIKeySet = false;
    int64_t APIPort = 0;
    std::string APIAddress;  // left out when empty
    std::string Label;       // left out when empty
    std::vector<std::string> Tags;  // left out when empty
};

struct DeviceStatus {
    Time CreatedAt;
    Time UpdatedAt;
    int64_t Alloc = 0;
    double CPUPercent = 0;
    bool DiscoveryEnabled = false;
    int64_t DiscoveryMethods = 0;
    int64_t GoRoutines = 0;
    std::string PathSeparator;
    int64_t Sys = 0;
    std::string Tilde;
    int64_t Uptime = 0;
};

struct DeviceVersion {
    Time CreatedAt;
    Time UpdatedAt;
    std::string Arch;
    std::string Codename;
    std::string LongVersion;
    std::string OS;
    std::string Version;
};

struct DeviceConfig {
    std::string Device;
    std::string Stage;
    std::string Configuration;  // the configuration JSON as text
    std::string Hash;
    Time CreatedAt;
    Time UpdatedAt;
};

struct DeviceError {
    Time CreatedAt;
    Time UpdatedAt;
    std::string DeviceID;
    std::optional<std::string> Error;  // null when absent
};

struct DeviceFolderSummary {
    std::string Device;
    std::string Folder;
    Time CreatedAt;
    Time UpdatedAt;
    int64_t GlobalBytes = 0, GlobalDeleted = 0, GlobalDirectories = 0, GlobalFiles = 0, GlobalSymlinks = 0;
    int64_t LocalBytes = 0, LocalDeleted = 0, LocalDirectories = 0, LocalFiles = 0, LocalSymlinks = 0;
    int64_t InSyncBytes = 0, InSyncFiles = 0;
    int64_t NeedBytes = 0, NeedDeletes = 0, NeedDirectories = 0, NeedFiles = 0, NeedSymlinks = 0;
    bool IgnorePatterns = false;
    int64_t Sequence = 0;
    int64_t Version = 0;
};

struct FolderLabel {
    std::string Folder;
    std::string Label;
};

struct DeviceSummary {
    std::string Tag;
    int64_t Online = 0, Offline = 0, InSync = 0, Syncing = 0, Errored = 0, CfgSynced = 0;
};

struct FolderSummary {
    std::string Folder;
    int64_t Online = 0, Offline = 0, InSync = 0, Syncing = 0, Errored = 0;
};

struct Template {
    int64_t ID = 0;  // left out when 0
    Time CreatedAt;
    Time UpdatedAt;
    std::string Label;
    int64_t Priority = 0;
    std::string Key;
    std::string Op;
    std::string Template;
};

struct Permissions {
    bool EditUsers = false;
    bool EditDevices = false;
    bool EditTemplates = false;
};

struct User {
    std::string UserID;
    std::string Name;
    std::string Email;
    restclient::Permissions Permissions;
};

struct Version {
    std::string Version;
    Time BuildTime;
};

struct LoginRequest {
    std::string UserID;
    std::string Password;
};

struct LoginReply {
    std::string Token;
};

// A list as the server sent it: nullopt for a JSON null.
template <class R>
using List = std::optional<std::vector<R>>;

// Writes a record as a JSON object.
template <class R>
void writeRecord(JsonWriter& w, const R& r);
// Reads a record from a JSON value (numbers read with integers kept, see
// decodeJSON); a member of the wrong type or out of range is an error
// ("json: cannot unmarshal string into Device.apiPort of type integer").
template <class R>
Status readRecord(const Value& v, R& r);

// Writes a list of records, texts (std::string) or a null list.
template <class R>
void writeList(JsonWriter& w, const List<R>& list);
template <class R>
Status readList(const Value& v, List<R>& list);

// Decodes a whole JSON text into a record or list.
template <class R>
Status decodeJSON(std::string_view text, R& out);
template <class R>
Status decodeJSON(std::string_view text, List<R>& out);

// Encodes a record, list or value tree as JSON indented by `indent` per
// level (no final newline).
template <class R>
std::string encodeJSON(const R& r, const std::string& indent = "  ");
template <class R>
std::string encodeJSON(const List<R>& list, const std::string& indent = "  ");
std::string encodeJSON(const Value& v, const std::string& indent = "  ");

}  // namespace tavro::restclient
