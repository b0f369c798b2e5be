// Registration of the resource handlers on the "/api/v1" group.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/internal.hpp"
#include "api/router.hpp"

namespace tavro::api {

void registerDevicesAPI(RouteGroup& g, std::shared_ptr<Deps> d);
void registerFoldersAPI(RouteGroup& g, std::shared_ptr<Deps> d);
void registerTagsAPI(RouteGroup& g, std::shared_ptr<Deps> d);
void registerSummaryAPI(RouteGroup& g, std::shared_ptr<Deps> d);
void registerTemplatesAPI(RouteGroup& g, std::shared_ptr<Deps> d);
void registerUsersAPI(RouteGroup& g, std::shared_ptr<Deps> d);

// Query tag lists: cut at ",", empty pieces dropped, nothing trimmed.
std::vector<std::string> split(std::string_view text);
bool in(std::string_view text, const std::vector<std::string>& list);
// The sum of the counters "globalBytes" to "needSymlinks"; nothing else.
DeviceFolderSummary addFolderSums(const DeviceFolderSummary& a, const DeviceFolderSummary& b);

// An empty answer for a write that succeeded, else its error.
ServeResult statusOnly(Status s);
// A tag length check shared by the tag routes.
Status checkTagLength(const std::string& tag);
// An ID that a record is stored under ("device ID", "user ID"): valid UTF-8,
// or no listing could name it, and not blank. Both are bad requests (400).
Status checkStoredID(std::string_view what, std::string_view id);

// Adapts a plain coroutine that returns a result into a route handler.
template <class T>
ServeResult valueOf(Result<T> r, bool nullWhenEmpty = false);

}  // namespace tavro::api

#include "api/rest_json.hpp"

namespace tavro::api {
template <class T>
ServeResult valueOf(Result<T> r, bool nullWhenEmpty) {
    if (!r) return fail(r.error());
    if constexpr (requires { r->begin(); } && !std::is_same_v<T, std::string>) {
        return reply([v = std::move(*r), nullWhenEmpty](JsonWriter& w) { writeList(w, v, nullWhenEmpty); });
    } else {
        return reply([v = std::move(*r)](JsonWriter& w) { writeJSON(w, v); });
    }
}
}  // namespace tavro::api
