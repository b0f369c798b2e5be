// The tag routes (a device's or a template's tags are under theirs).
#include "api/handlers.hpp"

namespace tavro::api {

namespace asio = boost::asio;
using Req = net::Request;

void registerTagsAPI(RouteGroup& g, std::shared_ptr<Deps> d) {
    auto& db = d->db;
    g.handle("listTags", {"GET"}, "", jsonHandler([db](Req&) -> asio::awaitable<ServeResult> {
        co_return valueOf(db->ListTags(), false);
    }));
    // Dropping a tag touches devices and templates: both rights, devices first.
    g.handle("deleteTag", {"DELETE"}, "/{tag}", jsonHandler([db](Req& r) -> asio::awaitable<ServeResult> {
        co_return statusOnly(db->DeleteTag(trimSpace(r.var("tag"))));
    }), {[](net::Handler h) { return requireEditDevicesPermission(std::move(h)); },
         [](net::Handler h) { return requireEditTemplatesPermission(std::move(h)); }});
}

}  // namespace tavro::api
