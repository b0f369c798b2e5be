// What a user without the right to edit devices may not read: a device's
// Syncthing API key, and the credentials a device's configuration holds.
// The key is full control of the device (its REST API), the GUI password
// hash is one offline guess away from it, and an untrusted device's folder
// password decrypts that folder's data. Such a user may read everything else
// about devices; the answers keep the shape editors get.
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/value.hpp"
#include "store/records.hpp"
#include "store/users.hpp"

namespace tavro::api {

// What replaces a secret that is set (an empty one stays empty, so that a
// reader still sees that none is set). Of fixed length: it tells nothing
// of the secret.
inline constexpr std::string_view kMaskedSecret = "********";

// Whether the request's user may read device secrets: editDevices (who may
// set a device's key may read it). No user: no.
bool maySeeDeviceSecrets(const User* user);

// A device as an editor gets it, with "apiKey" left out and, when a key is
// stored, "apiKeySet": true in its place.
void writeDeviceWithoutKey(JsonWriter& w, const Device& d);

// Replaces in place, in a Syncthing configuration (the REST form, with
// "folders" and "devices" as lists or keyed by ID): "gui.apiKey",
// "gui.password", each folder's devices' "encryptionPassword" (also under
// "defaults.folder"), and the "token" of relay addresses in
// "options.listenAddresses", each device's "addresses" and
// "defaults.device.addresses". Keys match without regard to letter case, as
// Syncthing reads them.
void maskConfigSecrets(const Value& cfg);

// A stored configuration record as such a user reads it: its text parsed,
// masked and written again in the configuration form. Text that is not a
// JSON object cannot be checked, so all of it is replaced.
DeviceConfiguration maskedConfiguration(DeviceConfiguration c);

}  // namespace tavro::api
