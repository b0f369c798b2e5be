// The database as the rest of the server sees it. Every operation is safe to
// call from any thread or coroutine; none of them performs I/O, so callers may
// call them inline. "Queued" writes are visible to every later call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "store/records.hpp"

namespace tavro {

// "unknown operation; valid operations are `remove` and `set`"
extern const Error errUnknownOp;
// A new template when the highest possible ID has been handed out.
extern const Error errNoTemplateID;

// A device record shared as the store holds it, and the device's tags. The
// record never changes while shared (a change stores a new one), so holding
// on to it tells whether the device changed since; its `Tags` are whatever the
// writer passed, the tags are in `tags`.
struct SharedDevice {
    std::shared_ptr<const Device> record;
    std::vector<std::string> tags;
};

// What text templates read of the database: every device, and the devices
// carrying a tag (each with its tags).
class DeviceLister {
public:
    virtual ~DeviceLister() = default;
    virtual Result<std::vector<Device>> ListDevices() = 0;
    virtual Result<std::vector<Device>> ListDevicesWithTag(std::string_view tag) = 0;
};

// The read-only half (the device lists of DeviceLister and the rest); also
// offered to scripts.
class SafeDB : public DeviceLister {
public:
    virtual Result<std::map<std::string, std::map<std::string, int64_t>>> CountDeviceFolderErrors() = 0;
    virtual Result<Device> GetDevice(std::string_view deviceID) = 0;
    virtual Result<DeviceConfiguration> GetDeviceConfig(std::string_view deviceID, std::string_view stage) = 0;
    virtual Result<DeviceFolderSummary> GetDeviceFolderSummary(std::string_view deviceID, std::string_view folderID) = 0;
    virtual Result<DeviceStatus> GetDeviceStatus(std::string_view deviceID) = 0;
    virtual Result<DeviceVersion> GetDeviceVersion(std::string_view deviceID) = 0;
    virtual Result<Template> GetTemplate(int64_t id) = 0;
    virtual Result<std::map<std::string, std::vector<FolderError>>> ListAllDeviceFolderErrors(std::string_view deviceID) = 0;
    virtual Result<std::vector<DeviceError>> ListDeviceErrors() = 0;
    virtual Result<std::vector<FolderError>> ListDeviceFolderErrors(std::string_view deviceID, std::string_view folderID) = 0;
    virtual Result<std::vector<DeviceFolderSummary>> ListDeviceFolderSummaries(std::string_view folderID) = 0;
    virtual Result<std::vector<std::string>> ListDeviceTags(std::string_view deviceID) = 0;
    virtual Result<std::vector<FolderLabel>> ListFolders() = 0;
    virtual Result<std::vector<std::string>> ListTags() = 0;
    virtual Result<std::vector<std::string>> ListTemplateTags(int64_t id) = 0;
    virtual Result<std::vector<Template>> ListTemplates() = 0;
    virtual Result<std::vector<Template>> ListTemplatesWithTag(std::string_view tag) = 0;
    virtual Result<int64_t> NumDevices() = 0;

    // A number that grows whenever a device record or a device's tags
    // change, so that answers built from the device list can be reused while
    // it stays the same. 0 when the store does not keep one.
    virtual uint64_t DevicesRevision() { return 0; }

    // When a tag was last added to or removed from the device, for telling
    // whether its configuration must be generated again; the zero instant
    // when unknown. Kept in memory only: after loading, every tagged device
    // counts as changed at the moment the file was read (the file does not
    // say when its tags changed).
    virtual Time DeviceTagsChangedAt(std::string_view deviceID) { (void)deviceID; return Time(); }

    // Every device, or with `anyOfTags` the devices carrying at least one of
    // those tags, in no particular order and without copying the records.
    // Stores without shared records hand out fresh copies.
    virtual Result<std::vector<SharedDevice>> ListSharedDevices(const std::vector<std::string>& anyOfTags);
};

inline Result<std::vector<SharedDevice>> SafeDB::ListSharedDevices(const std::vector<std::string>& anyOfTags) {
    std::vector<Device> found;
    if (anyOfTags.empty()) {
        auto all = ListDevices();
        if (!all) return fail(all.error());
        found = std::move(*all);
    } else {
        std::set<std::string> seen;
        for (auto& tag : anyOfTags) {
            auto tagged = ListDevicesWithTag(tag);
            if (!tagged) return fail(tagged.error());
            for (auto& d : *tagged)
                if (seen.insert(d.DeviceID).second) found.push_back(std::move(d));
        }
    }
    std::vector<SharedDevice> out;
    out.reserve(found.size());
    for (auto& d : found) {
        auto tags = std::move(d.Tags);
        d.Tags.clear();
        out.push_back({std::make_shared<const Device>(std::move(d)), std::move(tags)});
    }
    return out;
}

// Authentication and reset tokens; implemented by the database and by LDAP.
// Authenticate is slow (bcrypt) or blocks on another server (a directory):
// call it off the I/O threads. The other operations answer from memory.
class Auther {
public:
    virtual ~Auther() = default;
    virtual bool AuthIsExternal() = 0;
    // No error on success; the lookup's or the password comparison's error otherwise.
    virtual Status Authenticate(std::string_view userID, std::string_view password) = 0;
    // The user ID of a live token of an existing user, used up by the call.
    virtual Result<std::string> CheckResetToken(std::string_view token) = 0;
    virtual Result<User> GetUser(std::string_view userID) = 0;
    virtual Result<User> GetUserByEmail(std::string_view email) = 0;
    // A token for an existing user; it ends when the user is deleted or
    // the user's e-mail address changes.
    virtual Result<std::string> NewResetToken(std::string_view userID) = 0;
};

// The write half.
class WriteDB : public virtual Auther {
public:
    virtual Status DeleteDevice(std::string_view deviceID) = 0;
    virtual Status DeleteDeviceTag(std::string_view deviceID, std::string_view tag) = 0;
    virtual Status DeleteTag(std::string_view tag) = 0;
    virtual Status DeleteTemplate(int64_t id) = 0;
    virtual Status DeleteTemplateTag(int64_t id, std::string_view tag) = 0;
    virtual Status DeleteUser(std::string_view userID) = 0;
    // No error when the last poll succeeded (null entry); the stored text as
    // an error; "device: not found" without an entry.
    virtual Result<std::optional<std::string>> GetDeviceError(std::string_view deviceID) = 0;
    virtual Result<std::vector<User>> ListUsers() = 0;
    virtual Status SetDevice(const Device& d) = 0;
    virtual Status SetDeviceConfig(std::string_view deviceID, std::string_view stage, std::string_view configuration, bool always) = 0;
    // nullopt records a successful poll.
    virtual Status SetDeviceError(std::string_view deviceID, std::optional<std::string> error) = 0;
    virtual Status SetDeviceFolderErrors(const DeviceFolderErrors& e) = 0;
    virtual Status SetDeviceFolderSummary(const DeviceFolderSummary& s) = 0;
    virtual Status SetDeviceStatus(const DeviceStatus& s) = 0;
    virtual Status SetDeviceTag(std::string_view deviceID, std::string_view tag) = 0;
    virtual Status SetDeviceVersion(const DeviceVersion& v) = 0;
    virtual Status SetFolderLabel(std::string_view folderID, std::string_view label) = 0;
    virtual Result<int64_t> SetTemplate(const Template& t) = 0;
    virtual Status SetTemplateTag(int64_t id, std::string_view tag) = 0;
    virtual Status SetUser(const User& u) = 0;
    virtual void Stop() = 0;
};

// The whole database.
class DB : public SafeDB, public WriteDB {};

}  // namespace tavro
