/*
 * Turns CIDR text into address prefixes and tests addresses against them. Network items and tested
 * addresses both go through parseIP, so the two sides meet in one form: a family flag and 16
 * bytes. parseNetworks returns the error of the first bad item instead of a partial list, and
 * contains scans the finished list without keeping state.
 */
#include "enroll/networks.hpp"

#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "common/format.hpp"
#include "common/strings.hpp"

namespace tavro::enroll {

namespace asio = boost::asio;

namespace {

bool parseIP(std::string_view text, Network& out) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(std::string(text), ec);
    if (ec) return false;
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    out.bytes.fill(0);
    if (ip.is_v4()) {
        auto b = ip.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), out.bytes.begin());
        out.v6 = false;
    } else {
        out.bytes = ip.to_v6().to_bytes();
        out.v6 = true;
    }
    return true;
}

// Whether the first `prefix` bits of a and b are the same.
bool samePrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int prefix) {
    int i = 0;
    for (; prefix >= 8; prefix -= 8, ++i)
        if (a[i] != b[i]) return false;
    // A /128 leaves the loop with i at 16, so this return also keeps the index inside the array.
    if (prefix == 0) return true;
    uint8_t mask = uint8_t(0xff << (8 - prefix));
    return (a[i] & mask) == (b[i] & mask);
}

}  // namespace

Result<std::vector<Network>> parseNetworks(const std::vector<std::string>& values) {
    std::vector<Network> out;
    for (std::string_view value : values) {
        while (!value.empty()) {
            auto comma = value.find(',');
            std::string_view item = trimSpace(value.substr(0, comma));
            value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
            if (item.empty()) continue;
            auto slash = item.find('/');
            Network n;
            if (!parseIP(item.substr(0, slash), n)) return fail(strprintf("invalid network %q: not an IP address", item));
            int max = n.v6 ? 128 : 32;
            n.prefix = max;
            if (slash != std::string_view::npos) {
                std::string_view bits = item.substr(slash + 1);
                auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n.prefix);
                // from_chars takes a minus sign and stops at the first non-digit, hence the range
                // and end checks: "/-1", "/8x" and an IPv4 "/33" all fail.
                if (ec != std::errc() || end != bits.data() + bits.size() || bits.empty() || n.prefix < 0 || n.prefix > max)
                    return fail(strprintf("invalid network %q: the prefix length must be 0 to %d", item, max));
            }
            Network masked = n;
            for (int bit = n.prefix; bit < max; ++bit) masked.bytes[bit / 8] &= uint8_t(~(0x80 >> (bit % 8)));
            if (masked.bytes != n.bytes) return fail(strprintf("invalid network %q: host bits are set (%s)", item, networkText(masked)));
            out.push_back(n);
        }
    }
    return out;
}

bool contains(const std::vector<Network>& networks, std::string_view ip) {
    Network addr;
    if (!parseIP(ip, addr)) return false;
    for (const auto& n : networks)
        if (n.v6 == addr.v6 && samePrefix(n.bytes, addr.bytes, n.prefix)) return true;
    return false;
}

std::string networkText(const Network& n) {
    std::string ip;
    if (n.v6) {
        ip = asio::ip::address_v6(n.bytes).to_string();
    } else {
        ip = asio::ip::address_v4(asio::ip::address_v4::bytes_type{n.bytes[0], n.bytes[1], n.bytes[2], n.bytes[3]}).to_string();
    }
    return strprintf("%s/%d", ip, n.prefix);
}

}  // namespace tavro::enroll
