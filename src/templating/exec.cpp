// Execution of parsed templates, with the reference's evaluation rules and
// error texts, and bounds on output size, steps and nesting.
#include <algorithm>
#include <cmath>

#include "common/budget.hpp"
#include "common/format.hpp"
#include "common/stack.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "templating/strconv.hpp"
#include "templating/timefmt.hpp"
#include "templating/tree.hpp"

namespace tavro::tmpl {

Result<std::shared_ptr<TreeSet>> parseTrees(const std::string& name, std::string_view text, const FuncMap& funcs);

namespace {

const char* kDeviceType = "main.Device";

std::string timeString(const Time& t) {
    Civil c = toCivil(t.sec + t.offset);
    std::string s = strprintf("%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
    if (t.nsec != 0) {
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

FmtArg timeFmt(const Time& t) {
    static const char* months[] = {"January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"};
    static const int zoneMarker = 0;
    FmtArg wall(static_cast<uint64_t>(t.nsec));
    FmtArg ext(static_cast<int64_t>(t.sec + 62135596800LL));
    ext.type = "int64";
    FmtArg under = FmtArg::structure("time.Time", {"wall", "ext", "loc"},
                                     {wall, ext, FmtArg::pointer("*time.Location", t.offset == 0 ? nullptr : &zoneMarker)});
    std::string gostr;
    if (t.offset == 0) {
        Civil c = toCivil(t.sec);
        gostr = strprintf("time.Date(%d, time.%s, %d, %d, %d, %d, %d, time.UTC)", c.year, months[c.month - 1], c.day, c.hour, c.minute, c.second, t.nsec);
    }
    return FmtArg::stringer("time.Time", timeString(t), under, gostr);
}

FmtArg deviceFmt(const Device& d) {
    std::vector<FmtArg> tags;
    for (auto& t : d.Tags) tags.emplace_back(t);
    return FmtArg::structure(kDeviceType,
                             {"DeviceID", "APIKey", "APIPort", "APIAddress", "APIReverseHTTP", "Label", "Tags", "CreatedAt", "UpdatedAt"},
                             {FmtArg(d.DeviceID), FmtArg(d.APIKey), FmtArg::withType(FmtArg(d.APIPort), "int"), FmtArg(d.APIAddress),
                              FmtArg(d.APIReverseHTTP), FmtArg(d.Label), FmtArg::list("[]string", std::move(tags)),
                              timeFmt(d.CreatedAt), timeFmt(d.UpdatedAt)});
}

}  // namespace

Val Val::fromValue(const Value& v) {
    Val r;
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
        case K::Uint: return "uint8";
        case K::Float: return "float64";
        case K::Complex: return "complex128";
        case K::String: return "string";
        case K::Map: return "map[string]interface {}";
        case K::Slice: return "[]interface {}";
        case K::Devices: return std::string("[]") + kDeviceType;
        case K::Device: return kDeviceType;
        case K::Strings: return "[]string";
        case K::Time: return "time.Time";
        case K::Object: return obj->typeName();
    }
    return "<nil>";
}

std::string Val::typeName() const { return iface ? "interface {}" : concreteTypeName(); }

Value Val::toValue() const {
    switch (k) {
        case K::Bool: return Value(b);
        case K::Int: return Value(i);
        case K::Float: return Value(f);
        case K::String: return Value(s);
        case K::Map: case K::Slice: return v;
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
        case K::Int: return FmtArg::withType(FmtArg(v.i), "int");
        case K::Uint: return FmtArg(static_cast<uint8_t>(v.i));
        case K::Float: return FmtArg(v.f);
        case K::Complex: return FmtArg::complex(v.f, v.im);
        case K::String: return FmtArg(v.s);
        case K::Map: case K::Slice: return fmtValue(v.v);
        case K::Devices: {
            std::vector<FmtArg> el;
            for (auto& d : *v.devs) el.push_back(deviceFmt(d));
            FmtArg a = FmtArg::list(std::string("[]") + kDeviceType, std::move(el));
            a.p = v.devs->empty() ? nullptr : v.devs->data();
            return a;
        }
        case K::Device: return deviceFmt(*v.dev);
        case K::Strings: {
            std::vector<FmtArg> el;
            for (auto& s : *v.strs) el.emplace_back(s);
            FmtArg a = FmtArg::list("[]string", std::move(el));
            a.p = v.strs->data();
            return a;
        }
        case K::Time: return timeFmt(v.t);
        case K::Object: return v.obj->fmt();
    }
    (void)depthLeft;
    return FmtArg();
}

namespace {

struct ExecError {
    std::string msg;
    Error cause;
};

enum class Flow { Normal, Break, Continue };

bool canBeNil(PType t) { return t == PType::Any || t == PType::RValue; }
std::string ptypeName(PType t) {
    switch (t) {
        case PType::Any: return "interface {}";
        case PType::RValue: return "reflect.Value";
        case PType::String: return "string";
        case PType::Device: return kDeviceType;
    }
    return "";
}

bool isZero(const Val& v) { return v.k == Val::K::Invalid && !v.iface; }

// The value inside an interface (a nil interface becomes the zero value).
Val indirectInterface(const Val& v) { return v.concrete(); }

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
        case K::Devices: return {!v.devs->empty(), true};
        case K::Strings: return {!v.strs->empty(), true};
        case K::Device: case K::Time: case K::Object: return {true, true};
    }
    return {false, false};
}

bool truth(const Val& v) { return isTrue(indirectInterface(v)).first; }

std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '\0': out += "\xEF\xBF\xBD"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string jsEscape(std::string_view b) {
    std::string out;
    for (size_t i = 0; i < b.size(); ++i) {
        unsigned char c = b[i];
        if (c < 0x80) {
            switch (c) {
                case '\\': out += "\\\\"; continue;
                case '\'': out += "\\'"; continue;
                case '"': out += "\\\""; continue;
                case '<': out += "\\u003C"; continue;
                case '>': out += "\\u003E"; continue;
                case '&': out += "\\u0026"; continue;
                case '=': out += "\\u003D"; continue;
                default: break;
            }
            if (c < ' ') {
                out += "\\u00";
                appendHex(out, c, true);
                continue;
            }
            out.push_back(static_cast<char>(c));
            continue;
        }
        auto [r, n] = utf8::decode(b.substr(i));
        if (utf8::isPrint(r)) out.append(b.substr(i, n));
        else out += strprintf("\\u%04X", static_cast<int64_t>(r));
        i += n - 1;
    }
    return out;
}

enum class BI { None, And, Or, Call, Html, Index, Slice, Js, Len, Not, Print, Printf, Println, Urlquery, Eq, Ge, Gt, Le, Lt, Ne };

struct Builtin {
    BI id;
    HostFunc sig;
};

const std::map<std::string, Builtin, std::less<>>& builtins() {
    static const std::map<std::string, Builtin, std::less<>> m = [] {
        std::map<std::string, Builtin, std::less<>> b;
        auto add = [&](const char* name, BI id, std::vector<PType> p, bool variadic, bool err) {
            HostFunc f;
            f.params = std::move(p);
            f.variadic = variadic;
            f.returnsError = err;
            b.emplace(name, Builtin{id, std::move(f)});
        };
        using P = PType;
        add("and", BI::And, {P::RValue, P::RValue}, true, false);
        add("or", BI::Or, {P::RValue, P::RValue}, true, false);
        add("call", BI::Call, {P::RValue, P::RValue}, true, true);
        add("html", BI::Html, {P::Any}, true, false);
        add("js", BI::Js, {P::Any}, true, false);
        add("urlquery", BI::Urlquery, {P::Any}, true, false);
        add("index", BI::Index, {P::RValue, P::RValue}, true, true);
        add("slice", BI::Slice, {P::RValue, P::RValue}, true, true);
        add("len", BI::Len, {P::RValue}, false, true);
        add("not", BI::Not, {P::RValue}, false, false);
        add("print", BI::Print, {P::Any}, true, false);
        add("println", BI::Println, {P::Any}, true, false);
        add("printf", BI::Printf, {P::String, P::Any}, true, false);
        add("eq", BI::Eq, {P::RValue, P::RValue}, true, true);
        add("ne", BI::Ne, {P::RValue, P::RValue}, false, true);
        add("lt", BI::Lt, {P::RValue, P::RValue}, false, true);
        add("le", BI::Le, {P::RValue, P::RValue}, false, true);
        add("gt", BI::Gt, {P::RValue, P::RValue}, false, true);
        add("ge", BI::Ge, {P::RValue, P::RValue}, false, true);
        return b;
    }();
    return m;
}

enum class BasicKind { Invalid, Bool, Complex, Int, Float, String, Uint };

BasicKind basicKind(const Val& v) {
    switch (v.k) {
        case Val::K::Bool: return BasicKind::Bool;
        case Val::K::Int: return BasicKind::Int;
        case Val::K::Uint: return BasicKind::Uint;
        case Val::K::Float: return BasicKind::Float;
        case Val::K::Complex: return BasicKind::Complex;
        case Val::K::String: return BasicKind::String;
        default: return BasicKind::Invalid;
    }
}

// The reflect kind used by the comparison rules for non-basic values.
int reflectKind(const Val& v) {
    switch (v.k) {
        case Val::K::Invalid: return 0;
        case Val::K::Map: return 1;
        case Val::K::Slice: case Val::K::Devices: case Val::K::Strings: return 2;
        case Val::K::Device: case Val::K::Time: return 3;
        case Val::K::Object: return 4;
        default: return 5;
    }
}

bool isNilVal(const Val& v) {
    if (isZero(v)) return true;
    if ((v.k == Val::K::Devices || v.k == Val::K::Strings) && v.b) return true;
    return false;
}

const Error& errBadComparisonType() {
    static const Error e("invalid type for comparison");
    return e;
}
const Error& errBadComparison() {
    static const Error e("incompatible types for comparison");
    return e;
}

Result<bool> eqFn(const Val& a1, const std::vector<Val>& rest) {
    Val arg1 = indirectInterface(a1);
    if (rest.empty()) return fail(Error("missing argument for comparison"));
    BasicKind k1 = basicKind(arg1);
    for (auto& a : rest) {
        Val arg = indirectInterface(a);
        BasicKind k2 = basicKind(arg);
        bool t = false;
        if (k1 != k2) {
            if (k1 == BasicKind::Int && k2 == BasicKind::Uint) t = arg1.i >= 0 && arg1.i == arg.i;
            else if (k1 == BasicKind::Uint && k2 == BasicKind::Int) t = arg.i >= 0 && arg1.i == arg.i;
            else if (!isZero(arg1) && !isZero(arg)) return fail(errBadComparison());
        } else {
            switch (k1) {
                case BasicKind::Bool: t = arg1.b == arg.b; break;
                case BasicKind::Complex: t = arg1.f == arg.f && arg1.im == arg.im; break;
                case BasicKind::Float: t = arg1.f == arg.f; break;
                case BasicKind::Int: case BasicKind::Uint: t = arg1.i == arg.i; break;
                case BasicKind::String: t = arg1.s == arg.s; break;
                case BasicKind::Invalid: {
                    int r1 = reflectKind(arg1), r2 = reflectKind(arg);
                    if (!(r1 == r2 || r1 == 0 || r2 == 0))
                        return fail(Error(strprintf("non-comparable types %s: %v, %s: %v", fmtArg(arg1), arg1.concreteTypeName(), arg.concreteTypeName(), fmtArg(arg))));
                    if (isNilVal(arg1) || isNilVal(arg)) {
                        t = isNilVal(arg) == isNilVal(arg1);
                    } else {
                        if (arg.k == Val::K::Map || reflectKind(arg) == 2 || arg.k == Val::K::Device)
                            return fail(Error(strprintf("non-comparable type %s: %v", fmtArg(arg), arg.concreteTypeName())));
                        if (arg.k == Val::K::Time) t = arg1.t == arg.t && arg1.t.offset == arg.t.offset;
                        else t = arg1.obj == arg.obj;
                    }
                    break;
                }
            }
        }
        if (t) return true;
    }
    return false;
}

Result<bool> ltFn(const Val& a1, const Val& a2) {
    Val arg1 = indirectInterface(a1), arg2 = indirectInterface(a2);
    BasicKind k1 = basicKind(arg1);
    if (k1 == BasicKind::Invalid) return fail(errBadComparisonType());
    BasicKind k2 = basicKind(arg2);
    if (k2 == BasicKind::Invalid) return fail(errBadComparisonType());
    if (k1 != k2) {
        if (k1 == BasicKind::Int && k2 == BasicKind::Uint) return arg1.i < 0 || arg1.i < arg2.i;
        if (k1 == BasicKind::Uint && k2 == BasicKind::Int) return arg2.i >= 0 && arg1.i < arg2.i;
        return fail(errBadComparison());
    }
    switch (k1) {
        case BasicKind::Bool: case BasicKind::Complex: return fail(errBadComparisonType());
        case BasicKind::Float: return arg1.f < arg2.f;
        case BasicKind::Int: case BasicKind::Uint: return arg1.i < arg2.i;
        case BasicKind::String: return arg1.s < arg2.s;
        default: return false;
    }
}

Result<int64_t> indexArg(const Val& index, int64_t cap) {
    int64_t x;
    // A value still inside an interface is not an integer kind.
    if (index.iface) return fail(Error("cannot index slice/array with type interface {}"));
    switch (index.k) {
        case Val::K::Int: case Val::K::Uint: x = index.i; break;
        case Val::K::Invalid: return fail(Error("cannot index slice/array with nil"));
        default: return fail(Error("cannot index slice/array with type " + index.concreteTypeName()));
    }
    if (x < 0 || x > cap) return fail(Error(strprintf("index out of range: %d", x)));
    return x;
}

int64_t lengthOf(const Val& v) {
    switch (v.k) {
        case Val::K::String: return static_cast<int64_t>(v.s.size());
        case Val::K::Map: return static_cast<int64_t>(v.v.asObject().size());
        case Val::K::Slice: return static_cast<int64_t>(v.v.asArray().size());
        case Val::K::Devices: return static_cast<int64_t>(v.devs->size());
        case Val::K::Strings: return static_cast<int64_t>(v.strs->size());
        default: return -1;
    }
}

Result<Val> indexFn(const Val& item0, const std::vector<Val>& indexes) {
    Val item = indirectInterface(item0);
    if (!item.valid()) return fail(Error("index of untyped nil"));
    for (auto& ix : indexes) {
        Val index = indirectInterface(ix);
        if (item.iface) {
            if (!item.valid()) return fail(Error("index of nil pointer"));
            item = item.concrete();
        }
        switch (item.k) {
            case Val::K::String: case Val::K::Slice: case Val::K::Devices: case Val::K::Strings: {
                int64_t len = lengthOf(item);
                auto x = indexArg(index, len);
                if (!x) return fail(x.error());
                if (*x == len) return fail(Error(item.k == Val::K::String ? "reflect: string index out of range" : "reflect: slice index out of range"));
                Val next;
                if (item.k == Val::K::String) {
                    next.k = Val::K::Uint;
                    next.i = static_cast<unsigned char>(item.s[*x]);
                } else if (item.k == Val::K::Slice) {
                    next = Val::fromValue(item.v.asArray()[*x]);
                } else if (item.k == Val::K::Devices) {
                    next = Val::device((*item.devs)[*x]);
                } else {
                    next = Val::string((*item.strs)[*x]);
                }
                item = std::move(next);
                break;
            }
            case Val::K::Map: {
                if (index.k == Val::K::Invalid) return fail(Error("value is nil; should be of type string"));
                if (index.k != Val::K::String) return fail(Error("value has type " + index.concreteTypeName() + "; should be string"));
                const Value* e = item.v.find(index.s);
                if (e) item = Val::fromValue(*e);
                else {
                    item = Val();
                    item.iface = true;
                }
                break;
            }
            case Val::K::Object: return fail(Error("can't index item of type " + item.obj->typeName().substr(1)));
            default: return fail(Error("can't index item of type " + item.concreteTypeName()));
        }
    }
    return item;
}

Result<Val> sliceFn(const Val& item0, const std::vector<Val>& indexes) {
    Val item = indirectInterface(item0);
    if (!item.valid()) return fail(Error("slice of untyped nil"));
    if (indexes.size() > 3) return fail(Error(strprintf("too many slice indexes: %d", static_cast<int>(indexes.size()))));
    int64_t cap;
    switch (item.k) {
        case Val::K::String:
            if (indexes.size() == 3) return fail(Error("cannot 3-index slice a string"));
            cap = lengthOf(item);
            break;
        case Val::K::Slice: case Val::K::Devices: case Val::K::Strings: cap = lengthOf(item); break;
        default: return fail(Error("can't slice item of type " + item.concreteTypeName()));
    }
    int64_t idx[3] = {0, lengthOf(item), 0};
    for (size_t i = 0; i < indexes.size(); ++i) {
        auto x = indexArg(indexes[i], cap);
        if (!x) return fail(x.error());
        idx[i] = *x;
    }
    if (idx[0] > idx[1]) return fail(Error(strprintf("invalid slice index: %d > %d", idx[0], idx[1])));
    if (indexes.size() == 3 && idx[1] > idx[2]) return fail(Error(strprintf("invalid slice index: %d > %d", idx[1], idx[2])));
    switch (item.k) {
        case Val::K::String: return Val::string(item.s.substr(idx[0], idx[1] - idx[0]));
        case Val::K::Slice: {
            auto& a = item.v.asArray();
            return Val::fromValue(Value(Value::Array(a.begin() + idx[0], a.begin() + idx[1]))).concrete();
        }
        case Val::K::Devices: {
            Val r = Val::devices(std::vector<Device>(item.devs->begin() + idx[0], item.devs->begin() + idx[1]));
            return r;
        }
        default: return Val::strings(std::vector<std::string>(item.strs->begin() + idx[0], item.strs->begin() + idx[1]));
    }
}

// The printable form after following a pointer (as the template's own
// printing and the escaping functions do).
FmtArg fmtIndirect(const Val& v) {
    FmtArg a = fmtArg(v);
    if (a.kind == FmtArg::Kind::Struct && a.addr) {
        a.addr = false;
        if (!a.type.empty() && a.type[0] == '*') a.type = a.type.substr(1);
    }
    return a;
}

std::string evalArgsText(std::vector<Val>& args) {
    if (args.size() == 1 && args[0].k == Val::K::String) return args[0].s;
    std::vector<FmtArg> fa;
    for (auto& a : args) {
        if (!a.valid()) fa.emplace_back("<no value>");
        else fa.push_back(fmtIndirect(a));
    }
    return sprintValues(fa, false);
}

// Methods of time values (the receiver comes first in the arguments).
const HostFunc* timeMethod(std::string_view name) {
    static const std::map<std::string, HostFunc, std::less<>> m = [] {
        std::map<std::string, HostFunc, std::less<>> r;
        auto add = [&](const char* n, std::function<Result<Val>(const Time&, std::vector<Val>&)> fn, std::vector<PType> params = {}) {
            HostFunc f;
            f.params = std::move(params);
            f.fn = [fn](std::vector<Val>& a) -> Result<Val> {
                Time t = a[0].t;
                std::vector<Val> rest(a.begin() + 1, a.end());
                return fn(t, rest);
            };
            r[n] = f;
        };
        add("Unix", [](const Time& t, std::vector<Val>&) -> Result<Val> { return Val::integer(t.sec); });
        add("UnixMilli", [](const Time& t, std::vector<Val>&) -> Result<Val> { return Val::integer(t.unixMillis()); });
        add("UnixNano", [](const Time& t, std::vector<Val>&) -> Result<Val> { return Val::integer(t.unixNanos()); });
        add("IsZero", [](const Time& t, std::vector<Val>&) -> Result<Val> { return Val::boolean(t.isZero()); });
        add("String", [](const Time& t, std::vector<Val>&) -> Result<Val> { return Val::string(timeString(t)); });
        add("UTC", [](const Time& t, std::vector<Val>&) -> Result<Val> { return Val::time(Time{t.sec, t.nsec, 0}); });
        add("Year", [](const Time& t, std::vector<Val>&) -> Result<Val> { return Val::integer(toCivil(t.sec + t.offset).year); });
        add("Day", [](const Time& t, std::vector<Val>&) -> Result<Val> { return Val::integer(toCivil(t.sec + t.offset).day); });
        add("Hour", [](const Time& t, std::vector<Val>&) -> Result<Val> { return Val::integer(toCivil(t.sec + t.offset).hour); });
        add("Minute", [](const Time& t, std::vector<Val>&) -> Result<Val> { return Val::integer(toCivil(t.sec + t.offset).minute); });
        add("Second", [](const Time& t, std::vector<Val>&) -> Result<Val> { return Val::integer(toCivil(t.sec + t.offset).second); });
        add("Nanosecond", [](const Time& t, std::vector<Val>&) -> Result<Val> { return Val::integer(t.nsec); });
        add("Format", [](const Time& t, std::vector<Val>& a) -> Result<Val> { return Val::string(formatTime(t, a[0].s)); }, {PType::String});
        return r;
    }();
    auto it = m.find(name);
    return it == m.end() ? nullptr : &it->second;
}

class State {
public:
    State(const TreeSet& set, const FuncMap& funcs, const Limits& limits, std::string& out)
        : set_(set), funcs_(funcs), limits_(limits), out_(out) {}

