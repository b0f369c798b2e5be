// Values during execution: their Go type names, truth, length and printed
// forms.
#include "common/format.hpp"
#include "templating/funcs.hpp"

namespace tavro::tmpl {

namespace {

// Gives the formatter three forms of a time: the text of timeString, a struct with the fields
// wall, ext and loc, and a Go expression that builds the time.
FmtArg timeFmt(const Time& t) {
    static const char* months[] = {"January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"};
    // Only the address matters: it stands for a non-nil location when the offset is not zero.
    // Being static, it stays valid after the return.
    static const int zoneMarker = 0;
    FmtArg wall(static_cast<uint64_t>(t.nsec));
    FmtArg ext(static_cast<int64_t>(t.sec + 62135596800LL));
    ext.type = "int64";
    FmtArg under = FmtArg::structure("time.Time", {"wall", "ext", "loc"},
                                     {wall, ext, FmtArg::pointer("*time.Location", t.offset == 0 ? nullptr : &zoneMarker)});
    // Stays empty for times with an offset, as the expression names time.UTC.
    std::string gostr;
    if (t.offset == 0) {
        Civil c = toCivil(t.sec);
        gostr = strprintf("time.Date(%d, time.%s, %d, %d, %d, %d, %d, time.UTC)", c.year, months[c.month - 1], c.day, c.hour, c.minute, c.second, t.nsec);
    }
    return FmtArg::stringer("time.Time", timeString(t), under, gostr);
}

}  // namespace

// Shows local time, then the offset, then the zone name. With no name at hand the offset is
// repeated: 7200 ends in "+0200 +0200", while 0 ends in "+0000 UTC".
std::string timeString(const Time& t) {
    Civil c = toCivil(t.sec + t.offset);
    std::string s = strprintf("%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
    if (t.nsec != 0) {
        // Padding to nine digits before trimming keeps the place value: 5000000 ns becomes
        // "005000000" and then ".005".
        std::string frac = strprintf("%09d", t.nsec);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        s += "." + frac;
    }
    int off = t.offset;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::string z = strprintf("%c%02d%02d", sign, off / 3600, (off / 60) % 60);
    s += " " + z + " " + (t.offset == 0 ? std::string("UTC") : z);
    return s;
}

Val Val::fromValue(const Value& v) {
    Val r;
    // Set for null too, which leaves kind Invalid with the marker on: a nil interface.
    r.iface = true;
    switch (v.type()) {
        case Value::Type::Null: break;
        case Value::Type::Bool: r.k = K::Bool; r.b = v.asBool(); break;
        case Value::Type::Int: r.k = K::Int; r.i = v.asInt(); break;
        case Value::Type::Double: r.k = K::Float; r.f = v.asDouble(); break;
        case Value::Type::String: r.k = K::String; r.s = v.asString(); break;
        case Value::Type::Array: r.k = K::Slice; r.v = v; break;
        case Value::Type::Object: r.k = K::Map; r.v = v; break;
    }
    return r;
}

std::string Val::concreteTypeName() const {
    switch (k) {
        case K::Invalid: return "<nil>";
        case K::Bool: return "bool";
        case K::Int: return "int";
        // Agrees with fmtArg, which narrows the number to uint8_t; a change to one needs the
        // other.
        case K::Uint: return "uint8";
        case K::Float: return "float64";
        case K::Complex: return "complex128";
        case K::String: return "string";
        case K::Map: return "map[string]interface {}";
        case K::Slice: return "[]interface {}";
        case K::Strings: return "[]string";
        case K::Time: return "time.Time";
        case K::Object: return obj->typeName();
    }
    return "<nil>";
}

// The marker hides the concrete type, so an int read from a list reports "interface {}" until
// concrete() drops it.
std::string Val::typeName() const { return iface ? "interface {}" : concreteTypeName(); }

Value Val::toValue() const {
    switch (k) {
        case K::Bool: return Value(b);
        case K::Int: return Value(i);
        case K::Float: return Value(f);
        case K::String: return Value(s);
        case K::Map: case K::Slice: return v;
        // The list becomes a plain array, so passing the result through fromValue yields a Slice,
        // not Strings again.
        case K::Strings: {
            Value::Array a;
            for (auto& x : *strs) a.emplace_back(x);
            return Value(std::move(a));
        }
        default: return Value();
    }
}

FmtArg fmtArg(const Val& v, int depthLeft) {
    using K = Val::K;
    switch (v.k) {
        case K::Invalid: return FmtArg();
        case K::Bool: return FmtArg(v.b);
        // Retyped so that the printed type matches the "int" of concreteTypeName.
        case K::Int: return FmtArg::withType(FmtArg(v.i), "int");
        case K::Uint: return FmtArg(static_cast<uint8_t>(v.i));
        case K::Float: return FmtArg(v.f);
        case K::Complex: return FmtArg::complex(v.f, v.im);
        case K::String: return FmtArg(v.s);
        case K::Map: case K::Slice: return fmtValue(v.v);
        case K::Strings: {
            std::vector<FmtArg> el;
            for (auto& s : *v.strs) el.emplace_back(s);
            FmtArg a = FmtArg::list("[]string", std::move(el));
            // Copies of a Val share the same vector through strs, so they carry the same address
            // here.
            a.p = v.strs->data();
            return a;
        }
        case K::Time: return timeFmt(v.t);
        case K::Object: return v.obj->fmt();
    }
    (void)depthLeft;
    return FmtArg();
}

// The first result is the truth, the second whether the kind has one. Zero numbers, empty text and
// empty containers are false, and so is Invalid, which still counts as a valid question. The
// interface marker plays no part.
std::pair<bool, bool> isTrue(const Val& v) {
    using K = Val::K;
    switch (v.k) {
        case K::Invalid: return {false, true};
        case K::Bool: return {v.b, true};
        case K::Int: case K::Uint: return {v.i != 0, true};
        case K::Float: return {v.f != 0, true};
        case K::Complex: return {v.f != 0 || v.im != 0, true};
        case K::String: return {!v.s.empty(), true};
        case K::Map: return {!v.v.asObject().empty(), true};
        case K::Slice: return {!v.v.asArray().empty(), true};
        case K::Strings: return {!v.strs->empty(), true};
        // A pointer or struct is true whatever it holds; only a slice depends on its size.
        case K::Object: return {v.obj->shape() != HostObject::Shape::Slice || v.obj->size() > 0, true};
        case K::Time: return {true, true};
    }
    return {false, false};
}

// Returns -1 for kinds without a length, which callers must tell apart from 0 for an empty value.
// Text counts in bytes, so a two-byte UTF-8 letter has length 2.
int64_t lengthOf(const Val& v) {
    switch (v.k) {
        case Val::K::String: return static_cast<int64_t>(v.s.size());
        case Val::K::Map: return static_cast<int64_t>(v.v.asObject().size());
        case Val::K::Slice: return static_cast<int64_t>(v.v.asArray().size());
        case Val::K::Strings: return static_cast<int64_t>(v.strs->size());
        case Val::K::Object:
            if (v.obj->shape() == HostObject::Shape::Slice) return static_cast<int64_t>(v.obj->size());
            return -1;
        default: return -1;
    }
}

std::string ptypeName(PType t) {
    switch (t.kind) {
        case PType::Any: return "interface {}";
        case PType::RValue: return "reflect.Value";
        case PType::String: return "string";
        // PType keeps only a view of the name, so the characters must outlive it; the returned
        // string is a copy.
        case PType::Object: return std::string(t.object);
    }
    return "";
}

// Formats a pointer to a struct as the struct itself, by clearing the address flag and dropping
// one leading star: "*T" becomes "T". The change is made to the local argument, and other kinds
// pass through as fmtArg made them.
FmtArg fmtIndirect(const Val& v) {
    FmtArg a = fmtArg(v);
    if (a.kind == FmtArg::Kind::Struct && a.addr) {
        a.addr = false;
        if (!a.type.empty() && a.type[0] == '*') a.type = a.type.substr(1);
    }
    return a;
}

}  // namespace tavro::tmpl
