// A small device configuration and a database of two devices, as the
// template and script targets see them.
#pragma once

#include "common/json.hpp"
#include "support.hpp"
#include "templating/device_list_db.hpp"

namespace fuzz {

inline constexpr const char* kDeviceA = "MFZWI3D-BONSGYC-YLTMRWG-C43ENR5-QXGZDMM-FZWI3DP-BONSGYY-LTMRWAD";
inline constexpr const char* kDeviceB = "P56IOI7-MZJNU2Y-IQGDREY-DM2MGTI-MGL3BXN-PQ6W5BM-TBBZ4TJ-XZWICQ2";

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
    check(bool(v), "the configuration fixture does not parse");
    return std::move(*v);
}

inline tavro::DeviceListDB& deviceDB() {
    static tavro::DeviceListDB db([] {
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
        return std::vector<tavro::Device>{a, b};
    }());
    return db;
}

}  // namespace fuzz
