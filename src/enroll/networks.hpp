// The networks that devices may enroll from: a list of CIDR prefixes, each
// IPv4 or IPv6.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tavro::enroll {

struct Network {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
    int prefix = 0;
    friend bool operator==(const Network&, const Network&) = default;
};

// Parses "10.0.0.0/8", "2001:db8::/32" or a bare address (one host). Each
// value may hold several, separated by commas. Host bits set in a prefix
// ("10.1.2.3/8") are an error: the text would not mean what it says.
Result<std::vector<Network>> parseNetworks(const std::vector<std::string>& values);

// Whether the IP text (as remoteIP gives it: IPv4 dotted, IPv6 compressed)
// lies in one of the networks. Text that is no IP lies in none.
bool contains(const std::vector<Network>& networks, std::string_view ip);

// The text form, "10.0.0.0/8".
std::string networkText(const Network& n);

}  // namespace tavro::enroll
