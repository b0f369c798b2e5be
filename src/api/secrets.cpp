/*
 * Keeps device credentials out of API answers: device records are written without their key, and
 * secrets inside Syncthing configurations are replaced by a fixed mask. maskedConfiguration parses
 * the stored text, hands the tree to maskConfigSecrets and writes it out again. The small walkers
 * find members and visit elements, and pass them as writable references to the masking functions.
 * Masking works in place even through a const Value&, so a caller's own tree changes with it.
 */
#include "api/secrets.hpp"

#include <optional>

#include "common/utf8.hpp"

namespace tavro::api {

bool maySeeDeviceSecrets(const User* user) { return user && user->Permissions.EditDevices; }

// The members in the order the record writes them, "apiKey" exchanged.
void writeDeviceWithoutKey(JsonWriter& w, const Device& d) {
    w.beginObject();
    w.key("deviceID");
    w.string(d.DeviceID);
    // Written only when a key is stored; without one the member is absent, not false.
    if (!d.APIKey.empty()) {
        w.key("apiKeySet");
        w.boolean(true);
    }
    w.key("apiPort");
    w.integer(d.APIPort);
    if (!d.APIAddress.empty()) {
        w.key("apiAddress");
        w.string(d.APIAddress);
    }
    w.key("apiReverseHTTP");
    w.boolean(d.APIReverseHTTP);
    if (!d.Label.empty()) {
        w.key("label");
        w.string(d.Label);
    }
    if (!d.Tags.empty()) {
        w.key("tags");
        w.beginArray();
        for (auto& t : d.Tags) w.string(t);
        w.endArray();
    }
    w.key("createdAt");
    w.time(d.CreatedAt);
    w.key("updatedAt");
    w.time(d.UpdatedAt);
    w.endObject();
}

namespace {

// The members of an object whose key is `key` in any letter case (Syncthing
// reads its configuration so: a template may have written either form).
template <class F>
void eachMember(const Value& obj, std::string_view key, F f) {
    // Anything but an object has no members, so the nested calls below skip a missing or oddly
    // typed section without checks of their own.
    if (!obj.isObject()) return;
    for (auto& [k, v] : obj.asObject())
        if (utf8::equalFold(k, key)) f(v);
}

// The elements of a list, or the values of an object keyed by ID.
template <class F>
void eachElement(const Value& v, F f) {
    if (v.isArray()) {
        for (auto& e : v.asArray()) f(e);
    } else if (v.isObject()) {
        for (auto& [k, e] : v.asObject()) f(e);
    }
}

void maskValue(Value& v) {
    // Null and empty text mean that no secret is set. Any other value, even a number, is replaced
    // whole.
    if (v.isNull() || (v.isString() && v.asString().empty())) return;
    v = Value(kMaskedSecret);
}

// "relay://host:22067/?id=...&token=secret": the value of each "token"
// query parameter.
void maskURLToken(Value& v) {
    if (!v.isString()) return;
    std::string& s = v.asString();
    size_t q = s.find('?');
    if (q == std::string::npos) return;
    std::string out = s.substr(0, q + 1);
    size_t i = q + 1;
    // For "?id=A&token=xyz" the passes append "id=A", the '&' and "token=********". A query ending
    // in '&' gets one more pass over an empty parameter, which adds nothing.
    while (i <= s.size()) {
        size_t end = s.find('&', i);
        if (end == std::string::npos) end = s.size();
        std::string_view param(s.data() + i, end - i);
        size_t eq = param.find('=');
        // A "token=" with nothing after it stays as it is, since no secret is set there.
        if (eq != std::string_view::npos && utf8::equalFold(param.substr(0, eq), "token") && eq + 1 < param.size()) {
            out.append(param.substr(0, eq + 1));
            out.append(kMaskedSecret);
        } else {
            out.append(param);
        }
        if (end < s.size()) out.push_back('&');
        i = end + 1;
    }
    s = std::move(out);
}

void maskAddresses(const Value& owner) {
    eachMember(owner, "addresses", [](const Value& list) { eachElement(list, [](Value& a) { maskURLToken(a); }); });
}

void maskFolder(const Value& folder) {
    eachMember(folder, "devices", [](const Value& devices) {
        eachElement(devices, [](const Value& d) { eachMember(d, "encryptionPassword", [](Value& p) { maskValue(p); }); });
    });
}

}  // namespace

void maskConfigSecrets(const Value& cfg) {
    eachMember(cfg, "gui", [](const Value& gui) {
        eachMember(gui, "apiKey", [](Value& v) { maskValue(v); });
        eachMember(gui, "password", [](Value& v) { maskValue(v); });
    });
    eachMember(cfg, "folders", [](const Value& folders) { eachElement(folders, [](const Value& f) { maskFolder(f); }); });
    eachMember(cfg, "devices", [](const Value& devices) { eachElement(devices, [](const Value& d) { maskAddresses(d); }); });
    eachMember(cfg, "options", [](const Value& options) {
        eachMember(options, "listenAddresses", [](const Value& list) { eachElement(list, [](Value& a) { maskURLToken(a); }); });
    });
    eachMember(cfg, "defaults", [](const Value& defaults) {
        // The defaults hold one folder and one device directly, not lists of them, hence no
        // eachElement.
        eachMember(defaults, "folder", [](const Value& f) { maskFolder(f); });
        eachMember(defaults, "device", [](const Value& d) { maskAddresses(d); });
    });
}

DeviceConfiguration maskedConfiguration(DeviceConfiguration c) {
    auto cfg = parseJSON(c.Configuration.str());
    if (cfg && cfg->isNull()) return c;
    // Stays unset when parsing fails, the root is not an object or writing fails. The mask then
    // replaces the whole text, so none of these paths returns what was stored.
    std::optional<std::string> text;
    if (cfg && cfg->isObject()) {
        maskConfigSecrets(*cfg);
        if (auto t = toConfigJSON(*cfg)) text = std::move(*t);
    }
    c.Configuration = CompactText(text ? std::string_view(*text) : kMaskedSecret);
    return c;
}

}  // namespace tavro::api
