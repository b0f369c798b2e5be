// A small device configuration and two devices, as the template and script
// targets see them (a list for templates, a database for scripts).
#pragma once

#include "common/json.hpp"
#include "support.hpp"
#include "store/ramdb.hpp"
#include "templating/device_list.hpp"

namespace fuzz {

// Both IDs are repeated literally in the JSON below. Change them in both places, or the stored
// devices no longer match the configuration's entries.
inline constexpr const char* kDeviceA = "MFZWI3D-BONSGYC-YLTMRWG-C43ENR5-QXGZDMM-FZWI3DP-BONSGYY-LTMRWAD";
inline constexpr const char* kDeviceB = "P56IOI7-MZJNU2Y-IQGDREY-DM2MGTI-MGL3BXN-PQ6W5BM-TBBZ4TJ-XZWICQ2";

// The text is parsed again at each call, so every caller owns its tree and can change it without
// affecting the next input.
inline tavro::Value smallConfiguration() {
    static const char* text = R"({
  "version": 37,
  "folders": [
    {"id": "default", "label": "Default Folder", "path": "/srv/sync", "type": "sendreceive",
     "rescanIntervalS": 3600, "fsWatcherEnabled": true,
     "devices": [{"deviceID": "MFZWI3D-BONSGYC-YLTMRWG-C43ENR5-QXGZDMM-FZWI3DP-BONSGYY-LTMRWAD", "introducedBy": ""}]}
  ],
  "devices": [
    {"deviceID": "MFZWI3D-BONSGYC-YLTMRWG-C43ENR5-QXGZDMM-FZWI3DP-BONSGYY-LTMRWAD", "name": "alpha",
     "addresses": ["dynamic"], "compression": "metadata", "paused": false},
    {"deviceID": "P56IOI7-MZJNU2Y-IQGDREY-DM2MGTI-MGL3BXN-PQ6W5BM-TBBZ4TJ-XZWICQ2", "name": "beta",
     "addresses": ["tcp://192.0.2.7:22000"], "compression": "always", "paused": true}
  ],
  "gui": {"enabled": true, "address": "127.0.0.1:8384", "apiKey": "k", "theme": "default"},
  "options": {"listenAddresses": ["default"], "globalAnnounceEnabled": true, "maxSendKbps": 0,
              "urAccepted": -1, "relaysEnabled": true}
})";
    auto v = tavro::parseJSON(text, tavro::JsonReadOptions{.intNumbers = true});
    // The literal is checked only when it runs: an edit that breaks its JSON stops the target at
    // first use, not at build time.
    check(bool(v), "the configuration fixture does not parse");
    return std::move(*v);
}

// The tags overlap on purpose of selection: "office" matches both devices, "linux" only alpha.
inline std::vector<tavro::Device> twoDevices() {
    tavro::Device a;
    a.DeviceID = kDeviceA;
    a.Label = "alpha";
    a.Tags = {"linux", "office"};
    a.APIAddress = "192.0.2.1";
    a.APIPort = 8384;
    tavro::Device b;
    b.DeviceID = kDeviceB;
    b.Label = "beta";
    b.Tags = {"office"};
    return {a, b};
}

// Built on the first call and shared afterwards. The reference is not const, so a change made
// through it would be seen by later inputs.
inline tavro::DeviceList& deviceList() {
    static tavro::DeviceList list(twoDevices());
    return list;
}

// The database of scripts: the two devices with their tags, held in memory
// (its file is never written).
inline tavro::SafeDB& deviceDB() {
    // The lambda fills the database once, at the first call. The static pointer then keeps it
    // alive, so the returned reference stays valid between inputs.
    static std::shared_ptr<tavro::RamDB> db = [] {
        auto r = tavro::newRAMDB(scratchPath(".db"), "");
        check(bool(r), "the database does not open");
        for (auto& d : twoDevices()) {
            // The device is stored first and its tags follow through calls of their own, each of
            // them checked, so no target runs on a half-filled database.
            check(bool((*r)->SetDevice(d)), "the device is not stored");
            for (auto& tag : d.Tags) check(bool((*r)->SetDeviceTag(d.DeviceID, tag)), "the tag is not stored");
        }
        return *r;
    }();
    return *db;
}

}  // namespace fuzz