    void run(const Tree* tree, const Val& data) {
        tmplName_ = tree->name;
        vars_.push_back({"$", data});
        walk(data, tree->root);
    }

private:
    const TreeSet& set_;
    const FuncMap& funcs_;
    const Limits& limits_;
    std::string& out_;
    size_t outStart_ = out_.size();
    std::string tmplName_;
    const Node* node_ = nullptr;
    std::vector<std::pair<std::string, Val>> vars_;
    int depth_ = 0;
    uint64_t steps_ = 0;
    uint64_t produced_ = 0;
    int nesting_ = 0;

    struct Final {
        bool present = false;
        Val v;
    };

    [[noreturn]] void errorf(const std::string& msg, Error cause = {}) {
        std::string location, context;
        if (!node_) {
            throw ExecError{"template: " + tmplName_ + ": " + msg, cause};
        }
        const std::string& text = *node_->tree->text;
        int pos = node_->pos;
        std::string_view before(text.data(), pos);
        size_t nl = before.rfind('\n');
        int byteNum = nl == std::string_view::npos ? pos : pos - static_cast<int>(nl + 1);
        int lineNum = 1 + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
        location = strprintf("%s:%d:%d", node_->tree->parseName, lineNum, byteNum);
        context = node_->str();
        throw ExecError{strprintf("template: %s: executing %q at <%s>: ", location, tmplName_, context) + msg, cause};
    }

