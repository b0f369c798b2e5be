// An in-memory stand-in for the database with the operations that device
// monitoring uses; every other operation fails.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "store/db.hpp"

namespace tavro::testing {

// Keeps device records and polling results in maps guarded by one mutex, which the overrides that
// touch them take for themselves. Devices, configurations and errors can be read back through the
// DB interface; statuses, versions, folder summaries and folder errors can only be written through
// it, and tests look at the public maps instead. A test that reads a map while pollers may be
// running must hold mu, and must release it before calling a method that locks, because std::mutex
// is not recursive.
class FakeDB : public DB {
public:
    std::mutex mu;
    std::map<std::string, Device> devices;
    std::map<std::string, DeviceStatus> statuses;
    std::map<std::string, DeviceVersion> versions;
    // Three states are kept apart: no entry means that no error was ever set, an entry with
    // nullopt means that it was cleared, and a text is the current error.
    std::map<std::string, std::optional<std::string>> errors;
    std::vector<std::optional<std::string>> errorLog;  // every SetDeviceError in order
    std::map<std::pair<std::string, std::string>, std::string> configs;
    std::map<std::pair<std::string, std::string>, DeviceFolderSummary> summaries;
    std::map<std::pair<std::string, std::string>, DeviceFolderErrors> folderErrors;
    // Counts SetDevice only; put leaves it alone, so seeding a test does not disturb the figure.
    int setDeviceCalls = 0;
    bool failList = false;

    void put(Device d) {
        std::lock_guard l(mu);
        devices[d.DeviceID] = d;
    }
    // Removes just the device record. Configurations, errors and other results stored under the
    // same ID stay, and an unknown ID is ignored.
    void erase(const std::string& id) {
        std::lock_guard l(mu);
        devices.erase(id);
    }

    // Returning the bare unexpected value lets one helper serve every override, as it converts to
    // a Result of whatever type as well as to Status.
    static std::unexpected<Error> unsupported() { return fail("unsupported in fake"); }

    Result<std::map<std::string, std::map<std::string, int64_t>>> CountDeviceFolderErrors() override { return unsupported(); }
    // Hands out a copy, so a caller that fills in an address, as the resolver does, leaves the
    // stored record unchanged. The wrapped errNotFound can be recognised by callers and reads
    // "device: not found".
    Result<Device> GetDevice(std::string_view id) override {
        std::lock_guard l(mu);
        auto it = devices.find(std::string(id));
        if (it == devices.end()) return fail(errorf("device: %w", errNotFound));
        return it->second;
    }
    // Only the configuration text is stored, so Device and Stage are filled in from the arguments.
    // After "old" is set for DEV and "polled", that pair returns "old", while another stage that
    // was never set gives errNotFound.
    Result<DeviceConfiguration> GetDeviceConfig(std::string_view id, std::string_view stage) override {
        std::lock_guard l(mu);
        auto it = configs.find({std::string(id), std::string(stage)});
        if (it == configs.end()) return fail(errorf("config: %w", errNotFound));
        DeviceConfiguration c;
        c.Device = id;
        c.Stage = stage;
        c.Configuration = it->second;
        return c;
    }
    Result<DeviceFolderSummary> GetDeviceFolderSummary(std::string_view, std::string_view) override { return unsupported(); }
    Result<DeviceStatus> GetDeviceStatus(std::string_view) override { return unsupported(); }
    Result<DeviceVersion> GetDeviceVersion(std::string_view) override { return unsupported(); }
    Result<Template> GetTemplate(int64_t) override { return unsupported(); }
    Result<std::map<std::string, std::vector<FolderError>>> ListAllDeviceFolderErrors(std::string_view) override { return unsupported(); }
    Result<std::vector<DeviceError>> ListDeviceErrors() override { return unsupported(); }
    Result<std::vector<FolderError>> ListDeviceFolderErrors(std::string_view, std::string_view) override { return unsupported(); }
    Result<std::vector<DeviceFolderSummary>> ListDeviceFolderSummaries(std::string_view) override { return unsupported(); }
    Result<std::vector<std::string>> ListDeviceTags(std::string_view) override { return unsupported(); }
    Result<std::vector<Device>> ListDevices() override {
        std::lock_guard l(mu);
        // The switch is read under the lock, and it fails the listing even when there are devices.
        // An empty map without it is a success with an empty vector.
        if (failList) return fail("database closed");
        std::vector<Device> out;
        // The map is ordered by key, so devices come out sorted by ID, whatever order they were
        // added in.
        for (auto& [k, d] : devices) out.push_back(d);
        return out;
    }
    Result<std::vector<Device>> ListDevicesWithTag(std::string_view) override { return unsupported(); }
    Result<std::vector<FolderLabel>> ListFolders() override { return unsupported(); }
    Result<std::vector<std::string>> ListTags() override { return unsupported(); }
    Result<std::vector<std::string>> ListTemplateTags(int64_t) override { return unsupported(); }
    Result<std::vector<Template>> ListTemplates() override { return unsupported(); }
    Result<std::vector<Template>> ListTemplatesWithTag(std::string_view) override { return unsupported(); }
    Result<int64_t> NumDevices() override { return unsupported(); }

