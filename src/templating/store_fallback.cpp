// Definitions the store module provides; compiled only into builds that do
// not have the store module, so that the templating module links on its own.
#include "store/db.hpp"
#include "store/records.hpp"

namespace tavro {

const Error errUnknownOp = Error::sentinel("unknown operation; valid operations are `remove` and `set`");

std::string Device::Address() const {
    if (APIAddress.empty() || APIPort == 0) return "";
    if (APIAddress.find(':') != std::string::npos) return "[" + APIAddress + "]:" + std::to_string(APIPort);
    return APIAddress + ":" + std::to_string(APIPort);
}

bool Device::Equal(const Device& o) const {
    return Tags == o.Tags && DeviceID == o.DeviceID && APIKey == o.APIKey && APIPort == o.APIPort && APIAddress == o.APIAddress &&
           Label == o.Label;
}

}  // namespace tavro