    void at(const Node* n) { node_ = n; }
    void step() {
        if (++steps_ > limits_.maxSteps) errorf(strprintf("evaluation exceeds the limit of %d steps", limits_.maxSteps));
        if (auto why = budgetPoll(); !why.empty()) errorf("template execution stopped: " + std::string(why));
    }
    void write(std::string_view s) {
        if (out_.size() - outStart_ + s.size() > limits_.maxOutput) errorf(strprintf("output exceeds the limit of %d bytes", limits_.maxOutput));
        out_.append(s);
    }

    size_t mark() const { return vars_.size(); }
    void pop(size_t m) { vars_.resize(m); }
    void setVar(const std::string& name, const Val& v) {
        for (size_t i = vars_.size(); i-- > 0;) {
            if (vars_[i].first == name) {
                vars_[i].second = v;
                return;
            }
        }
        errorf("undefined variable: " + name);
    }
    void setTopVar(size_t n, const Val& v) { vars_[vars_.size() - n].second = v; }
    Val varValue(const std::string& name) {
        for (size_t i = vars_.size(); i-- > 0;)
            if (vars_[i].first == name) return vars_[i].second;
        errorf("undefined variable: " + name);
    }

    // Bounds the native stack: every walk and pipeline level counts.
    struct Nest {
        State& s;
        explicit Nest(State& st) : s(st) {
            if (++s.nesting_ > s.limits_.maxNesting || stackLow())
                s.errorf(strprintf("exceeded maximum nesting depth (%d)", s.limits_.maxNesting));
        }
        ~Nest() { --s.nesting_; }
    };

