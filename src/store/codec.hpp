// The record codecs' shared machinery: one table per record gives, field by
// field, the JSON key, the "omitempty" rule, the schema number and the field
// name used in decoder errors; generic readers and writers walk the tables.
// records_json.hpp and records_proto.hpp are the faces of the store's
// records; a module that reads messages of its own (the device client) gives
// them tables here too. A field may hold any JSON value as parsed (`Value`):
// such a field has no schema form.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "common/value.hpp"
#include "store/records.hpp"

namespace tavro::codec {

// ---------------------------------------------------------------------------
// Decoding context for JSON error texts: the chain of struct fields from the
// value being decoded down to the current one.

struct Ctx {
    // Points at the context of the enclosing read, which sits on that call's stack, so a Ctx must
    // not be kept after the read returns.
    const Ctx* parent = nullptr;
    std::string_view structName;  // the struct that holds `field` (empty at the top)
    std::string_view field;       // the JSON key of the field
};

// "json: cannot unmarshal <what> into Go struct field S.a.b of type T" or,
// outside any struct, "... into Go value of type T".
Error typeError(std::string_view what, std::string_view type, const Ctx& ctx);
// The number as it appears in an error ("number 1.5").
std::string numberText(const Value& v);

// ---------------------------------------------------------------------------
// Schema (proto3) wire helpers.

struct PWriter {
    // Only ever appended to. A nested message is built in a buffer of its own first, because its
    // length has to be written before its bytes.
    std::string out;
    // Writes seven bits at a time, lowest first, with the high bit set on every byte but the last.
    // For 300 the first byte is 0xAC (the cast drops the higher bits), 300 >> 7 leaves 2, and the
    // result is AC 02.
    void varint(uint64_t v) {
        while (v >= 0x80) {
            out.push_back(static_cast<char>(v | 0x80));
            v >>= 7;
        }
        out.push_back(static_cast<char>(v));
    }
    // The low three bits hold the wire type and the rest the field number: field 2 with wire type
    // 2 gives 18, the single byte 0x12.
    void tag(int num, int wt) { varint((static_cast<uint64_t>(num) << 3) | static_cast<uint64_t>(wt)); }
    // Writes the field even when s is empty, so leaving out empty values is the caller's decision.
    // bytes(1, "ab") yields 0A 02 61 62.
    void bytes(int num, std::string_view s) {
        tag(num, 2);
        varint(s.size());
        out.append(s);
    }
};

// A cursor over bytes it does not own: the buffer behind d must outlive the reader and every view
// taken from it.
struct PReader {
    std::string_view d;
    // Index of the next unread byte. Decoders save it before reading a tag, so that they can step
    // back and hand the whole field to skipField.
    size_t i = 0;
    Status varint(uint64_t& v);
    // A length prefix followed by that many bytes.
    Status bytes(std::string_view& v);
};

Error errIntOverflow();
Error errInvalidLength();
Error errUnexpectedEOF();
// Skips one field (tag included) starting at r.i.
Status skipField(PReader& r);

// Encodes/decodes a timestamp message body.
void writeTimestamp(PWriter& w, const Time& t);
Status readTimestamp(std::string_view data, Time& t);

// ---------------------------------------------------------------------------
// Field tables.

enum class Flavour { Auto, GoInt };  // GoInt: int64 in memory, "int" in Go, int32 in the schema

// One table row with the member's type erased. The function pointers know the member at compile
// time, so rows for strings, lists and nested records fit in one vector and the walkers need no
// type switch.
template <class T>
struct Field {
    // key and name are views, so the text behind them must live as long as the table; string
    // literals do.
    std::string_view key;
    bool omitempty;
    int num;
    std::string_view name;
    // The wire type decodeRecord demands before it calls readP, which does not look at it again.
    int wireType;
    void (*writeJ)(JsonWriter&, const T&);
    // Consulted by writeRecord for omitempty rows; the schema writer has its own rule for what to
    // leave out.
    bool (*empty)(const T&);
    // Takes the Value by non-const reference because reading may move strings or whole values out
    // of it.
    Status (*readJ)(T&, Value&, const Ctx&);
    // writeP and readP are null for a Value member, and the schema walkers call them without a
    // test, so a record with such a member may go through JSON only.
    void (*writeP)(PWriter&, const T&, int num);
    Status (*readP)(T&, PReader&, std::string_view name);
};

template <class T>
struct Rec;  // specialised per record: name, fields()

// Satisfied when Rec<T> is specialised, since the primary template is only declared. The
// specialisation must be visible before the first use of Record<T>, or the type is not taken for a
// record.
template <class T>
concept Record = requires { Rec<T>::name; };

// Matches maps with std::string keys alone; a map with another key type reaches the static_assert
// at the end of each dispatcher.
template <class T>
struct IsMap : std::false_type {};
template <class V>
struct IsMap<std::map<std::string, V>> : std::true_type {};
template <class T>
struct IsVec : std::false_type {};
template <class V>
struct IsVec<std::vector<V>> : std::true_type {};
template <class T>
struct IsOpt : std::false_type {};
template <class V>
struct IsOpt<std::optional<V>> : std::true_type {};

// Go type names, for error texts.
template <class M, Flavour F = Flavour::Auto>
std::string goType() {
    // CompactText reports as string and an optional as the type it holds, so error texts do not
    // show how a member is stored. A vector of strings gives "[]string".
    if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, CompactText>) return "string";
    else if constexpr (std::is_same_v<M, bool>) return "bool";
    else if constexpr (std::is_same_v<M, double>) return "float64";
    else if constexpr (std::is_same_v<M, int32_t>) return "int32";
    else if constexpr (std::is_same_v<M, int64_t>) return F == Flavour::GoInt ? "int" : "int64";
    else if constexpr (std::is_same_v<M, Time>) return "time.Time";
    else if constexpr (std::is_same_v<M, Value>) return "interface {}";
    else if constexpr (Record<M>) return "main." + std::string(Rec<M>::name);
    else if constexpr (IsOpt<M>::value) return goType<typename M::value_type>();
    else if constexpr (IsVec<M>::value) return "[]" + goType<typename M::value_type>();
    else if constexpr (IsMap<M>::value) return "map[string]" + goType<typename M::mapped_type>();
    else static_assert(sizeof(M) == 0, "no Go type name");
}

