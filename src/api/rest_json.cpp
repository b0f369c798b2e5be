/*
 * Gives the REST front its JSON forms of the records. Writing, and reading whole records, is
 * handed to the shared functions of store/records_json.hpp, so the field lists are not kept here.
 * A body first passes parseBodyObject, which settles that it is an object, and then goes to
 * readRecordJSON. ObjectReader reads single typed fields with errors in Go's wording; in this file
 * readPermissions uses it.
 */
#include "api/rest_json.hpp"

#include "common/format.hpp"
#include "common/utf8.hpp"
#include "net/http.hpp"
#include "store/records_json.hpp"

namespace tavro::api {

// Records are written in the shared record JSON form.
void writeJSON(JsonWriter& w, const Device& v) { writeRecordJSON(w, v); }
// One overload per record type lets writeList pick the right one from its element type. A new
// record type needs its own line here and in the header before it can be listed.
void writeJSON(JsonWriter& w, const Template& v) { writeRecordJSON(w, v); }
void writeJSON(JsonWriter& w, const Permissions& v) { writeRecordJSON(w, v); }
void writeJSON(JsonWriter& w, const User& v) { writeRecordJSON(w, v); }
void writeJSON(JsonWriter& w, const DeviceStatus& v) { writeRecordJSON(w, v); }
void writeJSON(JsonWriter& w, const DeviceVersion& v) { writeRecordJSON(w, v); }
void writeJSON(JsonWriter& w, const DeviceError& v) { writeRecordJSON(w, v); }
void writeJSON(JsonWriter& w, const DeviceFolderSummary& v) { writeRecordJSON(w, v); }
void writeJSON(JsonWriter& w, const FolderLabel& v) { writeRecordJSON(w, v); }
void writeJSON(JsonWriter& w, const DeviceConfiguration& v) { writeRecordJSON(w, v); }

// ---- reading

const Value* ObjectReader::field(std::string_view key) const {
    if (!obj_.isObject()) return nullptr;
    auto& o = obj_.asObject();
    // The exact lookup comes first so that a key differing only in case can't hide the right one.
    // The scan after it goes through the whole object, so it also runs for each key that is
    // absent.
    if (auto it = o.find(key); it != o.end()) return &it->second;
    for (auto& [k, v] : o)
        if (utf8::equalFold(k, key)) return &v;
    return nullptr;
}

// want does double duty: it is printed as the target type and decides whether a number is quoted.
// The value 5 for a "[]string" field reads "number 5", but for a "string" field just "number".
Error ObjectReader::typeError(std::string_view key, const Value& v, std::string_view want) const {
    std::string got(jsonKind(v));
    if (v.isNumber() && want != "string" && want != "bool") {
        std::string n;
        if (v.isInt()) n = std::to_string(v.asInt());
        else appendJSONNumber(n, v.asDouble());
        got = "number " + n;
    }
    return Error(strprintf("json: cannot unmarshal %s into Go struct field %s.%s of type %s", got, type_, key, want));
}

Status ObjectReader::str(std::string_view key, std::string& out) const {
    const Value* v = field(key);
    // field() returns null for a missing key and a pointer to a null value for an explicit null.
    // Both mean "leave out as it is", here and in the readers below.
    if (!v || v->isNull()) return {};
    if (!v->isString()) return fail(typeError(key, *v, "string"));
    out = v->asString();
    return {};
}

Status ObjectReader::integer(std::string_view key, int64_t& out, int bits) const {
    const Value* v = field(key);
    if (!v || v->isNull()) return {};
    std::string want = bits == 32 ? "int32" : "int64";
    if (v->isInt()) {
        int64_t n = v->asInt();
        // Both limits are themselves allowed: -2147483648 passes and -2147483649 is an error. out
        // is assigned only after this check.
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

// Replaces the whole list and never appends: [] empties out, while a missing key keeps the old
// entries.
Status ObjectReader::strings(std::string_view key, std::vector<std::string>& out) const {
    const Value* v = field(key);
    if (!v || v->isNull()) return {};
    if (!v->isArray()) return fail(typeError(key, *v, "[]string"));
    std::vector<std::string> res;
    for (auto& e : v->asArray()) {
        if (e.isNull()) {
            res.emplace_back();
            continue;
        }
        // The element, not the array, is described here, so ["a", 1] reports a number where a
        // string was wanted, under the list's key.
        if (!e.isString()) return fail(typeError(key, e, "string"));
        res.push_back(e.asString());
    }
    out = std::move(res);
    return {};
}

// Only strings are parsed; a numeric timestamp is a type error. out changes only after the parse
// has succeeded.
Status ObjectReader::time(std::string_view key, Time& out) const {
    const Value* v = field(key);
    if (!v || v->isNull()) return {};
    if (!v->isString()) return fail(typeError(key, *v, "time.Time"));
    auto t = parseRFC3339(v->asString());
    if (!t) return fail(t.error());
    out = *t;
    return {};
}

Result<Value> parseBodyObject(std::string_view body, std::string_view typeName) {
    JsonReadOptions o;
    o.intNumbers = true;
    auto v = parseJSON(body, o);
    if (!v) return fail(v.error());
    // Checked before the object test, which would otherwise refuse null.
    if (v->isNull()) return Value::object();
    if (!v->isObject()) return fail(strprintf("json: cannot unmarshal %s into Go value of type %s", jsonKind(*v), typeName));
    return v;
}

#define TRY(expr)                                     \
    do {                                              \
        if (auto _s = (expr); !_s) return fail(_s.error()); \
    } while (0)

// Shared path of the decoders below. T needs a default constructor and a readRecordJSON overload.
// typeName appears only in the error for a body that is not an object; errors about fields come
// from readRecordJSON and are passed on as they are.
template <class T>
Result<T> decodeRecord(std::string_view body, std::string_view typeName) {
    auto v = parseBodyObject(body, typeName);
    if (!v) return fail(v.error());
    T out;
    if (auto s = readRecordJSON(*v, out); !s) return fail(s.error());
    return out;
}

Result<Device> decodeDevice(std::string_view body) { return decodeRecord<Device>(body, "main.Device"); }
Result<Template> decodeTemplate(std::string_view body) { return decodeRecord<Template>(body, "main.Template"); }
Result<FolderLabel> decodeFolderLabel(std::string_view body) { return decodeRecord<FolderLabel>(body, "main.FolderLabel"); }

// Merges into out instead of resetting it: null, {} and missing keys keep the flags as they were.
// A caller that wants absent flags to be false must pass a fresh Permissions.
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