    Flow walk(const Val& dot, const Node* node) {
        at(node);
        step();
        Nest nest(*this);
        switch (node->type) {
            case NT::Action: {
                Val val = evalPipeline(dot, node->pipe);
                if (node->pipe->decl.empty()) printValue(node, val);
                return Flow::Normal;
            }
            case NT::Break: return Flow::Break;
            case NT::Continue: return Flow::Continue;
            case NT::Comment: return Flow::Normal;
            case NT::If: case NT::With: return walkIfOrWith(node->type, dot, node);
            case NT::List:
                for (auto* n : node->nodes) {
                    Flow f = walk(dot, n);
                    if (f != Flow::Normal) return f;
                }
                return Flow::Normal;
            case NT::Range: return walkRange(dot, node);
            case NT::Template: walkTemplate(dot, node); return Flow::Normal;
            case NT::Text: write(node->text); return Flow::Normal;
            default: errorf("unknown node: " + node->str());
        }
    }

    Flow walkIfOrWith(NT typ, const Val& dot, const Node* node) {
        size_t m = mark();
        Val val = evalPipeline(dot, node->pipe);
        auto [t, ok] = isTrue(indirectInterface(val));
        if (!ok) errorf(strprintf("if/with can't use %v", fmtArg(val)));
        Flow f = Flow::Normal;
        if (t) {
            f = walk(typ == NT::With ? val : dot, node->list);
        } else if (node->elseList) {
            f = walk(dot, node->elseList);
        }
        pop(m);
        return f;
    }

