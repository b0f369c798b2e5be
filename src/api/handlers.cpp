// Helpers shared by the resource handlers.
#include <algorithm>

#include "api/handlers.hpp"
#include "common/utf8.hpp"

namespace tavro::api {

// Each round takes the text up to the next comma, or to the end for the last piece: "a,,b" gives
// "a" and "b".
std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= text.size()) {
        size_t j = text.find(',', i);
        if (j == std::string_view::npos) j = text.size();
        if (j > i) out.emplace_back(text.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

bool in(std::string_view text, const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

Status checkTagLength(const std::string& tag) {
    // The limit counts bytes, not characters: 255 pass, 256 fail.
    if (tag.size() > 255) return fail(strprintf("tag length %d exceeds maximum 255", static_cast<int64_t>(tag.size())));
    return {};
}

// Trimming only tests for blankness; the ID itself is not changed, so one with outer spaces passes
// and callers store it as given.
Status checkStoredID(std::string_view what, std::string_view id) {
    if (!utf8::valid(id)) return fail(Error::wrap(strprintf("%s %s is not valid UTF-8", what, quoteShort(id)), errBadRequest));
    if (trimSpace(id).empty()) return fail(Error::wrap(strprintf("%s is empty", what), errBadRequest));
    return {};
}

ServeResult statusOnly(Status s) {
    if (!s) return fail(s.error());
    return noValue();
}

}  // namespace tavro::api
