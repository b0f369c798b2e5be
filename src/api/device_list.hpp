// The device list answer, kept encoded device by device.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/db.hpp"

namespace tavro::api {

// Encodes device lists as the API answers them, keeping each device's
// encoding for as long as its stored record and its tags stay the same (a
// change to a device stores a new record). In a polled fleet every poll
// stores a new record for one device, so the list as a whole is rarely the
// same twice, while most of its devices are.
class DeviceListEncoder {
public:
    // Without `withKeys` each device is written without its API key (for
    // users who may not read it); one encoder keeps one form only.
    explicit DeviceListEncoder(bool withKeys = true) : withKeys_(withKeys) {}

    // The indented JSON list of `devices` ordered by label, or device ID
    // where the label is empty, and by device ID among equal labels.
    std::string encode(const std::vector<SharedDevice>& devices);

    // The number of devices whose encoding is kept.
    size_t kept();

private:
    struct Element {
        std::shared_ptr<const Device> record;  // held, so its address is not reused
        std::vector<std::string> tags;
        std::string json;  // as written at depth one of the list
    };
    const bool withKeys_;
    std::mutex mu_;
    std::unordered_map<const Device*, Element> elements_;  // by stored record
    size_t missesSinceSweep_ = 0;
};

}  // namespace tavro::api