// ---- JSON writing ----------------------------------------------------------

template <class T>
void writeRecord(JsonWriter& w, const T& v);

// The branch is picked at compile time from the member's type, and containers recurse into their
// elements. bool has to be tested before the integral branch, because it is an integral type too
// and would come out as 0 or 1.
template <class M>
void jwrite(JsonWriter& w, const M& m) {
    if constexpr (std::is_same_v<M, std::string>) w.string(m);
    else if constexpr (std::is_same_v<M, CompactText>) w.string(m.str());
    else if constexpr (std::is_same_v<M, bool>) w.boolean(m);
    else if constexpr (std::is_same_v<M, double>) w.number(m);
    else if constexpr (std::is_integral_v<M>) w.integer(m);
    else if constexpr (std::is_same_v<M, Time>) w.time(m);
    else if constexpr (std::is_same_v<M, Value>) w.value(m);
    else if constexpr (Record<M>) writeRecord(w, m);
    else if constexpr (IsOpt<M>::value) {
        // Reached with no value when the row lacks omitempty, or for an element of a container;
        // the key or position then stays, holding null.
        if (m) jwrite(w, *m);
        else w.null();
    } else if constexpr (IsVec<M>::value) {
        w.beginArray();
        for (auto& e : m) jwrite(w, e);
        w.endArray();
    } else if constexpr (IsMap<M>::value) {
        w.beginObject();
        for (auto& [k, e] : m) {
            w.key(k);
            jwrite(w, e);
        }
        w.endObject();
    } else static_assert(sizeof(M) == 0, "no JSON writer");
}

// An optional that holds an empty value counts as empty, as does one without a value, so the type
// inside it must have empty(). fld instantiates this for every row, with or without omitempty.
template <class M>
bool jempty(const M& m) {
    if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, CompactText> || IsVec<M>::value || IsMap<M>::value)
        return m.empty();
    else if constexpr (std::is_arithmetic_v<M>) return m == 0;
    else if constexpr (IsOpt<M>::value) return !m || m->empty();
    else if constexpr (std::is_same_v<M, Value>) return m.isNull();
    else return false;  // structs and instants are never empty
}

