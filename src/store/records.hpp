// The records every part of the server shares. Each has one in-memory shape,
// one JSON form (records_json.hpp) and one schema form for backups
// (records_proto.hpp, "db.proto").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/compacttext.hpp"
#include "common/time.hpp"

namespace tavro {

struct Device {
    std::string DeviceID;
    std::string APIKey;
    int64_t APIPort = 0;
    std::string APIAddress;
    bool APIReverseHTTP = false;
    std::string Label;
    std::vector<std::string> Tags;
    Time CreatedAt;
    Time UpdatedAt;

    // "host:port" of the device's REST API; empty without address or port.
    std::string Address() const;
    // Same tags, ID, API key, port, address and label.
    bool Equal(const Device& other) const;
    friend bool operator==(const Device&, const Device&) = default;
};

struct Template {
    int64_t ID = 0;
    std::string Label;
    int64_t Priority = 0;
    std::string Key;
    std::string Op;
    std::string Template;
    std::vector<std::string> Tags;
    Time CreatedAt;
    Time UpdatedAt;
    friend bool operator==(const struct Template&, const struct Template&) = default;
};

struct Permissions {
    bool EditUsers = false;
    bool EditDevices = false;
    bool EditTemplates = false;
    friend bool operator==(const Permissions&, const Permissions&) = default;
};

struct User {
    std::string UserID;
    std::string Hash;
    std::string Name;
    std::string Email;
    bool DeprecatedAdmin = false;
    tavro::Permissions Permissions;
    Time CreatedAt;
    Time UpdatedAt;
    friend bool operator==(const User&, const User&) = default;
};

struct ResetToken {
    std::string Token;
    std::string UserID;
    Time CreatedAt;
    friend bool operator==(const ResetToken&, const ResetToken&) = default;
};

struct DeviceStatus {
    std::string Device;
    int64_t Alloc = 0;  // 64-bit: a device may allocate more than 2 GiB
    double CPUPercent = 0;
    bool DiscoveryEnabled = false;
    int32_t DiscoveryMethods = 0;
    int32_t GoRoutines = 0;
    std::string PathSeparator;
    int64_t Sys = 0;
    std::string Tilde;
    int32_t Uptime = 0;
    Time CreatedAt;
    Time UpdatedAt;
    friend bool operator==(const DeviceStatus&, const DeviceStatus&) = default;
};

struct DeviceVersion {
    std::string Device;
    std::string Arch;
    std::string Codename;
    std::string LongVersion;
    std::string OS;
    std::string Version;
    Time CreatedAt;
    Time UpdatedAt;
    friend bool operator==(const DeviceVersion&, const DeviceVersion&) = default;
};

struct DeviceConnection {
    std::string Address;
    Time At;
    std::string ClientVersion;
    bool Connected = false;
    int64_t InBytesTotal = 0;
    int64_t OutBytesTotal = 0;
    bool Paused = false;
    std::string Type;
    friend bool operator==(const DeviceConnection&, const DeviceConnection&) = default;
};

struct DeviceConnections {
    DeviceConnection Total;
    std::optional<std::map<std::string, DeviceConnection>> Connections;  // nullopt: JSON null
    friend bool operator==(const DeviceConnections&, const DeviceConnections&) = default;
};

struct DeviceError {
    std::string DeviceID;
    std::string Error;
    Time CreatedAt;
    Time UpdatedAt;
    friend bool operator==(const DeviceError&, const DeviceError&) = default;
};

struct DeviceFolderSummary {
    std::string Device;
    std::string Folder;
    int64_t GlobalBytes = 0;
    int64_t GlobalDeleted = 0;
    int64_t GlobalDirectories = 0;
    int64_t GlobalFiles = 0;
    int64_t GlobalSymlinks = 0;
    int64_t LocalBytes = 0;
    int64_t LocalDeleted = 0;
    int64_t LocalDirectories = 0;
    int64_t LocalFiles = 0;
    int64_t LocalSymlinks = 0;
    int64_t InSyncBytes = 0;
    int64_t InSyncFiles = 0;
    int64_t NeedBytes = 0;
    int64_t NeedDeletes = 0;
    int64_t NeedDirectories = 0;
    int64_t NeedFiles = 0;
    int64_t NeedSymlinks = 0;
    bool IgnorePatterns = false;
    int64_t Sequence = 0;
    int64_t Version = 0;
    Time CreatedAt;
    Time UpdatedAt;
    friend bool operator==(const DeviceFolderSummary&, const DeviceFolderSummary&) = default;
};

struct FolderError {
    std::string Error;
    std::string Path;
    friend bool operator==(const FolderError&, const FolderError&) = default;
};

struct DeviceFolderErrors {
    std::string Device;
    std::string Folder;
    std::optional<std::vector<FolderError>> Errors;  // nullopt: JSON null; an empty list stays empty
    friend bool operator==(const DeviceFolderErrors&, const DeviceFolderErrors&) = default;
};

struct FolderLabel {
    std::string Folder;
    std::string Label;
    // Label when not empty, else Folder.
    const std::string& Name() const { return Label.empty() ? Folder : Label; }
    std::string String() const { return Name(); }
    friend bool operator==(const FolderLabel&, const FolderLabel&) = default;
};

struct FolderContainer {
    std::string Folder;
    std::string Label;
    std::map<std::string, DeviceFolderSummary> Summaries;
    std::map<std::string, DeviceFolderErrors> Errors;
    Time CreatedAt;
    Time UpdatedAt;
    friend bool operator==(const FolderContainer&, const FolderContainer&) = default;
};

// The Hash of a configuration text: its SHA-256 in lower-case hex.
std::string configurationHash(std::string_view text);

struct DeviceConfiguration {
    std::string Device;
    std::string Stage;
    // Compact and shared: the stages of a device often hold the same text,
    // readers take copies, and few of them read the text itself.
    CompactText Configuration;
    std::string Hash;
    Time CreatedAt;
    Time UpdatedAt;
    friend bool operator==(const DeviceConfiguration&, const DeviceConfiguration&) = default;
};

struct Backup {
    std::string Version;
    Time Created;
    std::vector<Device> Devices;
    std::vector<struct Template> Templates;
    std::vector<User> Users;
    friend bool operator==(const Backup&, const Backup&) = default;
};

}  // namespace tavro
