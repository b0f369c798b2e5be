#include "elastic/documents.hpp"

#include <openssl/evp.h>

#include <cstdio>

#include "common/json.hpp"
#include "elastic/unidiff.hpp"
#include "keys/pem.hpp"
#include "store/records_json.hpp"

namespace tavro::elastic {

std::string idx(std::string_view base, const Time& at) {
    Civil c = toCivil(at.sec + localOffset(at.sec));
    char date[32];
    std::snprintf(date, sizeof date, "%04lld-%02d-%02d", static_cast<long long>(c.year), c.month, c.day);
    std::string out(base);
    out += '.';
    out += date;
    return out;
}

Time localNow() {
    Time t = timeNow();
    t.offset = localOffset(t.sec);
    return t;
}

monitor::DeviceEvent enrich(monitor::DeviceEvent e) {
    bool item = e.Type == "ItemStarted" || e.Type == "ItemFinished";
    bool change = e.Type == "LocalChangeDetected" || e.Type == "RemoteChangeDetected";
    if ((!item && !change) || !e.Data.isObject()) return e;
    // A copy: the payload's nodes are shared with the other sinks' events.
    Value data = e.Data.clone();
    auto& members = data.asObject();
    if (item) {
        if (const Value* err = data.find("error")) members["success"] = Value(err->isNull());
        if (const Value* it = data.find("item")) members["path"] = it->clone();
    } else if (const Value* path = data.find("path")) {
        members["item"] = path->clone();
    }
    e.Data = std::move(data);
    return e;
}

std::string eventDocument(const monitor::DeviceEvent& e) {
    JsonWriter w;
    w.beginObject();
    w.key("device");
    w.string(e.Device);
    w.key("id");
    w.integer(e.ID);
    w.key("type");
    w.string(e.Type);
    w.key("time");
    w.time(e.Time);
    w.key("data");
    w.value(e.Data);
    w.endObject();
    return w.take();
}

std::string eventID(std::string_view document) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(document.data(), document.size(), digest, &n, EVP_sha224(), nullptr);
    std::string id = pem::base64Encode(std::string_view(reinterpret_cast<const char*>(digest), n));
    while (!id.empty() && id.back() == '=') id.pop_back();
    return id;
}

std::string statusDocument(const DeviceStatus& s) { return recordJSON(s); }

std::string versionDocument(const std::string& deviceID, DeviceVersion v) {
    v.Device = deviceID;
    return recordJSON(v);
}

std::string connectionsDocument(const DeviceConnections& c, const Time& now) {
    DeviceConnection total = c.Total;
    total.At = now;
    return recordJSON(total);
}

Result<std::string> configChangeDocument(const std::string& deviceID, const std::string& diff, const std::string& newConfig,
                                         const std::string& oldConfig, const Time& now) {
    auto embedded = [](const std::string& text) -> Result<Value> {
        auto v = parseJSON(text, JsonReadOptions{.intNumbers = true});
        if (!v) return fail(Error::wrap("json: error calling MarshalJSON for type json.RawMessage: " + v.error().message(), v.error()));
        return v;
    };
    auto newValue = embedded(newConfig);
    if (!newValue) return fail(newValue.error());
    auto oldValue = embedded(oldConfig);
    if (!oldValue) return fail(oldValue.error());
    JsonWriter w;
    w.beginObject();
    w.key("at");
    w.time(now);
    w.key("device");
    w.string(deviceID);
    w.key("diff");
    w.string(diff);
    w.key("new");
    w.value(*newValue);
    w.key("old");
    w.value(*oldValue);
    w.endObject();
    if (!w.ok()) return fail("json: unsupported value in a configuration");
    return w.take();
}

std::string configDiff(const std::string& deviceID, const std::string& newConfig, const std::string& oldConfig) {
    return unifiedDiff(splitLines(oldConfig), splitLines(newConfig), deviceID + ".json.old", deviceID + ".json.new", 2);
}

}  // namespace tavro::elastic
