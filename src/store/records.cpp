/*
 * Supplies the derived values of the records and carries records to and from JSON and the schema
 * form. The public templates near the end are thin and hand the record to the codec functions. For
 * schema input, the cursor of a PReader moves forward through the bytes: varint reads tags,
 * lengths and numbers, and skipField passes over one unknown field. Failures come back as Status
 * or Result values. The template bodies exist only here, so the macros at the bottom must
 * instantiate them for each type that callers use.
 */
#include "store/records.hpp"

#include <openssl/sha.h>

#include <string>

#include "common/format.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "store/codec.hpp"
#include "store/record_tables.hpp"
#include "store/records_json.hpp"
#include "store/records_proto.hpp"

namespace tavro {

std::string configurationHash(std::string_view text) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
    return hexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string Device::Address() const {
    if (APIAddress.empty() || APIPort == 0) return {};
    // A colon marks an IPv6 address, which needs brackets to keep it apart from the port: "::1"
    // with port 8080 gives "[::1]:8080". APIAddress must therefore be a bare host, without
    // brackets or a port.
    if (APIAddress.find(':') != std::string::npos) return "[" + APIAddress + "]:" + std::to_string(APIPort);
    return APIAddress + ":" + std::to_string(APIPort);
}

bool Device::Equal(const Device& o) const {
    // Tags are compared in order, so {"a", "b"} and {"b", "a"} differ. Unlike operator==, this
    // ignores the two instants.
    return Tags == o.Tags && DeviceID == o.DeviceID && APIKey == o.APIKey && APIPort == o.APIPort &&
           APIAddress == o.APIAddress && Label == o.Label;
}

namespace codec {


Error typeError(std::string_view what, std::string_view type, const Ctx& ctx) {
    std::string msg = "json: cannot unmarshal " + std::string(what) + " into Go ";
    // The innermost struct and the path of struct fields from the top.
    std::string_view structName;
    std::vector<std::string_view> path;
    // Walks from the innermost level outwards, so path is filled in reverse and printed from its
    // end. Levels without a field name add nothing. A string given for editUsers inside a User
    // reads "struct field Permissions.permissions.editUsers of type bool".
    for (const Ctx* c = &ctx; c; c = c->parent) {
        if (c->field.empty()) continue;
        if (structName.empty()) structName = c->structName;
        path.push_back(c->field);
    }
    if (path.empty()) {
        msg += "value";
    } else {
        msg += "struct field " + std::string(structName) + ".";
        for (size_t k = path.size(); k-- > 0;) {
            msg += path[k];
            if (k) msg += ".";
        }
    }
    msg += " of type " + std::string(type);
    return Error(std::move(msg));
}

std::string numberText(const Value& v) {
    // Integers are printed directly, because a double cannot hold each one above 2^53 exactly.
    if (v.isInt()) return "number " + std::to_string(v.asInt());
    std::string s = "number ";
    appendJSONNumber(s, v.toDouble());
    return s;
}

Error errIntOverflow() {
    static const Error e("proto: integer overflow");
    return e;
}
Error errInvalidLength() {
    static const Error e("proto: negative length found during unmarshaling");
    return e;
}
Error errUnexpectedEOF() {
    static const Error e("unexpected EOF");
    return e;
}

Status PReader::varint(uint64_t& v) {
    v = 0;
    for (unsigned shift = 0;; shift += 7) {
        // Ten bytes of seven bits cover 64 bits, with shifts from 0 to 63, so an eleventh byte is
        // an overflow. This test comes before the end-of-input test: ten continuation bytes at the
        // very end report overflow, not EOF. As an example, 0x82 0x02 gives 2 + (2 << 7) = 258.
        if (shift >= 64) return fail(errIntOverflow());
        if (i >= d.size()) return fail(errUnexpectedEOF());
        auto b = static_cast<unsigned char>(d[i++]);
        v |= static_cast<uint64_t>(b & 0x7F) << shift;
        if (b < 0x80) break;
    }
    return {};
}

Status PReader::bytes(std::string_view& v) {
    uint64_t n;
    if (auto st = varint(n); !st) return st;
    if (static_cast<int64_t>(n) < 0) return fail(errInvalidLength());
    // The sum is checked as a signed value too, so a huge length cannot pass as a small position.
    uint64_t post = i + n;
    if (static_cast<int64_t>(post) < 0) return fail(errInvalidLength());
    if (post > d.size()) return fail(errUnexpectedEOF());
    // The result is a view into the input, not a copy, and is valid only as long as that input.
    v = d.substr(i, n);
    i = post;
    return {};
}

// Must start at the field's tag, which it reads itself. A group counts as one field: depth rises
// at each start tag and falls at each end tag, and the loop returns once it is back at 0.
Status skipField(PReader& r) {
    int depth = 0;
    while (r.i < r.d.size()) {
        uint64_t wire;
        if (auto st = r.varint(wire); !st) return st;
        int wt = static_cast<int>(wire & 7);
        switch (wt) {
            case 0: {
                uint64_t ignored;
                if (auto st = r.varint(ignored); !st) return st;
                break;
            }
            case 1: r.i += 8; break;
            case 2: {
                uint64_t n;
                if (auto st = r.varint(n); !st) return st;
                if (static_cast<int64_t>(n) < 0) return fail(errInvalidLength());
                if (static_cast<int64_t>(r.i + n) < 0) return fail(errInvalidLength());
                r.i += n;
                break;
            }
            case 3: ++depth; break;
            case 4:
                if (depth == 0) return fail(Error("proto: unexpected end of group"));
                --depth;
                break;
            case 5: r.i += 4; break;
            default: return fail(Error("proto: illegal wireType " + std::to_string(wt)));
        }
        if (depth == 0) {
            // Fixed-size and length-delimited fields move r.i without checking the end, so it is
            // checked here. Inside a group the loop condition catches it instead.
            if (r.i > r.d.size()) return fail(errUnexpectedEOF());
            return {};
        }
    }
    return fail(errUnexpectedEOF());
}

void writeTimestamp(PWriter& w, const Time& t) {
    if (t.sec != 0) {
        w.tag(1, 0);
        w.varint(static_cast<uint64_t>(t.sec));
    }
    if (t.nsec != 0) {
        w.tag(2, 0);
        w.varint(static_cast<uint64_t>(static_cast<int64_t>(t.nsec)));
    }
}

// A repeated field overwrites the earlier value and a missing one counts as 0, so empty data gives
// the Unix epoch. The target t is set only after the range checks, so a failure leaves it
// unchanged.
Status readTimestamp(std::string_view data, Time& t) {
    PReader r{data};
    int64_t seconds = 0;
    int32_t nanos = 0;
    while (r.i < r.d.size()) {
        size_t pre = r.i;
        uint64_t wire;
        if (auto st = r.varint(wire); !st) return st;
        int32_t num = static_cast<int32_t>(wire >> 3);
        int wt = static_cast<int>(wire & 7);
        if (wt == 4) return fail(Error("proto: Timestamp: wiretype end group for non-group"));
        if (num <= 0)
            return fail(Error("proto: Timestamp: illegal tag " + std::to_string(num) + " (wire type " +
                              std::to_string(wire) + ")"));
        if (num == 1 || num == 2) {
            if (wt != 0)
                return fail(Error("proto: wrong wireType = " + std::to_string(wt) + " for field " +
                                  (num == 1 ? "Seconds" : "Nanos")));
            uint64_t v;
            if (auto st = r.varint(v); !st) return st;
            if (num == 1) seconds = static_cast<int64_t>(v);
            else nanos = static_cast<int32_t>(v);
        } else {
            // Goes back to the tag, because skipField reads it again.
            r.i = pre;
            if (auto st = skipField(r); !st) return st;
        }
    }
    auto show = [&] {
        return "&types.Timestamp{Seconds: " + std::to_string(seconds) + ",\nNanos: " + std::to_string(nanos) + ",\n}";
    };
    if (seconds < Time::kZeroUnix) return fail(Error("timestamp: " + show() + " before 0001-01-01"));
    if (seconds >= 253402300800LL) return fail(Error("timestamp: " + show() + " after 10000-01-01"));
    if (nanos < 0 || nanos >= 1000000000) return fail(Error("timestamp: " + show() + ": nanos not in range [0, 1e9)"));
    t = Time{seconds, nanos, 0};
    return {};
}

}  // namespace codec

// ---- Public entry points ---------------------------------------------------

template <class T>
void writeRecordJSON(JsonWriter& w, const T& v) {
    codec::jwrite(w, v);
}

template <class T>
std::string recordJSON(const T& v) {
    JsonWriter w;
    codec::jwrite(w, v);
    return w.take();
}

template <class T>
Status readRecordJSON(Value& v, T& out) {
    // The root context has no field name, so an error at the top level says "value" instead of a
    // struct field.
    codec::Ctx top;
    return codec::jread(out, v, top);
}

template <class T>
Result<T> parseRecordJSON(std::string_view text) {
    auto v = parseJSON(text, JsonReadOptions{.intNumbers = true});
    if (!v) return fail(v.error());
    T out{};
    if (auto st = readRecordJSON(*v, out); !st) return fail(st.error());
    return out;
}

template <class T>
std::vector<JsonFieldRule> recordJSONFields() {
    std::vector<JsonFieldRule> out;
    for (const auto& f : codec::Rec<T>::fields()) out.push_back(JsonFieldRule{f.name, f.key, f.omitempty});
    return out;
}

template <class T>
std::string encodeProto(const T& v) {
    return codec::encodeRecord(v);
}

template <class T>
Status decodeProto(std::string_view data, T& out) {
    return codec::decodeRecord(data, out);
}

#define TAVRO_RECORD_JSON(T)                                      \
    template void writeRecordJSON<T>(JsonWriter&, const T&);      \
    template std::string recordJSON<T>(const T&);                 \
    template Status readRecordJSON<T>(Value&, T&);                \
    template Result<T> parseRecordJSON<T>(std::string_view);
// Lists and maps get only the JSON functions, since encodeProto, decodeProto and recordJSONFields
// are instantiated for single records.
#define TAVRO_RECORD(T)                                           \
    TAVRO_RECORD_JSON(T)                                          \
    TAVRO_RECORD_JSON(std::vector<T>)                             \
    TAVRO_RECORD_JSON(TAVRO_MAP_OF(T))                            \
    template std::string encodeProto<T>(const T&);                \
    template Status decodeProto<T>(std::string_view, T&);         \
    template std::vector<JsonFieldRule> recordJSONFields<T>();
// Hides the comma of the map type, which would otherwise split it into two macro arguments. It may
// follow TAVRO_RECORD because macros are expanded where they are used, from the next lines on.
#define TAVRO_MAP_OF(T) std::map<std::string, T>

TAVRO_RECORD(Device)
TAVRO_RECORD(Template)
TAVRO_RECORD(Permissions)
TAVRO_RECORD(User)
TAVRO_RECORD(ResetToken)
TAVRO_RECORD(DeviceStatus)
TAVRO_RECORD(DeviceVersion)
TAVRO_RECORD(DeviceConnections)
TAVRO_RECORD(DeviceConnection)
TAVRO_RECORD(DeviceError)
TAVRO_RECORD(DeviceFolderSummary)
TAVRO_RECORD(DeviceFolderErrors)
TAVRO_RECORD(FolderError)
TAVRO_RECORD(FolderLabel)
TAVRO_RECORD(FolderContainer)
TAVRO_RECORD(DeviceConfiguration)
TAVRO_RECORD(Backup)
TAVRO_RECORD_JSON(std::vector<std::string>)
TAVRO_RECORD_JSON(TAVRO_MAP_OF(std::vector<FolderError>))
TAVRO_RECORD_JSON(TAVRO_MAP_OF(TAVRO_MAP_OF(int64_t)))

}  // namespace tavro
