/*
 * Converts the client's records to JSON and back by walking one member table per record type, so a
 * member's name, position and omission rule stand in one place for both directions. Writing runs
 * from encodeJSON through writeRecord to writeMember, reading from decodeJSON through parseBody
 * and readRecord to readMember; both member functions choose the JSON form by the field's C++
 * type. A read stops at the first error and may leave the output partly filled. A new record type
 * needs a table and a line in the instantiation list at the end.
 */
#include "restclient/records.hpp"

#include <string_view>
#include <variant>

#include "common/format.hpp"

namespace tavro::restclient {

namespace {

// One JSON member of a record: its name, the field it maps to and whether
// an empty value is left out when writing.
template <class R>
struct Member {
    // Also appears in the error texts, after the record's name.
    const char* name;
    // A pointer to the field inside R; its type alone decides how the member is written and read.
    // A new alternative needs a branch in both writeMember and readMember, as their final else
    // treats whatever remains as a nested record.
    std::variant<std::string R::*, int64_t R::*, double R::*, bool R::*, Time R::*, std::vector<std::string> R::*,
                 std::optional<std::string> R::*, Permissions R::*>
        field;
    // Heeded for texts, integers, booleans and lists of texts. A double, a time, an optional text
    // or a nested record is written even when it holds its default.
    bool omitEmpty = false;
    // Left out when this says so, empty or not.
    bool (*omitIf)(const R&) = nullptr;
};

// Declared without a body, so using a record type that has no table fails to compile.
template <class R>
struct Table;

// #R turns the type's name into the text shown in errors. The member list arrives as variadic
// arguments because the preprocessor splits it at its commas, and it is built once, on the first
// call of members().
#define TAVRO_RECORD(R, ...)                                            \
    template <>                                                         \
    struct Table<R> {                                                   \
        static constexpr const char* name = #R;                         \
        static const std::vector<Member<R>>& members() {                \
            static const std::vector<Member<R>> m = {__VA_ARGS__};      \
            return m;                                                   \
        }                                                               \
    };

// The key's condition separates "hidden" from "none": with APIKeySet true and an empty APIKey,
// "apiKeySet": true is written without "apiKey"; with APIKeySet false and an empty APIKey,
// "apiKey": "" is written without "apiKeySet".
TAVRO_RECORD(Device,
             {"deviceID", &Device::DeviceID}, {"createdAt", &Device::CreatedAt}, {"updatedAt", &Device::UpdatedAt},
             {"apiKey", &Device::APIKey, false, [](const Device& d) { return d.APIKeySet && d.APIKey.empty(); }},
             {"apiKeySet", &Device::APIKeySet, true}, {"apiPort", &Device::APIPort}, {"apiAddress", &Device::APIAddress, true},
             {"label", &Device::Label, true}, {"tags", &Device::Tags, true})
TAVRO_RECORD(DeviceStatus,
             {"createdAt", &DeviceStatus::CreatedAt}, {"updatedAt", &DeviceStatus::UpdatedAt},
             {"alloc", &DeviceStatus::Alloc}, {"cpuPercent", &DeviceStatus::CPUPercent},
             {"discoveryEnabled", &DeviceStatus::DiscoveryEnabled}, {"discoveryMethods", &DeviceStatus::DiscoveryMethods},
             {"goRoutines", &DeviceStatus::GoRoutines}, {"pathSeparator", &DeviceStatus::PathSeparator},
             {"sys", &DeviceStatus::Sys}, {"tilde", &DeviceStatus::Tilde}, {"uptime", &DeviceStatus::Uptime})
TAVRO_RECORD(DeviceVersion,
             {"createdAt", &DeviceVersion::CreatedAt}, {"updatedAt", &DeviceVersion::UpdatedAt},
             {"arch", &DeviceVersion::Arch}, {"codename", &DeviceVersion::Codename},
             {"longVersion", &DeviceVersion::LongVersion}, {"os", &DeviceVersion::OS}, {"version", &DeviceVersion::Version})
TAVRO_RECORD(DeviceConfig,
             {"device", &DeviceConfig::Device}, {"stage", &DeviceConfig::Stage},
             {"configuration", &DeviceConfig::Configuration}, {"hash", &DeviceConfig::Hash},
             {"createdAt", &DeviceConfig::CreatedAt}, {"updatedAt", &DeviceConfig::UpdatedAt})
TAVRO_RECORD(DeviceError,
             {"createdAt", &DeviceError::CreatedAt}, {"updatedAt", &DeviceError::UpdatedAt},
             {"deviceID", &DeviceError::DeviceID}, {"error", &DeviceError::Error})
TAVRO_RECORD(DeviceFolderSummary,
             {"device", &DeviceFolderSummary::Device}, {"folder", &DeviceFolderSummary::Folder},
             {"createdAt", &DeviceFolderSummary::CreatedAt}, {"updatedAt", &DeviceFolderSummary::UpdatedAt},
             {"globalBytes", &DeviceFolderSummary::GlobalBytes}, {"globalDeleted", &DeviceFolderSummary::GlobalDeleted},
             {"globalDirectories", &DeviceFolderSummary::GlobalDirectories},
             {"globalFiles", &DeviceFolderSummary::GlobalFiles}, {"globalSymlinks", &DeviceFolderSummary::GlobalSymlinks},
             {"localBytes", &DeviceFolderSummary::LocalBytes}, {"localDeleted", &DeviceFolderSummary::LocalDeleted},
             {"localDirectories", &DeviceFolderSummary::LocalDirectories},
             {"localFiles", &DeviceFolderSummary::LocalFiles}, {"localSymlinks", &DeviceFolderSummary::LocalSymlinks},
             {"inSyncBytes", &DeviceFolderSummary::InSyncBytes}, {"inSyncFiles", &DeviceFolderSummary::InSyncFiles},
             {"needBytes", &DeviceFolderSummary::NeedBytes}, {"needDeletes", &DeviceFolderSummary::NeedDeletes},
             {"needDirectories", &DeviceFolderSummary::NeedDirectories},
             {"needFiles", &DeviceFolderSummary::NeedFiles}, {"needSymlinks", &DeviceFolderSummary::NeedSymlinks},
             {"ignorePatterns", &DeviceFolderSummary::IgnorePatterns}, {"sequence", &DeviceFolderSummary::Sequence},
             {"version", &DeviceFolderSummary::Version})
TAVRO_RECORD(FolderLabel, {"folder", &FolderLabel::Folder}, {"label", &FolderLabel::Label})
TAVRO_RECORD(DeviceSummary,
             {"tag", &DeviceSummary::Tag}, {"online", &DeviceSummary::Online}, {"offline", &DeviceSummary::Offline},
             {"inSync", &DeviceSummary::InSync}, {"syncing", &DeviceSummary::Syncing},
             {"errored", &DeviceSummary::Errored}, {"cfgSynced", &DeviceSummary::CfgSynced})
TAVRO_RECORD(FolderSummary,
             {"folder", &FolderSummary::Folder}, {"online", &FolderSummary::Online}, {"offline", &FolderSummary::Offline},
             {"inSync", &FolderSummary::InSync}, {"syncing", &FolderSummary::Syncing}, {"errored", &FolderSummary::Errored})
TAVRO_RECORD(Template,
             {"id", &Template::ID, true}, {"createdAt", &Template::CreatedAt}, {"updatedAt", &Template::UpdatedAt},
             {"label", &Template::Label}, {"priority", &Template::Priority}, {"key", &Template::Key},
             {"op", &Template::Op}, {"template", &Template::Template})
TAVRO_RECORD(Permissions,
             {"editUsers", &Permissions::EditUsers}, {"editDevices", &Permissions::EditDevices},
             {"editTemplates", &Permissions::EditTemplates})
TAVRO_RECORD(User,
             {"userID", &User::UserID}, {"name", &User::Name}, {"email", &User::Email},
             {"permissions", &User::Permissions})
TAVRO_RECORD(Version, {"version", &Version::Version}, {"buildTime", &Version::BuildTime})
TAVRO_RECORD(LoginRequest, {"UserID", &LoginRequest::UserID}, {"Password", &LoginRequest::Password})
TAVRO_RECORD(LoginReply, {"token", &LoginReply::Token})

#undef TAVRO_RECORD

// ---- writing

template <class R>
void writeMember(JsonWriter& w, const R& r, const Member<R>& m) {
    // Decided before the field's type is known, so this rule works for fields that ignore
    // omitEmpty too.
    if (m.omitIf && m.omitIf(r)) return;
    // The lambda is compiled once per alternative of the variant, and if constexpr keeps just the
    // branch that fits, so the other branches need not compile for that type.
    std::visit(
        [&](auto ptr) {
            const auto& v = r.*ptr;
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                // The omission test must come before key(): once the name is out, a value has to
                // follow.
                if (m.omitEmpty && v.empty()) return;
                w.key(m.name);
                w.string(v);
            } else if constexpr (std::is_same_v<T, int64_t>) {
                // A template with ID 0 is written without "id", while its priority 0 still appears
                // as "priority": 0, since only the former has omitEmpty.
                if (m.omitEmpty && v == 0) return;
                w.key(m.name);
                w.integer(v);
            } else if constexpr (std::is_same_v<T, double>) {
                w.key(m.name);
                w.number(v);
            } else if constexpr (std::is_same_v<T, bool>) {
                if (m.omitEmpty && !v) return;
                w.key(m.name);
                w.boolean(v);
            } else if constexpr (std::is_same_v<T, Time>) {
                w.key(m.name);
                w.time(v);
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                // With omitEmpty an empty list disappears; without it, it would be written as an
                // empty array, not as null.
                if (m.omitEmpty && v.empty()) return;
                w.key(m.name);
                w.beginArray();
                for (const auto& s : v) w.string(s);
                w.endArray();
            } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                w.key(m.name);
                // An absent text keeps its member and shows as null, so it differs from an empty
                // text.
                if (v) w.string(*v);
                else w.null();
            } else {
                w.key(m.name);
                // The fallback for nested records, such as a user's permissions; it recurses
                // through the nested type's own table.
                writeRecord(w, v);
            }
        },
        m.field);
}