template <class T>
void writeRecord(JsonWriter& w, const T& v) {
    w.beginObject();
    for (auto& f : Rec<T>::fields()) {
        // Decided before the key is written, because a key without a value would break the object.
        if (f.omitempty && f.empty(v)) continue;
        w.key(f.key);
        f.writeJ(w, v);
    }
    w.endObject();
}

// ---- JSON reading ----------------------------------------------------------

template <class T>
Status readRecord(T& out, Value& v, const Ctx& ctx);

// Null depends on the type: a Value stores it, an optional is reset, vectors and maps are cleared,
// and scalars, instants and records keep what they held. Strings and Values are moved out of v, so
// v must not be read again afterwards.
template <class M, Flavour F = Flavour::Auto>
Status jread(M& m, Value& v, const Ctx& ctx) {
    if constexpr (std::is_same_v<M, Value>) {
        m = std::move(v);
        return {};
    } else if constexpr (std::is_same_v<M, Time>) {
        if (v.isNull()) return {};
        if (!v.isString()) return fail(Error("Time.UnmarshalJSON: input is not a JSON string"));
        auto t = parseRFC3339(v.asString());
        if (!t) return fail(t.error());
        m = *t;
        return {};
    } else if constexpr (Record<M>) {
        return readRecord(m, v, ctx);
    } else if constexpr (IsOpt<M>::value) {
        if (v.isNull()) {
            m.reset();
            return {};
        }
        // A value already present is updated in place, so a record inside an optional keeps the
        // fields that the input does not mention.
        if (!m) m.emplace();
        return jread(*m, v, ctx);
    } else {
        if (v.isNull()) {
            if constexpr (IsVec<M>::value || IsMap<M>::value) m.clear();
            return {};
        }
        if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, CompactText>) {
            if (!v.isString()) return fail(typeError(jsonKind(v), "string", ctx));
            m = std::move(v.asString());
        } else if constexpr (std::is_same_v<M, bool>) {
            if (!v.isBool()) return fail(typeError(jsonKind(v), "bool", ctx));
            m = v.asBool();
        } else if constexpr (std::is_same_v<M, double>) {
            if (!v.isNumber()) return fail(typeError(jsonKind(v), "float64", ctx));
            m = v.toDouble();
        } else if constexpr (std::is_integral_v<M>) {
            if (!v.isNumber()) return fail(typeError(jsonKind(v), goType<M, F>(), ctx));
            // isInt is asked first, so asInt runs only on integers. For an int32 member 3000000000
            // passes isInt but exceeds 2147483647, and the error then quotes the number itself
            // instead of its kind.
            if (!v.isInt() || v.asInt() < std::numeric_limits<M>::min() || v.asInt() > std::numeric_limits<M>::max())
                return fail(typeError(numberText(v), goType<M, F>(), ctx));
            m = static_cast<M>(v.asInt());
        } else if constexpr (IsVec<M>::value) {
            if (!v.isArray()) return fail(typeError(jsonKind(v), goType<M>(), ctx));
            auto& a = v.asArray();
            // Clearing before resizing makes every element fresh, which matters because null
            // leaves a scalar as it was. With "a" in m, the input [null, "x"] gives "" and "x";
            // without the clear it would give "a" and "x".
            m.clear();
            m.resize(a.size());
            for (size_t k = 0; k < a.size(); ++k) {
                if (auto s = jread(m[k], a[k], ctx); !s) return s;
            }
        } else if constexpr (IsMap<M>::value) {
            if (!v.isObject()) return fail(typeError(jsonKind(v), goType<M>(), ctx));
            // The map is not cleared for an object, so keys already in m that the input lacks
            // stay.
            for (auto& [k, e] : v.asObject()) {
                auto& slot = m[k];
                if (auto s = jread(slot, e, ctx); !s) return s;
            }
        } else {
            static_assert(sizeof(M) == 0, "no JSON reader");
        }
        return {};
    }
}

// Finds the field for a JSON key: exact match first, then one without
// regard to letter case. `hint` is the index to try first.
template <class T>
const Field<T>* findField(const std::vector<Field<T>>& fields, std::string_view key, size_t& hint);