    Flow walkRange(const Val& dot, const Node* r) {
        at(r);
        size_t m0 = mark();
        Val val = evalPipeline(dot, r->pipe).concrete();
        size_t m = mark();
        bool broke = false;
        auto one = [&](const Val& index, const Val& elem) {
            step();
            if (!r->pipe->decl.empty()) setTopVar(1, elem);
            if (r->pipe->decl.size() > 1) setTopVar(2, index);
            Flow f = walk(elem, r->list);
            pop(m);
            if (f == Flow::Break) broke = true;
        };
        bool iterated = false;
        switch (val.k) {
            case Val::K::Slice: {
                Value holder = val.v;
                auto& a = holder.asArray();
                if (a.empty()) break;
                iterated = true;
                for (size_t i = 0; i < a.size() && !broke; ++i) one(Val::integer(static_cast<int64_t>(i)), Val::fromValue(a[i]));
                break;
            }
            case Val::K::Devices: {
                auto devs = val.devs;
                if (devs->empty()) break;
                iterated = true;
                for (size_t i = 0; i < devs->size() && !broke; ++i) one(Val::integer(static_cast<int64_t>(i)), Val::device((*devs)[i]));
                break;
            }
            case Val::K::Strings: {
                auto strs = val.strs;
                if (strs->empty()) break;
                iterated = true;
                for (size_t i = 0; i < strs->size() && !broke; ++i) one(Val::integer(static_cast<int64_t>(i)), Val::string((*strs)[i]));
                break;
            }
            case Val::K::Map: {
                Value holder = val.v;
                auto& o = holder.asObject();
                if (o.empty()) break;
                iterated = true;
                // Keys in sorted order; iterate over a snapshot of the keys so
                // that a body changing the map cannot invalidate the walk.
                std::vector<std::string> keys;
                keys.reserve(o.size());
                for (auto& [k, e] : o) keys.push_back(k);
                for (auto& k : keys) {
                    if (broke) break;
                    auto it = o.find(k);
                    Val e = it == o.end() ? Val() : Val::fromValue(it->second);
                    e.iface = true;
                    one(Val::string(k), e);
                }
                break;
            }
            case Val::K::Invalid: break;
            default: errorf(strprintf("range can't iterate over %v", fmtIndirect(val)));
        }
        if (!iterated && r->elseList) walk(dot, r->elseList);
        pop(m0);
        return Flow::Normal;
    }

    void walkTemplate(const Val& dot0, const Node* t) {
        at(t);
        auto it = set_.byName.find(t->text);
        if (it == set_.byName.end()) errorf("template " + quote(t->text) + " not defined");
        if (depth_ >= limits_.maxTemplateDepth) errorf(strprintf("exceeded maximum template depth (%d)", limits_.maxTemplateDepth));
        Val dot = evalPipeline(dot0, t->pipe);
        std::vector<std::pair<std::string, Val>> saved;
        saved.swap(vars_);
        std::string savedName = tmplName_;
        vars_.push_back({"$", dot});
        tmplName_ = it->second->name;
        ++depth_;
        walk(dot, it->second->root);
        --depth_;
        tmplName_ = savedName;
        vars_.swap(saved);
    }

    Val evalPipeline(const Val& dot, const Node* pipe) {
        if (!pipe) return Val();
        at(pipe);
        Nest nest(*this);
        Final final;
        for (auto* cmd : pipe->nodes) {
            Val v = evalCommand(dot, cmd, final);
            if (v.iface) v = v.concrete();
            final.present = true;
            final.v = std::move(v);
        }
        for (auto* var : pipe->decl) {
            if (pipe->boolean) setVar(var->ident[0], final.v);
            else vars_.push_back({var->ident[0], final.v});
        }
        return final.v;
    }

