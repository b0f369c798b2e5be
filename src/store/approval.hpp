// Devices that wait for an administrator's approval. A device that enrolls
// itself while approval is required carries the tag below: it is listed, but
// not polled and no tunnel is held for it, so the enrollment API key never
// goes to it, until a user who may edit devices removes the tag (or drops
// the tag altogether, approving every waiting device at once).
#pragma once

#include <algorithm>
#include <string_view>

#include "store/records.hpp"

namespace tavro {

inline constexpr std::string_view kPendingApprovalTag = "tavro:pending-approval";

inline bool pendingApproval(const Device& d) {
    return std::find(d.Tags.begin(), d.Tags.end(), kPendingApprovalTag) != d.Tags.end();
}

}  // namespace tavro