// hint is the row after the last match, so input in table order finds each field with one
// comparison. With rows a, b, c and keys a, c: a matches at 0 and sets hint to 1, c misses there,
// the scan finds row 2 and hint becomes 3, which the bounds test then guards. The exact scan
// covers all rows before the caseless one, so a row differing only in case cannot win over an
// exact match.
template <class T>
const Field<T>* findField(const std::vector<Field<T>>& fields, std::string_view key, size_t& hint) {
    if (hint < fields.size() && fields[hint].key == key) return &fields[hint++];
    for (size_t k = 0; k < fields.size(); ++k) {
        if (fields[k].key == key) {
            hint = k + 1;
            return &fields[k];
        }
    }
    for (size_t k = 0; k < fields.size(); ++k) {
        if (utf8::equalFold(fields[k].key, key)) {
            hint = k + 1;
            return &fields[k];
        }
    }
    return nullptr;
}

// Updates out in place: members whose keys are absent keep their values, and unknown keys are
// ignored. It stops at the first error, with the fields read before it already changed.
template <class T>
Status readRecord(T& out, Value& v, const Ctx& ctx) {
    if (v.isNull()) return {};
    if (!v.isObject()) return fail(typeError(jsonKind(v), goType<T>(), ctx));
    auto& fields = Rec<T>::fields();
    size_t hint = 0;
    for (auto& [k, e] : v.asObject()) {
        auto* f = findField(fields, k, hint);
        if (!f) continue;
        // Uses the table's key, not the input's spelling, so an error names the field the same way
        // even after a caseless match.
        Ctx c{&ctx, Rec<T>::name, f->key};
        if (auto s = f->readJ(out, e, c); !s) return s;
    }
    return {};
}

// ---- Schema writing --------------------------------------------------------

template <class T>
std::string encodeRecord(const T& v);

// The wire types are 0 for a varint, 1 for eight fixed bytes and 2 for a length prefix. Containers
// get 2 whatever they hold, so their elements must be length-prefixed themselves, as strings,
// records and instants are.
template <class M>
constexpr int wireTypeOf() {
    if constexpr (std::is_same_v<M, double>) return 1;
    else if constexpr (std::is_arithmetic_v<M>) return 0;
    else return 2;
}

// Scalars and strings with their default value are left out, as proto3 does for fields without
// presence; the reader gets them back by starting from a default-constructed record. Records and
// instants are written even when their body is empty.
template <class M>
void pwrite(PWriter& w, int num, const M& m) {
    if constexpr (std::is_same_v<M, std::string>) {
        if (!m.empty()) w.bytes(num, m);
    } else if constexpr (std::is_same_v<M, CompactText>) {
        if (!m.empty()) w.bytes(num, m.str());
    } else if constexpr (std::is_same_v<M, bool>) {
        if (m) {
            w.tag(num, 0);
            w.varint(1);
        }
    } else if constexpr (std::is_same_v<M, double>) {
        // Negative zero equals 0 but has its sign bit set, so it needs the second test to survive
        // a round trip.
        if (m != 0 || std::signbit(m)) {
            w.tag(num, 1);
            uint64_t bits;
            std::memcpy(&bits, &m, 8);
            // Shifting emits the lowest byte first on any host, the little-endian order the format
            // asks for.
            for (int k = 0; k < 8; ++k) w.out.push_back(static_cast<char>(bits >> (8 * k)));
        }
    } else if constexpr (std::is_integral_v<M>) {
        if (m != 0) {
            w.tag(num, 0);
            // Widening through int64_t extends the sign, so an int32 of -1 becomes 64 one bits and
            // takes ten bytes, as proto3 has it for int32.
            w.varint(static_cast<uint64_t>(static_cast<int64_t>(m)));
        }
    } else if constexpr (std::is_same_v<M, Time>) {
        PWriter sub;
        writeTimestamp(sub, m);
        w.bytes(num, sub.out);
    } else if constexpr (Record<M>) {
        w.bytes(num, encodeRecord(m));
    } else if constexpr (IsOpt<M>::value) {
        if (m) pwrite(w, num, *m);
    } else if constexpr (IsVec<M>::value) {
        for (auto& e : m) {
            // Strings in a list skip the empty test above: dropping "" from "a", "", "b" would
            // shorten the list and shift what follows.
            if constexpr (std::is_same_v<typename M::value_type, std::string>) w.bytes(num, e);
            else pwrite(w, num, e);
        }
    } else if constexpr (IsMap<M>::value) {
        // Each entry is a small message with the key as field 1 and the value as field 2. Values
        // go through encodeRecord, so a map's mapped type must be a record. std::map iterates in
        // key order, which keeps the output the same for equal maps.
        for (auto& [k, e] : m) {
            PWriter entry;
            entry.bytes(1, k);
            entry.bytes(2, encodeRecord(e));
            w.bytes(num, entry.out);
        }
    } else {
        static_assert(sizeof(M) == 0, "no schema writer");
    }
}

