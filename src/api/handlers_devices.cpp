// The device routes.
#include <array>
#include <mutex>

#include "api/device_list.hpp"
#include "api/handlers.hpp"
#include "api/secrets.hpp"

namespace tavro::api {

namespace asio = boost::asio;
using Req = net::Request;

// db is a reference into d, which ends with this call; the handlers capture it by value and so
// keep their own copy.
void registerDevicesAPI(RouteGroup& g, std::shared_ptr<Deps> d) {
    auto& db = d->db;
    // Given to the four routes that write; the read routes do without it and instead withhold
    // secrets in their answers.
    auto ed = [](net::Handler h) { return requireEditDevicesPermission(std::move(h)); };

    g.handle("listDeviceErrors", {"GET"}, "/errors", jsonHandler([db](Req&) -> asio::awaitable<ServeResult> {
        co_return valueOf(db->ListDeviceErrors(), true);
    }));
    g.handle("getDevice", {"GET"}, "/{deviceID}", jsonHandler([db](Req& r) -> asio::awaitable<ServeResult> {
        auto dev = db->GetDevice(r.var("deviceID"));
        // A failed lookup leaves here as well, so the line below can rely on a device being
        // present.
        if (!dev || maySeeDeviceSecrets(contextUser(r))) co_return valueOf(std::move(dev));
        co_return reply([d = std::move(*dev)](JsonWriter& w) { writeDeviceWithoutKey(w, d); });
    }));
    g.handle("listDeviceTags", {"GET"}, "/{deviceID}/tags", jsonHandler([db](Req& r) -> asio::awaitable<ServeResult> {
        co_return valueOf(db->ListDeviceTags(r.var("deviceID")), true);
    }));
    g.handle("getDeviceStatus", {"GET"}, "/{deviceID}/status", jsonHandler([db](Req& r) -> asio::awaitable<ServeResult> {
        co_return valueOf(db->GetDeviceStatus(r.var("deviceID")));
    }));
    g.handle("getDeviceVersion", {"GET"}, "/{deviceID}/version", jsonHandler([db](Req& r) -> asio::awaitable<ServeResult> {
        co_return valueOf(db->GetDeviceVersion(r.var("deviceID")));
    }));
    g.handle("getDeviceConfig", {"GET"}, "/{deviceID}/config/{stage}", jsonHandler([db](Req& r) -> asio::awaitable<ServeResult> {
        auto cfg = db->GetDeviceConfig(r.var("deviceID"), r.var("stage"));
        // Masking needs a configuration, so an error skips it and is answered by valueOf.
        if (cfg && !maySeeDeviceSecrets(contextUser(r))) cfg = maskedConfiguration(std::move(*cfg));
        co_return valueOf(std::move(cfg));
    }));
    // The untagged list, encoded, for the database's devices revision it was
    // built at: a fleet's list is read far more often than it changes. Any
    // list is built from encodings kept per device. Users who may not read
    // API keys get the list without them: each form has its own kept list
    // and encodings, so that neither can be answered for the other.
    struct KeptList {
        std::mutex mu;
        uint64_t revision = 0;
        std::shared_ptr<const std::string> json;
        DeviceListEncoder encoder;
        explicit KeptList(bool withKeys) : encoder(withKeys) {}
    };
    // Index 0 is the form without keys, 1 the one with them; the handler's choice below must
    // match. The pointers let all requests share the same two lists, as a mutex cannot be copied.
    std::array<std::shared_ptr<KeptList>, 2> forms{std::make_shared<KeptList>(false), std::make_shared<KeptList>(true)};
    g.handle("listDevices", {"GET"}, "", jsonHandler([db, forms](Req& r) -> asio::awaitable<ServeResult> {
        if (r.method != "GET") co_return fail(errNoMethod);
        KeptList* kept = forms[maySeeDeviceSecrets(contextUser(r)) ? 1 : 0].get();
        auto tags = split(r.query("tags").value_or(""));
        // Read the revision before the list: the list is then at least as
        // new as the revision it is kept for.
        uint64_t revision = tags.empty() ? db->DevicesRevision() : 0;
        std::shared_ptr<const std::string> json;
        if (revision != 0) {
            // Held only while the pointer is copied. Encoding runs outside this lock, so two
            // requests may build the same list at once, which costs time but gives each a full
            // answer.
            std::lock_guard lock(kept->mu);
            if (kept->revision == revision) json = kept->json;
        }
        if (!json) {
            auto devices = db->ListSharedDevices(tags);
            if (!devices) co_return fail(devices.error());
            json = std::make_shared<const std::string>(kept->encoder.encode(*devices));
            if (revision != 0) {
                std::lock_guard lock(kept->mu);
                // A slow request must not replace a newer list: if it read revision 7 and another
                // has stored 8 meanwhile, 7 > 8 is false and 8 stays, while the slow one still
                // answers with its own list.
                if (revision > kept->revision) {
                    kept->revision = revision;
                    kept->json = json;
                }
            }
        }
        // The writer holds its own pointer, so the text lives on even if another request replaces
        // the kept list before it is written.
        co_return reply([json](JsonWriter& w) {
            w.buffer().reserve(json->size() + 1);
            w.raw(*json);
        });
    }));
    g.handle("putDeviceTag", {"PUT"}, "/{deviceID}/tags/{tag}", jsonHandler([db](Req& r) -> asio::awaitable<ServeResult> {
        if (auto s = checkStoredID("device ID", r.var("deviceID")); !s) co_return fail(s.error());
        // Trimmed before the length check, so outer spaces do not count towards the limit; the
        // delete route trims too, so both name the same stored tag.
        std::string tag(trimSpace(r.var("tag")));
        if (auto s = checkTagLength(tag); !s) co_return fail(s.error());
        co_return statusOnly(db->SetDeviceTag(r.var("deviceID"), tag));
    }), {ed});
    g.handle("deleteDeviceTag", {"DELETE"}, "/{deviceID}/tags/{tag}", jsonHandler([db](Req& r) -> asio::awaitable<ServeResult> {
        co_return statusOnly(db->DeleteDeviceTag(r.var("deviceID"), trimSpace(r.var("tag"))));
    }), {ed});
    g.handle("putDevice", {"PUT"}, "/{deviceID}", jsonHandler([db](Req& r) -> asio::awaitable<ServeResult> {
        std::string id = r.var("deviceID");
        if (auto s = checkStoredID("device ID", id); !s) co_return fail(s.error());
        auto dev = decodeDevice(r.body);
        if (!dev) co_return fail(dev.error());
        // The path decides the ID. A body without one takes it over, while a body naming "B" sent
        // to the path of "A" is a bad request, so a device cannot be stored under another's ID by
        // mistake.
        if (!dev->DeviceID.empty() && dev->DeviceID != id) co_return fail(errBadRequest);
        dev->DeviceID = id;
        dev->APIAddress = trimSpace(dev->APIAddress);
        dev->APIKey = trimSpace(dev->APIKey);
        dev->Label = trimSpace(dev->Label);
        if (auto s = db->SetDevice(*dev); !s) co_return fail(s.error());
        // Answers with the device as passed to the store, with the path's ID and the trimmed
        // fields, not with the body as sent.
        co_return valueOf(Result<Device>(std::move(*dev)));
    }), {ed});
    g.handle("deleteDevice", {"DELETE"}, "/{deviceID}", jsonHandler([db](Req& r) -> asio::awaitable<ServeResult> {
        co_return statusOnly(db->DeleteDevice(r.var("deviceID")));
    }), {ed});
}

}  // namespace tavro::api
