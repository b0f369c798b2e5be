// Syncthing device IDs in their text form: base32 of the SHA-256 digest of the
// certificate, four Luhn mod 32 check characters, eight dash-separated groups.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tavro {

using DeviceDigest = std::array<uint8_t, 32>;

// The 63-character text of a digest; the all-zero digest prints as empty text.
std::string deviceIDFromDigest(const DeviceDigest& d);
// The device ID of a DER-encoded certificate.
std::string deviceIDFromCertificate(std::string_view der);
// Parses the text form (dashes and spaces ignored, letters upper-cased, check
// characters verified) back to the digest.
Result<DeviceDigest> parseDeviceID(std::string_view text);
// The Luhn mod 32 check character of a group of base32 characters.
char luhn32(std::string_view group);

}  // namespace tavro