    bool AuthIsExternal() override { return false; }
    Status Authenticate(std::string_view, std::string_view) override { return unsupported(); }
    Result<std::string> CheckResetToken(std::string_view) override { return unsupported(); }
    Result<User> GetUser(std::string_view) override { return unsupported(); }
    Result<User> GetUserByEmail(std::string_view) override { return unsupported(); }
    Result<std::string> NewResetToken(std::string_view) override { return unsupported(); }

    Status DeleteDevice(std::string_view) override { return unsupported(); }
    Status DeleteDeviceTag(std::string_view, std::string_view) override { return unsupported(); }
    Status DeleteTag(std::string_view) override { return unsupported(); }
    Status DeleteTemplate(int64_t) override { return unsupported(); }
    Status DeleteTemplateTag(int64_t, std::string_view) override { return unsupported(); }
    Status DeleteUser(std::string_view) override { return unsupported(); }
    Result<std::optional<std::string>> GetDeviceError(std::string_view id) override {
        std::lock_guard l(mu);
        auto it = errors.find(std::string(id));
        // This depends on SetDeviceError alone: a device that is present in devices but never had
        // an error set or cleared is reported as not found too.
        if (it == errors.end()) return fail(errorf("device: %w", errNotFound));
        return it->second;
    }
    Result<std::vector<User>> ListUsers() override { return unsupported(); }
    // Inserts or replaces the whole record; fields left empty in the argument overwrite earlier
    // values instead of being merged.
    Status SetDevice(const Device& d) override {
        std::lock_guard l(mu);
        devices[d.DeviceID] = d;
        setDeviceCalls++;
        return {};
    }
    Status SetDeviceConfig(std::string_view id, std::string_view stage, std::string_view c, bool) override {
        std::lock_guard l(mu);
        // The views are copied into owned strings, since the caller's buffers may be gone by the
        // time the entry is read. The final bool has no effect here.
        configs[{std::string(id), std::string(stage)}] = std::string(c);
        return {};
    }
    Status SetDeviceError(std::string_view id, std::optional<std::string> e) override {
        std::lock_guard l(mu);
        errors[std::string(id)] = e;
        // The log takes repeats and clearings too, which the map would hide by keeping just the
        // last value. Entries do not name their device, so a count covers all devices together.
        errorLog.push_back(e);
        return {};
    }
    Status SetDeviceFolderErrors(const DeviceFolderErrors& e) override {
        std::lock_guard l(mu);
        // The key comes from the record itself and a new record replaces the earlier one for that
        // device and folder, so errors do not pile up from event to event.
        folderErrors[{e.Device, e.Folder}] = e;
        return {};
    }
    Status SetDeviceFolderSummary(const DeviceFolderSummary& s) override {
        std::lock_guard l(mu);
        summaries[{s.Device, s.Folder}] = s;
        return {};
    }
    Status SetDeviceStatus(const DeviceStatus& s) override {
        std::lock_guard l(mu);
        // No device record is required: a status for an ID missing from devices is stored all the
        // same.
        statuses[s.Device] = s;
        return {};
    }
    Status SetDeviceTag(std::string_view, std::string_view) override { return unsupported(); }
    Status SetDeviceVersion(const DeviceVersion& v) override {
        std::lock_guard l(mu);
        versions[v.Device] = v;
        return {};
    }
    Status SetFolderLabel(std::string_view, std::string_view) override { return unsupported(); }
    Result<int64_t> SetTemplate(const Template&) override { return unsupported(); }
    Status SetTemplateTag(int64_t, std::string_view) override { return unsupported(); }
    Status SetUser(const User&) override { return unsupported(); }
    // Nothing is released, so the maps can still be examined after a stop.
    void Stop() override {}
};

}  // namespace tavro::testing
