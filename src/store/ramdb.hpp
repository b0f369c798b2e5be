// The in-memory database persisted as one gzip-compressed JSON file.
//
// Every operation runs synchronously under the database's own lock, so a
// caller that writes and then reads sees its write; timestamps come from
// truncNow while the lock is held. The file is rewritten every 15 seconds
// by Serve and once more when it is stopped: the content is snapshotted
// under the lock (records are shared, copy-on-write, so this copies
// pointers), then serialised, compressed and written on the worker pool with
// no lock held.
#pragma once

#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/service.hpp"
#include "store/db.hpp"

namespace tavro {

class RamDB;

// Opens (or starts empty when the file does not exist) the database at
// `path`. A file that exists but cannot be read, is not gzip data or does not
// decode is an error naming the file: the caller refuses to start rather than
// overwrite it. With a non-empty `initialAdminPassword` and no users, the
// user "admin" is created with all permissions.
Result<std::shared_ptr<RamDB>> newRAMDB(std::string path, std::string initialAdminPassword);

class RamDB final : public DB, public Service {
public:
    ~RamDB() override;

    // Service: writes the file every 15 s until Stop, then once more.
    boost::asio::awaitable<void> Serve() override;
    // Cancels Serve's wait; Serve then writes the file a last time and
    // returns. When Serve is not running, Stop writes the file itself before
    // it returns.
    void Stop() override;
    std::string String() const override { return "database"; }

    // Writes the file now (the periodic write), returning its error.
    Status WriteNow();
    const std::string& path() const;

    // SafeDB
    Result<std::map<std::string, std::map<std::string, int64_t>>> CountDeviceFolderErrors() override;
    Result<Device> GetDevice(std::string_view deviceID) override;
    Result<DeviceConfiguration> GetDeviceConfig(std::string_view deviceID, std::string_view stage) override;
    Result<DeviceFolderSummary> GetDeviceFolderSummary(std::string_view deviceID, std::string_view folderID) override;
    Result<DeviceStatus> GetDeviceStatus(std::string_view deviceID) override;
    Result<DeviceVersion> GetDeviceVersion(std::string_view deviceID) override;
    Result<Template> GetTemplate(int64_t id) override;
    Result<std::map<std::string, std::vector<FolderError>>> ListAllDeviceFolderErrors(std::string_view deviceID) override;
    Result<std::vector<DeviceError>> ListDeviceErrors() override;
    Result<std::vector<FolderError>> ListDeviceFolderErrors(std::string_view deviceID, std::string_view folderID) override;
    Result<std::vector<DeviceFolderSummary>> ListDeviceFolderSummaries(std::string_view folderID) override;
    Result<std::vector<std::string>> ListDeviceTags(std::string_view deviceID) override;
    Result<std::vector<Device>> ListDevices() override;
    Result<std::vector<Device>> ListDevicesWithTag(std::string_view tag) override;
    Result<std::vector<FolderLabel>> ListFolders() override;
    Result<std::vector<std::string>> ListTags() override;
    Result<std::vector<std::string>> ListTemplateTags(int64_t id) override;
    Result<std::vector<Template>> ListTemplates() override;
    Result<std::vector<Template>> ListTemplatesWithTag(std::string_view tag) override;
    Result<int64_t> NumDevices() override;
    uint64_t DevicesRevision() override;
    Time DeviceTagsChangedAt(std::string_view deviceID) override;
    Result<std::vector<SharedDevice>> ListSharedDevices(const std::vector<std::string>& anyOfTags) override;

    // Auther. Authenticate compares with bcrypt (tens of milliseconds of
    // CPU) in the calling thread: call it from the worker pool (offload).
    bool AuthIsExternal() override { return false; }
    Status Authenticate(std::string_view userID, std::string_view password) override;
    Result<std::string> CheckResetToken(std::string_view token) override;
    Result<User> GetUser(std::string_view userID) override;
    Result<User> GetUserByEmail(std::string_view email) override;
    Result<std::string> NewResetToken(std::string_view userID) override;

    // WriteDB
    Status DeleteDevice(std::string_view deviceID) override;
    Status DeleteDeviceTag(std::string_view deviceID, std::string_view tag) override;
    Status DeleteTag(std::string_view tag) override;
    Status DeleteTemplate(int64_t id) override;
    Status DeleteTemplateTag(int64_t id, std::string_view tag) override;
    Status DeleteUser(std::string_view userID) override;
    Result<std::optional<std::string>> GetDeviceError(std::string_view deviceID) override;
    Result<std::vector<User>> ListUsers() override;
    Status SetDevice(const Device& d) override;
    Status SetDeviceConfig(std::string_view deviceID, std::string_view stage, std::string_view configuration, bool always) override;
    Status SetDeviceError(std::string_view deviceID, std::optional<std::string> error) override;
    Status SetDeviceFolderErrors(const DeviceFolderErrors& e) override;
    Status SetDeviceFolderSummary(const DeviceFolderSummary& s) override;
    Status SetDeviceStatus(const DeviceStatus& s) override;
    Status SetDeviceTag(std::string_view deviceID, std::string_view tag) override;
    Status SetDeviceVersion(const DeviceVersion& v) override;
    Status SetFolderLabel(std::string_view folderID, std::string_view label) override;
    Result<int64_t> SetTemplate(const Template& t) override;
    Status SetTemplateTag(int64_t id, std::string_view tag) override;
    Status SetUser(const User& u) override;

    struct Impl;

private:
    explicit RamDB(std::unique_ptr<Impl> impl);
    friend Result<std::shared_ptr<RamDB>> newRAMDB(std::string, std::string);
    std::unique_ptr<Impl> d_;
};

}  // namespace tavro