    void notAFunction(const std::vector<Node*>& args, const Final& final) {
        if (args.size() > 1 || final.present) errorf("can't give argument to non-function " + args[0]->str());
    }

    Val evalCommand(const Val& dot, const Node* cmd, const Final& final) {
        step();
        const Node* first = cmd->nodes[0];
        switch (first->type) {
            case NT::Field: return evalFieldNode(dot, first, &cmd->nodes, final);
            case NT::Chain: return evalChainNode(dot, first, &cmd->nodes, final);
            case NT::Identifier: return evalFunction(dot, first, cmd, &cmd->nodes, final);
            case NT::Pipe:
                notAFunction(cmd->nodes, final);
                return evalPipeline(dot, first);
            case NT::Variable: return evalVariableNode(dot, first, &cmd->nodes, final);
            default: break;
        }
        at(first);
        notAFunction(cmd->nodes, final);
        switch (first->type) {
            case NT::Bool: return Val::boolean(first->boolean);
            case NT::Dot: return dot;
            case NT::Nil: errorf("nil is not a command");
            case NT::Number: return idealConstant(first);
            case NT::String: return Val::string(first->text);
            default: break;
        }
        errorf("can't evaluate command " + quote(first->str()));
    }

    Val idealConstant(const Node* c) {
        at(c);
        const std::string& t = c->quoted;
        bool isHexInt = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') && t.find_first_of("pP") == std::string::npos;
        bool isRuneInt = !t.empty() && t[0] == '\'';
        if (c->isComplex) return Val::complex(c->c128.real(), c->c128.imag());
        if (c->isFloat && !isHexInt && !isRuneInt && t.find_first_of(".eEpP") != std::string::npos) return Val::floating(c->f64);
        if (c->isInt) return Val::integer(c->i64);
        if (c->isUint) errorf(t + " overflows int");
        return Val();
    }

    Val evalFieldNode(const Val& dot, const Node* field, const std::vector<Node*>* args, const Final& final) {
        at(field);
        return evalFieldChain(dot, dot, field, field->ident, 0, args, final);
    }

    Val evalChainNode(const Val& dot, const Node* chain, const std::vector<Node*>* args, const Final& final) {
        at(chain);
        if (chain->node->type == NT::Nil) errorf("indirection through explicit nil in " + chain->str());
        Val pipe = evalArg(dot, nullptr, chain->node);
        return evalFieldChain(dot, pipe, chain, chain->ident, 0, args, final);
    }

    Val evalVariableNode(const Val& dot, const Node* variable, const std::vector<Node*>* args, const Final& final) {
        at(variable);
        Val value = varValue(variable->ident[0]);
        if (variable->ident.size() == 1) {
            static const std::vector<Node*> none;
            notAFunction(args ? *args : std::vector<Node*>{const_cast<Node*>(variable)}, final);
            return value;
        }
        return evalFieldChain(dot, value, variable, variable->ident, 1, args, final);
    }

    Val evalFieldChain(const Val& dot, Val receiver, const Node* node, const std::vector<std::string>& ident, size_t from,
                       const std::vector<Node*>* args, const Final& final) {
        size_t n = ident.size();
        for (size_t i = from; i + 1 < n; ++i) receiver = evalField(dot, ident[i], node, nullptr, Final{}, receiver);
        return evalField(dot, ident[n - 1], node, args, final, receiver);
    }

    Val evalFunction(const Val& dot, const Node* node, const Node* cmd, const std::vector<Node*>* args, const Final& final) {
        at(node);
        const std::string& name = node->text;
        if (auto it = funcs_.find(name); it != funcs_.end()) return evalCall(dot, it->second, BI::None, cmd, name, args, final);
        if (auto it = builtins().find(name); it != builtins().end()) return evalCall(dot, it->second.sig, it->second.id, cmd, name, args, final);
        errorf(quote(name) + " is not a defined function");
    }

    Val deviceField(const Device& d, std::string_view name, bool& found) {
        found = true;
        if (name == "DeviceID") return Val::string(d.DeviceID);
        if (name == "APIKey") return Val::string(d.APIKey);
        if (name == "APIPort") return Val::integer(d.APIPort);
        if (name == "APIAddress") return Val::string(d.APIAddress);
        if (name == "APIReverseHTTP") return Val::boolean(d.APIReverseHTTP);
        if (name == "Label") return Val::string(d.Label);
        if (name == "Tags") {
            Val v = Val::strings(d.Tags);
            v.b = d.Tags.empty();
            return v;
        }
        if (name == "CreatedAt") return Val::time(d.CreatedAt);
        if (name == "UpdatedAt") return Val::time(d.UpdatedAt);
        found = false;
        return Val();
    }

