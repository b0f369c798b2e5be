// The devices of templates from a fixed list, for tools, tests, fuzzing and
// benchmarks that render templates without a database.
#pragma once

#include <algorithm>
#include <vector>

#include "store/db.hpp"

namespace tavro {

class DeviceList : public DeviceLister {
public:
    explicit DeviceList(std::vector<Device> devices) : devices_(std::move(devices)) {}

    Result<std::vector<Device>> ListDevices() override { return devices_; }
    Result<std::vector<Device>> ListDevicesWithTag(std::string_view tag) override {
        std::vector<Device> out;
        for (auto& d : devices_)
            if (std::find(d.Tags.begin(), d.Tags.end(), tag) != d.Tags.end()) out.push_back(d);
        return out;
    }

private:
    std::vector<Device> devices_;
};

}  // namespace tavro
