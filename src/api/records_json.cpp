/*
 * Converts records to JSON for responses and turns request bodies back into records. Each writer
 * emits its keys in a fixed order through small helpers, some of which leave out empty values. On
 * the way in, parseBodyObject yields a JSON object, an ObjectReader picks typed fields from it,
 * and the first failure ends the decoding. Absent and null fields leave the target as it was, so a
 * decoded record keeps its default there.
 */
#include "api/records_json.hpp"

#include <cmath>

#include "common/format.hpp"
#include "net/http.hpp"

namespace tavro::api {

namespace {

// Has no omitting form: a time that was never set is still written, through formatRFC3339.
void time(JsonWriter& w, std::string_view k, const Time& t) {
    w.key(k);
    w.string(formatRFC3339(t));
}

// Leaves the key out altogether when the string is empty, where str() writes it with "". Swapping
// one for the other changes which keys clients see.
void strOmit(JsonWriter& w, std::string_view k, const std::string& s) {
    if (s.empty()) return;
    w.key(k);
    w.string(s);
}

void str(JsonWriter& w, std::string_view k, const std::string& s) {
    w.key(k);
    w.string(s);
}

void num(JsonWriter& w, std::string_view k, int64_t v) {
    w.key(k);
    w.integer(v);
}

void boolean(JsonWriter& w, std::string_view k, bool b) {
    w.key(k);
    w.boolean(b);
}

// An empty list leaves no key at all, neither [] nor null.
void tagsOmit(JsonWriter& w, std::string_view k, const std::vector<std::string>& tags) {
    if (tags.empty()) return;
    w.key(k);
    w.beginArray();
    for (auto& t : tags) w.string(t);
    w.endArray();
}

// Names a value's kind for error messages. Int and Double both become "number", since JSON itself
// makes no such distinction.
std::string_view jsonKind(const Value& v) {
    switch (v.type()) {
        case Value::Type::Bool: return "bool";
        case Value::Type::Int:
        case Value::Type::Double: return "number";
        case Value::Type::String: return "string";
        case Value::Type::Array: return "array";
        case Value::Type::Object: return "object";
        default: return "null";
    }
}

}  // namespace

// The ID, the key, the port and the reverse flag are written even when empty, 0 or false. Only
// address, label and tags can be missing.
void writeJSON(JsonWriter& w, const Device& v) {
    w.beginObject();
    str(w, "deviceID", v.DeviceID);
    str(w, "apiKey", v.APIKey);
    num(w, "apiPort", v.APIPort);
    strOmit(w, "apiAddress", v.APIAddress);
    boolean(w, "apiReverseHTTP", v.APIReverseHTTP);
    strOmit(w, "label", v.Label);
    tagsOmit(w, "tags", v.Tags);
    time(w, "createdAt", v.CreatedAt);
    time(w, "updatedAt", v.UpdatedAt);
    w.endObject();
}

// An ID or priority of 0 is left out, so a client can't tell 0 from "not set".
void writeJSON(JsonWriter& w, const Template& v) {
    w.beginObject();
    if (v.ID) num(w, "id", v.ID);
    strOmit(w, "label", v.Label);
    if (v.Priority) num(w, "priority", v.Priority);
    strOmit(w, "key", v.Key);
    strOmit(w, "op", v.Op);
    strOmit(w, "template", v.Template);
    tagsOmit(w, "tags", v.Tags);
    time(w, "createdAt", v.CreatedAt);
    time(w, "updatedAt", v.UpdatedAt);
    w.endObject();
}

// All three flags are written, false ones too. The User writer nests this object under
// "permissions".
void writeJSON(JsonWriter& w, const Permissions& v) {
    w.beginObject();
    boolean(w, "editUsers", v.EditUsers);
    boolean(w, "editDevices", v.EditDevices);
    boolean(w, "editTemplates", v.EditTemplates);
    w.endObject();
}

// The hash is written whenever it is set, so a caller that wants it left out must clear it first.
void writeJSON(JsonWriter& w, const User& v) {
    w.beginObject();
    str(w, "userID", v.UserID);
    strOmit(w, "hash", v.Hash);
    strOmit(w, "name", v.Name);
    strOmit(w, "email", v.Email);
    // The key appears only when the flag is set; "admin": false is never written.
    if (v.DeprecatedAdmin) boolean(w, "admin", true);
    w.key("permissions");
    writeJSON(w, v.Permissions);
    time(w, "createdAt", v.CreatedAt);
    time(w, "updatedAt", v.UpdatedAt);
    w.endObject();
}

// alloc, sys and uptime vanish at 0, while discoveryMethods and goRoutines are written even then.
// Note that the Device field goes out under the key "myID".
void writeJSON(JsonWriter& w, const DeviceStatus& v) {
    w.beginObject();
    str(w, "myID", v.Device);
    if (v.Alloc) num(w, "alloc", v.Alloc);
    w.key("cpuPercent");
    w.number(v.CPUPercent);
    boolean(w, "discoveryEnabled", v.DiscoveryEnabled);
    num(w, "discoveryMethods", v.DiscoveryMethods);
    num(w, "goRoutines", v.GoRoutines);
    str(w, "pathSeparator", v.PathSeparator);
    if (v.Sys) num(w, "sys", v.Sys);
    strOmit(w, "tilde", v.Tilde);
    if (v.Uptime) num(w, "uptime", v.Uptime);
    time(w, "createdAt", v.CreatedAt);
    time(w, "updatedAt", v.UpdatedAt);
    w.endObject();
}

// No key is optional here: a version field that is empty is written as "".
void writeJSON(JsonWriter& w, const DeviceVersion& v) {
    w.beginObject();
    str(w, "device", v.Device);
    str(w, "arch", v.Arch);
    str(w, "codename", v.Codename);
    str(w, "longVersion", v.LongVersion);
    str(w, "os", v.OS);
    str(w, "version", v.Version);
    time(w, "createdAt", v.CreatedAt);
    time(w, "updatedAt", v.UpdatedAt);
    w.endObject();
}

// An entry with an empty error text keeps its device ID and times but has no "error" key.
void writeJSON(JsonWriter& w, const DeviceError& v) {
    w.beginObject();
    str(w, "deviceID", v.DeviceID);
    strOmit(w, "error", v.Error);
    time(w, "createdAt", v.CreatedAt);
    time(w, "updatedAt", v.UpdatedAt);
    w.endObject();
}

// Every counter is written even at 0, so a folder with nothing left to fetch shows "needBytes": 0
// instead of lacking the key.
void writeJSON(JsonWriter& w, const DeviceFolderSummary& v) {
    w.beginObject();
    str(w, "device", v.Device);
    str(w, "folder", v.Folder);
    num(w, "globalBytes", v.GlobalBytes);
    num(w, "globalDeleted", v.GlobalDeleted);
    num(w, "globalDirectories", v.GlobalDirectories);
    num(w, "globalFiles", v.GlobalFiles);
    num(w, "globalSymlinks", v.GlobalSymlinks);
    num(w, "localBytes", v.LocalBytes);
    num(w, "localDeleted", v.LocalDeleted);
    num(w, "localDirectories", v.LocalDirectories);
    num(w, "localFiles", v.LocalFiles);
    num(w, "localSymlinks", v.LocalSymlinks);
    num(w, "inSyncBytes", v.InSyncBytes);
    num(w, "inSyncFiles", v.InSyncFiles);
    num(w, "needBytes", v.NeedBytes);
    num(w, "needDeletes", v.NeedDeletes);
    num(w, "needDirectories", v.NeedDirectories);
    num(w, "needFiles", v.NeedFiles);
    num(w, "needSymlinks", v.NeedSymlinks);
    boolean(w, "ignorePatterns", v.IgnorePatterns);
    num(w, "sequence", v.Sequence);
    num(w, "version", v.Version);
    time(w, "createdAt", v.CreatedAt);
    time(w, "updatedAt", v.UpdatedAt);
    w.endObject();
}

// Only the folder can be missing; an empty label is written as "".
void writeJSON(JsonWriter& w, const FolderLabel& v) {
    w.beginObject();
    strOmit(w, "folder", v.Folder);
    str(w, "label", v.Label);
    w.endObject();
}

// Each of the four strings is left out when empty, so a blank record comes down to its two times.
void writeJSON(JsonWriter& w, const DeviceConfiguration& v) {
    w.beginObject();
    strOmit(w, "device", v.Device);
    strOmit(w, "stage", v.Stage);
    strOmit(w, "configuration", v.Configuration);
    strOmit(w, "hash", v.Hash);
    time(w, "createdAt", v.CreatedAt);
    time(w, "updatedAt", v.UpdatedAt);
    w.endObject();
}

// ---- reading

const Value* ObjectReader::field(std::string_view key) const {
    if (!obj_.isObject()) return nullptr;
    auto& o = obj_.asObject();
    // An exact match wins over one that differs in case: with both "Label" and "label" present,
    // asking for "label" gives the second. Without an exact match, the first key in the object's
    // own order that matches is taken. The pointer leads into the object and is valid only as long
    // as that lives.
    if (auto it = o.find(key); it != o.end()) return &it->second;
    for (auto& [k, v] : o)
        if (net::equalFold(k, key)) return &v;
    return nullptr;
}

// Words a mismatch the way Go's encoding/json does. The value 1.5 for apiPort gives "json: cannot
// unmarshal number 1.5 into Go struct field Device.apiPort of type int64".
Error ObjectReader::typeError(std::string_view key, const Value& v, std::string_view want) const {
    std::string got(jsonKind(v));
    // The number itself is quoted only when the target is neither a string nor a bool; for those
    // the message says just "number".
    if (v.isNumber() && want != "string" && want != "bool") {
        std::string n;
        if (v.isInt()) n = std::to_string(v.asInt());
        else appendJSONNumber(n, v.asDouble());
        got = "number " + n;
    }
    return Error(strprintf("json: cannot unmarshal %s into Go struct field %s.%s of type %s", got, type_, key, want));
}

// A missing key and an explicit null both succeed and leave out untouched. The other typed readers
// below follow the same rule, so null can't be used to clear a field.
Status ObjectReader::str(std::string_view key, std::string& out) const {
    const Value* v = field(key);
    if (!v || v->isNull()) return {};
    if (!v->isString()) return fail(typeError(key, *v, "string"));
    out = v->asString();
    return {};
}

// Accepts only values held as Int; a fraction such as 1.5 is a type error, not rounded.
Status ObjectReader::integer(std::string_view key, int64_t& out, int bits) const {
    const Value* v = field(key);
    if (!v || v->isNull()) return {};
    std::string want = bits == 32 ? "int32" : "int64";
    if (v->isInt()) {
        int64_t n = v->asInt();
        // With bits == 32 the value must fit int32 although out is 64 bits wide: 2147483647 passes
        // and 2147483648 fails.
        if (bits == 32 && (n < INT32_MIN || n > INT32_MAX)) return fail(typeError(key, *v, want));
        out = n;
        return {};
    }
    if (v->isDouble()) return fail(typeError(key, *v, want));
    return fail(typeError(key, *v, want));
}

Status ObjectReader::boolean(std::string_view key, bool& out) const {
    const Value* v = field(key);
    if (!v || v->isNull()) return {};
    if (!v->isBool()) return fail(typeError(key, *v, "bool"));
    out = v->asBool();
    return {};
}

Status ObjectReader::strings(std::string_view key, std::vector<std::string>& out) const {
    const Value* v = field(key);
    if (!v || v->isNull()) return {};
    if (!v->isArray()) return fail(typeError(key, *v, "[]string"));
    // Elements are gathered in a local list and moved to out at the end, so an error halfway
    // leaves out unchanged.
    std::vector<std::string> res;
    for (auto& e : v->asArray()) {
        // A null element becomes an empty string and keeps its place: ["a", null] gives "a" and
        // "".
        if (e.isNull()) {
            res.emplace_back();
            continue;
        }
        if (!e.isString()) return fail(typeError(key, e, "string"));
        res.push_back(e.asString());
    }
    out = std::move(res);
    return {};
}

Status ObjectReader::time(std::string_view key, Time& out) const {
    const Value* v = field(key);
    if (!v || v->isNull()) return {};
    if (!v->isString()) return fail(typeError(key, *v, "time.Time"));
    auto t = parseRFC3339(v->asString());
    // A string that is not a valid time returns the parser's own error, which does not go through
    // typeError and so gets no field name from here.
    if (!t) return fail(t.error());
    out = *t;
    return {};
}

// Yields an object or an error. The body null counts as an empty object, so decoding it succeeds
// with a default record, while an array or a bare string is refused with typeName in the message.
Result<Value> parseBodyObject(std::string_view body, std::string_view typeName) {
    JsonReadOptions o;
    // ObjectReader::integer takes only Int values, so the parser is asked to deliver integers as
    // such.
    o.intNumbers = true;
    auto v = parseJSON(body, o);
    if (!v) return fail(v.error());
    if (v->isNull()) return Value::object();
    if (!v->isObject()) return fail(strprintf("json: cannot unmarshal %s into Go value of type %s", jsonKind(*v), typeName));
    return v;
}

// Returns from the enclosing function at the first failure, so it fits only functions whose return
// type can be made from fail(). The do/while wrapper makes it a single statement that needs its
// semicolon.
#define TRY(expr)                                     \
    do {                                              \
        if (auto _s = (expr); !_s) return fail(_s.error()); \
    } while (0)

// Fields are read in a fixed order and the first bad one is reported: if apiPort and label both
// have the wrong type, the error names apiPort. The parsed value v must outlive the reader, which
// keeps a reference to it.
Result<Device> decodeDevice(std::string_view body) {
    auto v = parseBodyObject(body, "main.Device");
    if (!v) return fail(v.error());
    ObjectReader r(*v, "Device");
    Device d;
    TRY(r.str("deviceID", d.DeviceID));
    TRY(r.str("apiKey", d.APIKey));
    TRY(r.integer("apiPort", d.APIPort));
    TRY(r.str("apiAddress", d.APIAddress));
    TRY(r.boolean("apiReverseHTTP", d.APIReverseHTTP));
    TRY(r.str("label", d.Label));
    TRY(r.strings("tags", d.Tags));
    TRY(r.time("createdAt", d.CreatedAt));
    TRY(r.time("updatedAt", d.UpdatedAt));
    return d;
}

// id and priority are read as 64-bit integers, since no width is passed. Leaving them out is no
// error, which matches the writer dropping them at 0.
Result<Template> decodeTemplate(std::string_view body) {
    auto v = parseBodyObject(body, "main.Template");
    if (!v) return fail(v.error());
    ObjectReader r(*v, "Template");
    Template t;
    TRY(r.integer("id", t.ID));
    TRY(r.str("label", t.Label));
    TRY(r.integer("priority", t.Priority));
    TRY(r.str("key", t.Key));
    TRY(r.str("op", t.Op));
    TRY(r.str("template", t.Template));
    TRY(r.strings("tags", t.Tags));
    TRY(r.time("createdAt", t.CreatedAt));
    TRY(r.time("updatedAt", t.UpdatedAt));
    return t;
}

// Neither field is required here; a caller that needs a folder has to check for it.
Result<FolderLabel> decodeFolderLabel(std::string_view body) {
    auto v = parseBodyObject(body, "main.FolderLabel");
    if (!v) return fail(v.error());
    ObjectReader r(*v, "FolderLabel");
    FolderLabel f;
    TRY(r.str("folder", f.Folder));
    TRY(r.str("label", f.Label));
    return f;
}

// Changes only the flags that are present: with EditUsers already true, {"editDevices": true}
// leaves it true. On an error the flags read before the bad one are already stored, so out should
// then be discarded.
Status readPermissions(const Value& v, Permissions& out) {
    if (v.isNull()) return {};
    if (!v.isObject()) return fail(strprintf("json: cannot unmarshal %s into Go struct field .permissions of type main.Permissions", jsonKind(v)));
    ObjectReader r(v, "Permissions");
    TRY(r.boolean("editUsers", out.EditUsers));
    TRY(r.boolean("editDevices", out.EditDevices));
    TRY(r.boolean("editTemplates", out.EditTemplates));
    return {};
}

}  // namespace tavro::api