    Val evalField(const Val& dot, const std::string& fieldName, const Node* node, const std::vector<Node*>* args, const Final& final,
                  const Val& receiver) {
        if (isZero(receiver)) return Val();
        std::string typ = receiver.typeName();
        if (receiver.iface && !receiver.valid()) errorf("nil pointer evaluating " + typ + "." + fieldName);
        Val r = receiver.concrete();
        // Methods first.
        if (r.k == Val::K::Object) {
            if (const HostFunc* m = r.obj->method(fieldName)) return evalCall(dot, *m, BI::None, node, fieldName, args, final);
        }
        if (r.k == Val::K::Device) {
            auto dev = r.dev;
            if (fieldName == "Address") {
                HostFunc f;
                f.fn = [dev](std::vector<Val>&) -> Result<Val> { return Val::string(dev->Address()); };
                return evalCall(dot, f, BI::None, node, fieldName, args, final);
            }
            if (fieldName == "Equal") {
                HostFunc f;
                f.params = {PType::Device};
                f.fn = [dev](std::vector<Val>& a) -> Result<Val> { return Val::boolean(dev->Equal(*a[0].dev)); };
                return evalCall(dot, f, BI::None, node, fieldName, args, final);
            }
        }
        if (r.k == Val::K::Time) {
            if (const HostFunc* m = timeMethod(fieldName)) {
                Time tm = r.t;
                HostFunc f = *m;
                auto inner = f.fn;
                f.fn = [tm, inner](std::vector<Val>& a) -> Result<Val> {
                    a.insert(a.begin(), Val::time(tm));
                    return inner(a);
                };
                return evalCall(dot, f, BI::None, node, fieldName, args, final);
            }
        }
        bool hasArgs = (args && args->size() > 1) || final.present;
        switch (r.k) {
            case Val::K::Device: {
                bool found;
                Val f = deviceField(*r.dev, fieldName, found);
                if (found) {
                    if (hasArgs) errorf(fieldName + " has arguments but cannot be invoked as function");
                    return f;
                }
                break;
            }
            case Val::K::Object:
                if (r.obj->hasUnexportedField(fieldName)) errorf(fieldName + " is an unexported field of struct type " + typ);
                break;
            case Val::K::Map: {
                if (hasArgs) errorf(fieldName + " is not a method but has arguments");
                const Value* e = r.v.find(fieldName);
                if (!e) return Val();
                return Val::fromValue(*e);
            }
            default: break;
        }
        errorf("can't evaluate field " + fieldName + " in type " + typ);
    }

    Val validateType(const Val& value, const PType* typ) {
        if (isZero(value)) {
            if (!typ) return value;
            if (canBeNil(*typ)) return Val();
            errorf("invalid value; expected " + ptypeName(*typ));
        }
        if (!typ || *typ == PType::Any || *typ == PType::RValue) return value;
        Val v = value;
        auto assignable = [&](const Val& x) {
            return !x.iface && ((*typ == PType::String && x.k == Val::K::String) || (*typ == PType::Device && x.k == Val::K::Device));
        };
        if (!assignable(v)) {
            if (v.iface && v.valid()) {
                v = v.concrete();
                if (assignable(v)) return v;
            }
            errorf("wrong type for value; expected " + ptypeName(*typ) + "; got " + v.typeName());
        }
        return v;
    }

    Val evalArg(const Val& dot, const PType* typ, const Node* n) {
        at(n);
        switch (n->type) {
            case NT::Dot: return validateType(dot, typ);
            case NT::Nil:
                if (typ && canBeNil(*typ)) return Val();
                errorf("cannot assign nil to " + (typ ? ptypeName(*typ) : std::string("<nil>")));
            case NT::Field: {
                std::vector<Node*> self{const_cast<Node*>(n)};
                return validateType(evalFieldNode(dot, n, &self, Final{}), typ);
            }
            case NT::Variable: return validateType(evalVariableNode(dot, n, nullptr, Final{}), typ);
            case NT::Pipe: return validateType(evalPipeline(dot, n), typ);
            case NT::Identifier: return validateType(evalFunction(dot, n, n, nullptr, Final{}), typ);
            case NT::Chain: return validateType(evalChainNode(dot, n, nullptr, Final{}), typ);
            default: break;
        }
        PType t = typ ? *typ : PType::Any;
        switch (t) {
            case PType::String:
                at(n);
                if (n->type == NT::String) return Val::string(n->text);
                errorf("expected string; found " + n->str());
            case PType::Any: case PType::RValue:
                at(n);
                switch (n->type) {
                    case NT::Bool: return Val::boolean(n->boolean);
                    case NT::Number: return idealConstant(n);
                    case NT::String: return Val::string(n->text);
                    default: errorf("can't handle assignment of " + n->str() + " to empty interface argument");
                }
            case PType::Device: break;
        }
        errorf("can't handle " + n->str() + " for arg of type " + ptypeName(t));
    }

    Val evalCall(const Val& dot, const HostFunc& fun, BI bi, const Node* node, const std::string& name, const std::vector<Node*>* args,
                 const Final& final) {
        std::vector<const Node*> argNodes;
        if (args)
            for (size_t i = 1; i < args->size(); ++i) argNodes.push_back((*args)[i]);
        size_t numIn = argNodes.size() + (final.present ? 1 : 0);
        size_t numFixed = argNodes.size();
        size_t nParams = fun.params.size();
        if (fun.variadic) {
            numFixed = nParams - 1;
            if (numIn < numFixed)
                errorf(strprintf("wrong number of args for %s: want at least %d got %d", name, static_cast<int>(nParams - 1), static_cast<int>(argNodes.size())));
        } else if (numIn != nParams) {
            errorf(strprintf("wrong number of args for %s: want %d got %d", name, static_cast<int>(nParams), static_cast<int>(numIn)));
        }
        if (bi == BI::And || bi == BI::Or) {
            PType rv = PType::RValue;
            Val v;
            for (auto* a : argNodes) {
                v = evalArg(dot, &rv, a);
                if (truth(v) == (bi == BI::Or)) return v;
            }
            if (final.present) v = validateType(final.v, &rv);
            return v;
        }
        std::vector<Val> argv(numIn);
        size_t i = 0;
        for (; i < numFixed && i < argNodes.size(); ++i) argv[i] = evalArg(dot, &fun.params[i], argNodes[i]);
        if (fun.variadic)
            for (; i < argNodes.size(); ++i) argv[i] = evalArg(dot, &fun.params.back(), argNodes[i]);
        if (final.present) {
            PType t = fun.params.back();
            if (fun.variadic && numIn - 1 < numFixed) t = fun.params[numIn - 1];
            argv[i] = validateType(final.v, &t);
        }
        Result<Val> res = bi == BI::None ? fun.fn(argv) : callBuiltin(bi, argv);
        if (!res) {
            at(node);
            errorf("error calling " + name + ": " + res.error().message(), res.error());
        }
        if (res->k == Val::K::String) {
            // Text made by functions counts against a budget, so that a loop
            // building large texts it never writes still ends soon.
            produced_ += res->s.size();
            if (produced_ > limits_.maxOutput * 16) {
                at(node);
                errorf(strprintf("evaluation produced more than %d bytes of text", limits_.maxOutput * 16));
            }
        }
        return std::move(*res);
    }