// ---- reading

bool foldEqual(std::string_view a, std::string_view b) {
    // Compares texts ignoring the case of the letters A to Z only, so "DEVICEID" equals
    // "deviceID". Other bytes must be identical, whatever the locale.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Builds the error for a value of the wrong kind. A double is shown with its value, because the
// kind alone would not explain the refusal: 1.5 for Device.apiPort is a number, just not an
// integer.
Error typeError(const Value& v, std::string_view record, std::string_view member, std::string_view type) {
    std::string what(jsonKind(v));
    if (v.isDouble()) what = "number " + formatFloatG(v.asDouble());
    return Error(strprintf("json: cannot unmarshal %s into %s.%s of type %s", what, record, member, type));
}

// Stores one JSON value in the field that m points to, or fails without converting between kinds:
// a quoted number is not accepted for an integer.
template <class R>
Status readMember(const Value& v, R& r, const Member<R>& m) {
    const char* rec = Table<R>::name;
    return std::visit(
        [&](auto ptr) -> Status {
            auto& out = r.*ptr;
            using T = std::decay_t<decltype(out)>;
            // Tested before the type checks, so a null is never a type error. An optional text is
            // emptied instead, since null is its way of saying "absent" and an earlier value must
            // not survive.
            if (v.isNull()) {
                if constexpr (std::is_same_v<T, std::optional<std::string>>) out.reset();
                return {};  // a null leaves the field as it is
            }
            if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
                if (!v.isString()) return fail(typeError(v, rec, m.name, "string"));
                out = v.asString();
            } else if constexpr (std::is_same_v<T, int64_t>) {
                // Relies on parseBody keeping integers apart from doubles. A fraction is refused
                // rather than cut off.
                if (!v.isInt()) return fail(typeError(v, rec, m.name, "integer"));
                out = v.asInt();
            } else if constexpr (std::is_same_v<T, double>) {
                // Takes both number kinds, as a percentage may arrive as 3 or as 3.5.
                if (!v.isNumber()) return fail(typeError(v, rec, m.name, "number"));
                out = v.toDouble();
            } else if constexpr (std::is_same_v<T, bool>) {
                if (!v.isBool()) return fail(typeError(v, rec, m.name, "bool"));
                out = v.asBool();
            } else if constexpr (std::is_same_v<T, Time>) {
                if (!v.isString()) return fail(typeError(v, rec, m.name, "time"));
                auto t = parseRFC3339(v.asString());
                // The parser's message is prefixed with record and member, and its error is passed
                // along as the cause.
                if (!t) return fail(Error::wrap(strprintf("json: %s.%s: %s", rec, m.name, t.error().message()), t.error()));
                out = *t;
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                if (!v.isArray()) return fail(typeError(v, rec, m.name, "list of strings"));
                // Without this a second read would append. That can happen within one object:
                // "Tags" and "tags" both land in this field, and the later read has to replace the
                // earlier one.
                out.clear();
                for (const auto& e : v.asArray()) {
                    // A null is accepted for the whole list but not for an element, where it fails
                    // as not being a string.
                    if (!e.isString()) return fail(typeError(e, rec, m.name, "string"));
                    out.push_back(e.asString());
                }
            } else {
                // Fills the nested record in place, so members missing from the JSON keep their
                // values. Errors then name the inner type, as in Permissions.editUsers.
                return readRecord(v, out);
            }
            return {};
        },
        m.field);
}

