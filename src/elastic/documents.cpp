/*
 * Turns device events, records and configuration changes into the JSON documents and index names
 * used for the cluster. An event's payload keeps its own text as far as possible: enrich edits it
 * member by member, eventDocument inserts it raw, and eventID derives an ID from a finished
 * document. No state is kept between calls.
 */
#include "elastic/documents.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include "common/json.hpp"
#include "elastic/unidiff.hpp"
#include "keys/pem.hpp"
#include "store/records_json.hpp"

namespace tavro::elastic {

// Shifts the instant by the local offset and splits it as if it were UTC, so the day is the local
// one: 23:30 UTC with an offset of 3600 seconds belongs to the next day's index. The offset stored
// in the argument is not used.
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

namespace {

// The payload's text: as the device sent it, or written from the value for
// events made here.
std::string payloadText(const monitor::DeviceEvent& e) {
    if (!e.DataText.empty()) return e.DataText;
    return toJSON(e.Data).value_or("null");
}

}  // namespace

// Item events gain "success" and "path", change events gain "item". For example
// {"item":"a","error":null} becomes {"item":"a","error":null,"success":true,"path":"a"}. Other
// types, and payloads that are not objects, come back unchanged.
monitor::DeviceEvent enrich(monitor::DeviceEvent e) {
    bool item = e.Type == "ItemStarted" || e.Type == "ItemFinished";
    bool change = e.Type == "LocalChangeDetected" || e.Type == "RemoteChangeDetected";
    if (!item && !change) return e;
    std::string text = payloadText(e);
    auto members = rawObjectMembers(text);
    if (!members) return e;
    // Of several members with the same key, the last one counts.
    auto find = [&](std::string_view key) -> const RawMember* {
        const RawMember* found = nullptr;
        for (const auto& m : *members)
            if (m.key == key) found = &m;
        return found;
    };
    // Members to set, in the order they are added.
    std::vector<std::pair<std::string_view, std::string>> added;
    if (item) {
        // Only a literal null means success; without an "error" member nothing is claimed either
        // way. Values are copied as raw JSON, so strings keep their quotes and escapes.
        if (const RawMember* err = find("error")) added.emplace_back("success", err->value == "null" ? "true" : "false");
        if (const RawMember* it = find("item")) added.emplace_back("path", std::string(it->value));
    } else if (const RawMember* path = find("path")) {
        added.emplace_back("item", std::string(path->value));
    }
    if (added.empty()) {
        // Keeps the text even though nothing was added, so that it need not be written from the
        // value again.
        e.DataText = std::move(text);
        return e;
    }
    // The received members in their order with their text; a member that is
    // set takes its new value in its place, the others go at the end.
    std::string out = "{";
    auto member = [&](std::string_view key, std::string_view value) {
        if (out.size() > 1) out += ',';
        out.append("\"").append(key).append("\":").append(value);
    };
    for (const auto& m : *members) {
        auto set = std::find_if(added.begin(), added.end(), [&](auto& a) { return a.first == m.key; });
        if (set == added.end()) {
            member(m.key, m.value);
        } else {
            member(m.key, set->second);
            // Empty marks the value as written, so the loop below does not append it a second
            // time.
            set->second.clear();
        }
    }
    for (const auto& [key, value] : added)
        if (!value.empty()) member(key, value);
    out += '}';
    e.DataText = std::move(out);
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
    // Goes in without being parsed, so it has to be valid JSON already.
    w.raw(payloadText(e));
    w.endObject();
    return w.take();
}

// Equal documents get equal IDs, while a change in member order or spacing gives another. The 28
// digest bytes take 38 base64 characters once the two "=" are removed.
std::string eventID(std::string_view document) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(document.data(), document.size(), digest, &n, EVP_sha224(), nullptr);
    std::string id = pem::base64Encode(std::string_view(reinterpret_cast<const char*>(digest), n));
    while (!id.empty() && id.back() == '=') id.pop_back();
    return id;
}

std::string statusDocument(const DeviceStatus& s) { return recordJSON(s); }

// The record is a copy, so setting the device leaves the caller's untouched.
std::string versionDocument(const std::string& deviceID, DeviceVersion v) {
    v.Device = deviceID;
    return recordJSON(v);
}

// Only the total is written, with its time replaced by the given one.
std::string connectionsDocument(const DeviceConnections& c, const Time& now) {
    DeviceConnection total = c.Total;
    total.At = now;
    return recordJSON(total);
}

// Both configurations are parsed before anything is written, so invalid JSON gives an error and no
// partial document. They are embedded as JSON values, while the diff is a string.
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
    // The old text goes first here, although it is the last parameter; swapped, additions would
    // show as removals.
    return unifiedDiff(splitLines(oldConfig), splitLines(newConfig), deviceID + ".json.old", deviceID + ".json.new", 2);
}

}  // namespace tavro::elastic