// The fields in ascending schema number, the order of the encoding.
template <class T>
const std::vector<const Field<T>*>& byNumber() {
    // Built once per record type, on first use. It keeps pointers into the table, so
    // Rec<T>::fields() must return a reference to one vector that lives on and is never resized.
    static const std::vector<const Field<T>*> order = [] {
        std::vector<const Field<T>*> v;
        for (auto& f : Rec<T>::fields()) v.push_back(&f);
        // Numbers must be unique within a record: the sort leaves equal ones in no fixed order,
        // and decodeRecord would find just the first.
        std::sort(v.begin(), v.end(), [](auto* a, auto* b) { return a->num < b->num; });
        return v;
    }();
    return order;
}

template <class T>
std::string encodeRecord(const T& v) {
    PWriter w;
    for (auto* f : byNumber<T>()) f->writeP(w, v, f->num);
    // out is a member, so without the move it would be copied.
    return std::move(w.out);
}

// ---- Schema reading --------------------------------------------------------

template <class T>
Status decodeRecord(std::string_view data, T& out);

// Expects the tag to be consumed already, with r at the start of the value. One call reads one
// occurrence: a repeated scalar or string replaces the earlier one, a record is merged into, and a
// vector grows by one element.
template <class M, Flavour F = Flavour::Auto>
Status pread(M& m, PReader& r) {
    if constexpr (std::is_same_v<M, std::string>) {
        std::string_view s;
        if (auto st = r.bytes(s); !st) return st;
        m.assign(s);
    } else if constexpr (std::is_same_v<M, CompactText>) {
        std::string_view s;
        if (auto st = r.bytes(s); !st) return st;
        m = CompactText(s);
    } else if constexpr (std::is_same_v<M, bool> || std::is_integral_v<M>) {
        uint64_t v;
        if (auto st = r.varint(v); !st) return st;
        // The cast keeps the low bits, which undoes the sign extension done on writing: ten bytes
        // for -1 give 64 one bits, and an int32 of -1 again.
        if constexpr (std::is_same_v<M, bool>) m = v != 0;
        else m = static_cast<M>(v);
    } else if constexpr (std::is_same_v<M, double>) {
        if (r.i + 8 > r.d.size()) return fail(errUnexpectedEOF());
        uint64_t bits = 0;
        // Going through unsigned char stops a byte of 0x80 or more from being sign-extended over
        // the bits of the higher bytes.
        for (int k = 0; k < 8; ++k) bits |= static_cast<uint64_t>(static_cast<unsigned char>(r.d[r.i + k])) << (8 * k);
        r.i += 8;
        std::memcpy(&m, &bits, 8);
    } else if constexpr (std::is_same_v<M, Time>) {
        std::string_view s;
        if (auto st = r.bytes(s); !st) return st;
        return readTimestamp(s, m);
    } else if constexpr (Record<M>) {
        std::string_view s;
        if (auto st = r.bytes(s); !st) return st;
        return decodeRecord(s, m);
    } else if constexpr (IsOpt<M>::value) {
        if (!m) m.emplace();
        return pread(*m, r);
    } else if constexpr (IsVec<M>::value) {
        m.emplace_back();
        return pread(m.back(), r);
    } else if constexpr (IsMap<M>::value) {
        std::string_view entry;
        if (auto st = r.bytes(entry); !st) return st;
        PReader er{entry};
        std::string key;
        // An entry may lack either part, so both start from defaults and such an entry is still
        // stored.
        typename M::mapped_type value{};
        while (er.i < er.d.size()) {
            size_t pre = er.i;
            uint64_t wire;
            if (auto st = er.varint(wire); !st) return st;
            int32_t num = static_cast<int32_t>(wire >> 3);
            if (num == 1) {
                if (auto st = pread(key, er); !st) return st;
            } else if (num == 2) {
                // A second value within one entry replaces the first; without the reset a record
                // would be merged with it.
                value = {};
                if (auto st = pread(value, er); !st) return st;
            } else {
                er.i = pre;
                if (auto st = skipField(er); !st) return st;
            }
        }
        // Stored after the whole entry is read, so a later entry with the same key replaces the
        // earlier one entirely.
        m[key] = std::move(value);
    } else {
        static_assert(sizeof(M) == 0, "no schema reader");
    }
    return {};
}