// Lets writeList serve both kinds of list: texts have no member table and are written directly.
template <class T>
void writeElement(JsonWriter& w, const T& e) {
    if constexpr (std::is_same_v<T, std::string>) w.string(e);
    else writeRecord(w, e);
}

// The reading counterpart of writeElement. A null element is an error in a list of texts, but in a
// list of records it is accepted and leaves that record at its defaults.
template <class T>
Status readElement(const Value& v, T& e) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (!v.isString()) return fail(Error(strprintf("json: cannot unmarshal %s into a list of strings", jsonKind(v))));
        e = v.asString();
        return {};
    } else {
        return readRecord(v, e);
    }
}

// Keeps whole numbers as integers while parsing; readMember needs this to tell 8384 from 8384.5,
// and large counts do not lose digits by passing through a double.
Result<Value> parseBody(std::string_view text) {
    JsonReadOptions o;
    o.intNumbers = true;
    return parseJSON(text, o);
}

}  // namespace

// Members come out in table order, so moving a table entry changes the output.
template <class R>
void writeRecord(JsonWriter& w, const R& r) {
    w.beginObject();
    for (const auto& m : Table<R>::members()) writeMember(w, r, m);
    w.endObject();
}

template <class R>
Status readRecord(const Value& v, R& r) {
    // Succeeds without touching the record, the same rule readMember applies to a null member.
    if (v.isNull()) return {};
    // Names only the record type, as no member is involved yet.
    if (!v.isObject()) return fail(Error(strprintf("json: cannot unmarshal %s into %s", jsonKind(v), Table<R>::name)));
    const auto& members = Table<R>::members();
    // Members matched only without regard to case first, so that an exact
    // match read afterwards wins.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& [key, val] : v.asObject()) {
            for (const auto& m : members) {
                bool exact = key == m.name;
                // Pass 0 skips exact matches and foreign names, pass 1 all but exact matches. For
                // {"label":"a","LABEL":"b"} pass 0 stores "b" and pass 1 overwrites it with "a",
                // whichever comes first in the object.
                if (pass == 0 ? (exact || !foldEqual(key, m.name)) : !exact) continue;
                // Fields read before the failing one keep their new values, so the record should
                // not be used after an error.
                if (auto st = readMember(val, r, m); !st) return st;
                // One key fills at most one member. A key that matches none simply runs through
                // the table without an error.
                break;
            }
        }
    }
    return {};
}