    Result<Val> checkText(std::string s) {
        if (s.size() > limits_.maxOutput) return fail(Error(strprintf("text of %d bytes exceeds the limit of %d bytes", s.size(), limits_.maxOutput)));
        return Val::string(std::move(s));
    }

    Result<Val> callBuiltin(BI bi, std::vector<Val>& a) {
        switch (bi) {
            case BI::Print: case BI::Println: {
                std::vector<FmtArg> fa;
                for (auto& x : a) fa.push_back(fmtArg(checkDepth(x)));
                return checkText(sprintValues(fa, bi == BI::Println));
            }
            case BI::Printf: {
                std::vector<FmtArg> fa;
                for (size_t k = 1; k < a.size(); ++k) fa.push_back(fmtArg(checkDepth(a[k])));
                return checkText(strprintf(a[0].s, fa));
            }
            case BI::Html: return checkText(htmlEscape(evalArgsText(a)));
            case BI::Js: return checkText(jsEscape(evalArgsText(a)));
            case BI::Urlquery: return checkText(queryEscape(evalArgsText(a)));
            case BI::Not: return Val::boolean(!truth(a[0]));
            case BI::Len: {
                Val item = a[0];
                if (item.iface && !item.valid()) return fail(Error("len of nil pointer"));
                item = item.concrete();
                if (!item.valid()) return fail(Error("reflect: call of reflect.Value.Type on zero Value"));
                if (item.k == Val::K::Object) return fail(Error("len of type " + item.obj->typeName().substr(1)));
                int64_t n = lengthOf(item);
                if (n < 0) return fail(Error("len of type " + item.concreteTypeName()));
                return Val::integer(n);
            }
            case BI::Index: return indexFn(a[0], std::vector<Val>(a.begin() + 1, a.end()));
            case BI::Slice: return sliceFn(a[0], std::vector<Val>(a.begin() + 1, a.end()));
            case BI::Call: {
                Val fn = indirectInterface(a[0]);
                if (!fn.valid()) return fail(Error("call of nil"));
                return fail(Error("non-function of type " + fn.concreteTypeName()));
            }
            case BI::Eq: {
                auto r = eqFn(a[0], std::vector<Val>(a.begin() + 1, a.end()));
                if (!r) return fail(r.error());
                return Val::boolean(*r);
            }
            case BI::Ne: {
                auto r = eqFn(a[0], {a[1]});
                if (!r) return fail(r.error());
                return Val::boolean(!*r);
            }
            case BI::Lt: case BI::Ge: {
                auto r = ltFn(a[0], a[1]);
                if (!r) return fail(r.error());
                return Val::boolean(bi == BI::Lt ? *r : !*r);
            }
            case BI::Le: case BI::Gt: {
                auto r = ltFn(a[0], a[1]);
                if (!r) return fail(r.error());
                bool le = *r;
                if (!le) {
                    auto e = eqFn(a[0], {a[1]});
                    if (!e) return fail(e.error());
                    le = *e;
                }
                return Val::boolean(bi == BI::Le ? le : !le);
            }
            default: break;
        }
        return fail(Error("unknown function"));
    }

    // A value about to be printed: a configuration value that nests too
    // deeply, contains itself, or would print more nodes than the output may
    // hold (a node shared in many places prints each time) fails.
    const Val& checkDepth(const Val& v) {
        const Value* tree = v.k == Val::K::Map || v.k == Val::K::Slice ? &v.v : v.k == Val::K::Object ? v.obj->printedValue() : nullptr;
        if (!tree) return v;
        TreeSize size = treeSize(*tree, limits_.maxValueDepth, limits_.maxOutput);
        if (size.cycle) errorf("value contains itself");
        if (size.depth > limits_.maxValueDepth) errorf(strprintf("value nested deeper than %d levels", limits_.maxValueDepth));
        if (size.nodes > limits_.maxOutput) errorf(strprintf("output exceeds the limit of %d bytes", limits_.maxOutput));
        return v;
    }

    void printValue(const Node* n, const Val& v) {
        at(n);
        if (!v.valid()) {
            write("<no value>");
            return;
        }
        if (v.k == Val::K::String) {
            write(v.s);
            return;
        }
        checkDepth(v);
        write(sprintValues({fmtIndirect(v)}, false));
    }
};

}  // namespace

struct Template::Set {
    std::shared_ptr<TreeSet> trees;
    std::shared_ptr<const FuncMap> funcs;
    std::string name;
};

Result<Template> Template::parse(std::string name, std::string_view text, std::shared_ptr<const FuncMap> funcs) {
    if (!funcs) funcs = std::make_shared<const FuncMap>();
    auto trees = parseTrees(name, text, *funcs);
    if (!trees) return fail(trees.error());
    auto set = std::make_shared<Set>();
    set->trees = std::move(*trees);
    set->funcs = std::move(funcs);
    set->name = std::move(name);
    Template t;
    t.set_ = std::move(set);
    return t;
}

Status Template::execute(std::string& out, const Val& data, const Limits& limits) const {
    auto it = set_->trees->byName.find(set_->name);
    if (it == set_->trees->byName.end() || !it->second->root)
        return fail(Error(strprintf("template: %s: %q is an incomplete or empty template", set_->name, set_->name)));
    State st(*set_->trees, *set_->funcs, limits, out);
    try {
        st.run(it->second, data);
    } catch (ExecError& e) {
        if (e.cause) return fail(Error::wrap(std::move(e.msg), e.cause));
        return fail(Error(std::move(e.msg)));
    } catch (const std::exception& e) {
        // Out of memory and the like: an error of this rendering only.
        return fail(Error(strprintf("template: %s: %s", set_->name, e.what())));
    }
    return {};
}

}  // namespace tavro::tmpl