// Adds to what out already holds and does not reset it, so callers who want just the encoded data
// pass a fresh record. Fields may come in any order.
template <class T>
Status decodeRecord(std::string_view data, T& out) {
    auto& fields = Rec<T>::fields();
    PReader r{data};
    while (r.i < r.d.size()) {
        size_t pre = r.i;
        uint64_t wire;
        if (auto st = r.varint(wire); !st) return st;
        // Splits the tag that PWriter::tag made: 0x12 is 18, so the number is 18 >> 3 = 2 and the
        // wire type 18 & 7 = 2.
        int32_t num = static_cast<int32_t>(wire >> 3);
        int wt = static_cast<int>(wire & 7);
        if (wt == 4) return fail(Error("proto: " + std::string(Rec<T>::name) + ": wiretype end group for non-group"));
        // Catches number 0 and also large numbers that turn negative in the cast to int32_t.
        if (num <= 0)
            return fail(Error("proto: " + std::string(Rec<T>::name) + ": illegal tag " + std::to_string(num) +
                              " (wire type " + std::to_string(wire) + ")"));
        const Field<T>* f = nullptr;
        for (auto& x : fields) {
            if (x.num == num) {
                f = &x;
                break;
            }
        }
        if (!f) {
            // skipField wants to start at the tag, so the reader steps back first. Skipping
            // unknown numbers lets data with fields this table lacks still be read.
            r.i = pre;
            if (auto st = skipField(r); !st) return st;
            continue;
        }
        // Must come before readP, because pread picks how to read from the member's type alone and
        // would take other bytes for the value.
        if (wt != f->wireType)
            return fail(Error("proto: wrong wireType = " + std::to_string(wt) + " for field " + std::string(f->name)));
        if (auto st = f->readP(out, r, f->name); !st) return st;
    }
    return {};
}

// ---- Field construction ----------------------------------------------------

template <class C, class M>
C classOf(M C::*);
// classOf and memberOf have no bodies: fld names them only inside decltype, to split a member
// pointer into its record and member types.
template <class C, class M>
M memberOf(M C::*);

// One table row: JSON key, omitempty, schema number, Go field name.
template <auto P, Flavour F = Flavour::Auto>
auto fld(std::string_view key, bool omitempty, int num, std::string_view name) {
    using T = decltype(classOf(P));
    using M = decltype(memberOf(P));
    // Needs its own branch because pwrite and pread have no case for Value, so even naming them
    // here would trip their static_assert. P is a template argument, so the lambdas capture
    // nothing and can convert to the plain function pointers in Field.
    if constexpr (std::is_same_v<M, Value>) {  // JSON only
        return Field<T>{
            key, omitempty, num, name, 2,
            [](JsonWriter& w, const T& v) { jwrite(w, v.*P); },
            [](const T& v) { return jempty(v.*P); },
            [](T& v, Value& j, const Ctx& c) { return jread<M, F>(v.*P, j, c); },
            nullptr,
            nullptr,
        };
    } else return Field<T>{
        key,
        omitempty,
        num,
        name,
        wireTypeOf<M>(),
        [](JsonWriter& w, const T& v) { jwrite(w, v.*P); },
        [](const T& v) { return jempty(v.*P); },
        [](T& v, Value& j, const Ctx& c) { return jread<M, F>(v.*P, j, c); },
        [](PWriter& w, const T& v, int n) { pwrite(w, n, v.*P); },
        [](T& v, PReader& r, std::string_view) { return pread<M, F>(v.*P, r); },
    };
}

}  // namespace tavro::codec