template <class R>
void writeList(JsonWriter& w, const List<R>& list) {
    // A missing list becomes null and an empty one an empty array; readList keeps the same
    // distinction, so a list survives a round trip unchanged.
    if (!list) {
        w.null();
        return;
    }
    w.beginArray();
    for (const auto& e : *list) writeElement(w, e);
    w.endArray();
}

template <class R>
Status readList(const Value& v, List<R>& list) {
    if (v.isNull()) {
        list.reset();
        return {};
    }
    if (!v.isArray()) return fail(Error(strprintf("json: cannot unmarshal %s into a list", jsonKind(v))));
    // Drops any earlier content. The elements are then created with their defaults, which is what
    // members absent from the JSON will show.
    list.emplace();
    list->resize(v.asArray().size());
    for (size_t i = 0; i < list->size(); ++i) {
        if (auto st = readElement(v.asArray()[i], (*list)[i]); !st) return st;
    }
    return {};
}

// Fails with the parser's error for malformed text and with readRecord's for a wrong shape.
template <class R>
Status decodeJSON(std::string_view text, R& out) {
    auto v = parseBody(text);
    if (!v) return fail(v.error());
    return readRecord(*v, out);
}

// Chosen over the record version for a List because its parameter is the more specialised one. It
// repeats readList's loop instead of calling it, in order to free the tree on the way.
template <class R>
Status decodeJSON(std::string_view text, List<R>& out) {
    auto v = parseBody(text);
    if (!v) return fail(v.error());
    // Anything but an array has no elements to free, so readList handles it: null gives an empty
    // optional, other kinds its error.
    if (!v->isArray()) return readList(*v, out);
    // Each element's tree goes once its record is read: the tree of the
    // whole answer and all of its records are never held at once.
    auto& elements = v->asArray();
    out.emplace();
    out->resize(elements.size());
    for (size_t i = 0; i < elements.size(); ++i) {
        if (auto st = readElement(elements[i], (*out)[i]); !st) return st;
        // The slot is emptied, not erased, so the indexes of the elements still to come stay
        // valid.
        elements[i] = Value();
    }
    return {};
}

