// A read-only database over a fixed list of devices: what the template
// functions need (ListDevices, ListDevicesWithTag, GetDevice); every other
// read answers "not found". Used by tools, tests and benchmarks.
#pragma once

#include <algorithm>
#include <vector>

#include "store/db.hpp"

namespace tavro {

// Serves device queries from a vector kept in memory, scanning it from the front on each lookup,
// so results follow the vector's order. The constructor fills the vector and the methods only read
// it; what they return is copied out, so a caller may change a result without touching the list.
// Reads that the list does not answer share the error built by nf(), which wraps errNotFound, the
// same one GetDevice gives for an unknown ID.
class DeviceListDB : public SafeDB {
public:
    explicit DeviceListDB(std::vector<Device> devices) : devices_(std::move(devices)) {}

    Result<std::vector<Device>> ListDevices() override { return devices_; }
    // The tag must match exactly. A tag that no device carries gives an empty list, not an error,
    // unlike an unknown ID in GetDevice.
    Result<std::vector<Device>> ListDevicesWithTag(std::string_view tag) override {
        std::vector<Device> out;
        for (auto& d : devices_)
            if (std::find(d.Tags.begin(), d.Tags.end(), tag) != d.Tags.end()) out.push_back(d);
        return out;
    }
    Result<Device> GetDevice(std::string_view id) override {
        // IDs are compared byte for byte, and the first match wins when two entries share an ID.
        for (auto& d : devices_)
            if (d.DeviceID == id) return d;
        return fail(nf());
    }
    // Counts entries, not distinct IDs: a list holding the same ID twice gives 2.
    Result<int64_t> NumDevices() override { return static_cast<int64_t>(devices_.size()); }

    Result<std::map<std::string, std::map<std::string, int64_t>>> CountDeviceFolderErrors() override { return fail(nf()); }
    Result<DeviceConfiguration> GetDeviceConfig(std::string_view, std::string_view) override { return fail(nf()); }
    Result<DeviceFolderSummary> GetDeviceFolderSummary(std::string_view, std::string_view) override { return fail(nf()); }
    Result<DeviceStatus> GetDeviceStatus(std::string_view) override { return fail(nf()); }
    Result<DeviceVersion> GetDeviceVersion(std::string_view) override { return fail(nf()); }
    Result<Template> GetTemplate(int64_t) override { return fail(nf()); }
    Result<std::map<std::string, std::vector<FolderError>>> ListAllDeviceFolderErrors(std::string_view) override { return fail(nf()); }
    Result<std::vector<DeviceError>> ListDeviceErrors() override { return fail(nf()); }
    Result<std::vector<FolderError>> ListDeviceFolderErrors(std::string_view, std::string_view) override { return fail(nf()); }
    Result<std::vector<DeviceFolderSummary>> ListDeviceFolderSummaries(std::string_view) override { return fail(nf()); }
    Result<std::vector<std::string>> ListDeviceTags(std::string_view) override { return fail(nf()); }
    Result<std::vector<FolderLabel>> ListFolders() override { return fail(nf()); }
    // Fails even when the listed devices carry tags; ListDevicesWithTag is the way to use those.
    Result<std::vector<std::string>> ListTags() override { return fail(nf()); }
    Result<std::vector<std::string>> ListTemplateTags(int64_t) override { return fail(nf()); }
    Result<std::vector<Template>> ListTemplates() override { return fail(nf()); }
    Result<std::vector<Template>> ListTemplatesWithTag(std::string_view) override { return fail(nf()); }

private:
    static Error nf() { return Error::wrap("device: not found", errNotFound); }
    std::vector<Device> devices_;
};

}  // namespace tavro