template <class R>
std::string encodeJSON(const R& r, const std::string& indent) {
    JsonWriter w(indent);
    writeRecord(w, r);
    return w.take();
}

template <class R>
std::string encodeJSON(const List<R>& list, const std::string& indent) {
    JsonWriter w(indent);
    writeList(w, list);
    return w.take();
}

// A value tree needs no member table; the writer walks it by itself.
std::string encodeJSON(const Value& v, const std::string& indent) {
    JsonWriter w(indent);
    w.value(v);
    return w.take();
}

// The templates' bodies are in this source file, so other sources can link only to the versions
// created here. decodeJSON and encodeJSON are listed twice, for the single record and for the
// list.
#define TAVRO_INSTANTIATE(R)                                                  \
    template void writeRecord<R>(JsonWriter&, const R&);                      \
    template Status readRecord<R>(const Value&, R&);                          \
    template void writeList<R>(JsonWriter&, const List<R>&);                  \
    template Status readList<R>(const Value&, List<R>&);                      \
    template Status decodeJSON<R>(std::string_view, R&);                      \
    template Status decodeJSON<R>(std::string_view, List<R>&);                \
    template std::string encodeJSON<R>(const R&, const std::string&);         \
    template std::string encodeJSON<R>(const List<R>&, const std::string&);

TAVRO_INSTANTIATE(Device)
TAVRO_INSTANTIATE(DeviceStatus)
TAVRO_INSTANTIATE(DeviceVersion)
TAVRO_INSTANTIATE(DeviceConfig)
TAVRO_INSTANTIATE(DeviceError)
TAVRO_INSTANTIATE(DeviceFolderSummary)
TAVRO_INSTANTIATE(FolderLabel)
TAVRO_INSTANTIATE(DeviceSummary)
TAVRO_INSTANTIATE(FolderSummary)
TAVRO_INSTANTIATE(Template)
TAVRO_INSTANTIATE(Permissions)
TAVRO_INSTANTIATE(User)
TAVRO_INSTANTIATE(Version)
TAVRO_INSTANTIATE(LoginRequest)
TAVRO_INSTANTIATE(LoginReply)

#undef TAVRO_INSTANTIATE

// Lists of texts.
template void writeList<std::string>(JsonWriter&, const List<std::string>&);
// Texts get the list functions only: writeRecord and readRecord would need a table for
// std::string.
template Status readList<std::string>(const Value&, List<std::string>&);
template Status decodeJSON<std::string>(std::string_view, List<std::string>&);
template std::string encodeJSON<std::string>(const List<std::string>&, const std::string&);

}  // namespace tavro::restclient
