// The built-in functions of the text-template language: comparisons,
// index, slice, len, the printing and escaping functions, and the methods of
// time values.
#include <algorithm>
#include <cmath>

#include "common/format.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "templating/funcs.hpp"
#include "templating/timefmt.hpp"

namespace tavro::tmpl {

namespace {

// Supplies what template expressions can call without a caller's function map. findBuiltin gives
// the evaluator an id and a signature; the evaluator counts and checks the arguments against that
// signature, then passes them to callBuiltin, which picks the helper for the id. callBuiltin
// therefore reads its first arguments without testing that they exist. Helpers report failure
// through Result, and text results are held to the output limit. timeMethod works differently: its
// entries carry their own function, which gets the time value as first argument.
std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '\0': out += "\xEF\xBF\xBD"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            // Escaping is a single pass over the input, so the ampersands it adds are not escaped
            // again, but those already there are: "&lt;" becomes "&amp;lt;".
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
            // Other control characters, newline and tab among them, cannot stand raw in a script
            // string. The value is below 0x20, so "00" is the right start for the four digits.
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
        // The loop's own ++i adds the last step. For a character of 3 bytes at i = 4, i becomes 6
        // here and 7 for the next pass.
        i += n - 1;
    }
    return out;
}

// The table is built on first use and not changed afterwards, so pointers into it stay valid. In a
// variadic signature the last type covers all further arguments and the ones before it are
// required: eq needs one argument here, and the check for a second is made in eqFn.
const std::map<std::string, Builtin, std::less<>>& builtins() {
    static const std::map<std::string, Builtin, std::less<>> m = [] {
        std::map<std::string, Builtin, std::less<>> b;
        auto add = [&](const char* name, BI id, std::vector<PType> p, bool variadic, bool err) {
            HostFunc f;
            f.params = std::move(p);
            f.variadic = variadic;
            f.returnsError = err;
            // fn is left unset, as evalCall runs built-ins by id and calls fn only for BI::None.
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

// Maps, lists, times, objects and empty values all come out as Invalid; eqFn then tells them apart
// with reflectKind, while ltFn refuses them.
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
    // The numbers have no order; they are only tested for equality. Slice and Strings share 2, as
    // do slice-shaped objects, so two lists of different storage do not count as different types.
    // 0 stands for no value and matches every kind in eqFn.
    switch (v.k) {
        case Val::K::Invalid: return 0;
        case Val::K::Map: return 1;
        case Val::K::Slice: case Val::K::Strings: return 2;
        case Val::K::Time: return 3;
        case Val::K::Object:
            switch (v.obj->shape()) {
                case HostObject::Shape::Slice: return 2;
                case HostObject::Shape::Struct: return 3;
                case HostObject::Shape::Pointer: return 4;
            }
            return 4;
        default: return 5;
    }
}

// An empty list is not nil by itself: Strings needs its b flag set, and a slice-shaped object must
// say so through isNil.
bool isNilVal(const Val& v) {
    if (isZero(v)) return true;
    if (v.k == Val::K::Strings && v.b) return true;
    if (v.k == Val::K::Object && v.obj->shape() == HostObject::Shape::Slice && v.obj->isNil()) return true;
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

// True if the first argument equals at least one of the others. It stops at the first match, so a
// later argument of an incompatible type goes unnoticed: "eq 1 1 "x"" is true, while "eq 1 "x" 1"
// fails at the string.
Result<bool> eqFn(const Val& a1, const std::vector<Val>& rest) {
    Val arg1 = indirectInterface(a1);
    if (rest.empty()) return fail(Error("missing argument for comparison"));
    BasicKind k1 = basicKind(arg1);
    for (auto& a : rest) {
        Val arg = indirectInterface(a);
        BasicKind k2 = basicKind(arg);
        bool t = false;
        if (k1 != k2) {
            // Int and Uint are the one pair of different basic kinds that can be equal. The sign
            // is tested first because a negative Int cannot equal a Uint.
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
                    // This must come before the comparability test below, so that a list or map
                    // can still be compared with nil. Two nil values are equal, and a nil and a
                    // non-nil one are not.
                    if (isNilVal(arg1) || isNilVal(arg)) {
                        t = isNilVal(arg) == isNilVal(arg1);
                    } else {
                        // Host structs hold lists, so they are not comparable.
                        if (arg.k == Val::K::Map || reflectKind(arg) == 2 || (arg.k == Val::K::Object && reflectKind(arg) == 3))
                            return fail(Error(strprintf("non-comparable type %s: %v", fmtArg(arg), arg.concreteTypeName())));
                        // The offset has to match too, so one instant written at two different
                        // offsets is not equal. Objects that get this far are equal only if they
                        // are the same object.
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

// Needs two basic values of the same kind, except that Int and Uint mix. There the sign decides
// first: Int -1 is below Uint 0, and Uint 3 is not below Int -1. Strings are ordered by their
// bytes.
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

// cap itself is accepted, since a slice may end at the length. For a list of 3, index 3 passes
// here, and indexFn has to reject it on its own.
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


// Each index is applied to the result of the one before, so "index .m "a" 2" takes key "a" from
// the map and then element 2 of what it finds. Without indexes the item itself is returned.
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
            case Val::K::String: case Val::K::Slice: case Val::K::Strings: case Val::K::Object: {
                if (item.k == Val::K::Object && item.obj->shape() != HostObject::Shape::Slice) {
                    std::string type = item.obj->typeName();
                    if (item.obj->shape() == HostObject::Shape::Pointer) type = type.substr(1);
                    return fail(Error("can't index item of type " + type));
                }
                int64_t len = lengthOf(item);
                auto x = indexArg(index, len);
                if (!x) return fail(x.error());
                if (*x == len) return fail(Error(item.k == Val::K::String ? "reflect: string index out of range" : "reflect: slice index out of range"));
                Val next;
                if (item.k == Val::K::String) {
                    next.k = Val::K::Uint;
                    // Indexing a string gives a byte, not a character: position 1 of "abc" is 98.
                    // The cast keeps bytes from 0x80 up in the range 128 to 255 where char is
                    // signed.
                    next.i = static_cast<unsigned char>(item.s[*x]);
                } else if (item.k == Val::K::Slice) {
                    next = Val::fromValue(item.v.asArray()[*x]);
                } else if (item.k == Val::K::Object) {
                    next = item.obj->at(*x);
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
                    // A missing key is not an error. The iface mark makes a further index fail
                    // with "index of nil pointer" instead of the message about the item's type.
                    item = Val();
                    item.iface = true;
                }
                break;
            }
            default: return fail(Error("can't index item of type " + item.concreteTypeName()));
        }
    }
    return item;
}

// The capacity is taken to be the length, so a slice cannot reach past the end of its item. String
// positions are bytes: "hello" with 1 and 3 gives substr(1, 2), which is "el", and a cut may fall
// inside a multibyte character.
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
        case Val::K::Slice: case Val::K::Strings: cap = lengthOf(item); break;
        case Val::K::Object:
            if (item.obj->shape() != HostObject::Shape::Slice) return fail(Error("can't slice item of type " + item.concreteTypeName()));
            cap = lengthOf(item);
            break;
        default: return fail(Error("can't slice item of type " + item.concreteTypeName()));
    }
    // Defaults for indexes not given: start at 0 and end at the length. The third is only checked
    // against the second and does not change the result.
    int64_t idx[3] = {0, lengthOf(item), 0};
    for (size_t i = 0; i < indexes.size(); ++i) {
        // Unlike in indexFn, the index is passed on without unwrapping, so one still inside an
        // interface is refused.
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
        case Val::K::Object: return Val::object(item.obj->slice(size_t(idx[0]), size_t(idx[1])));
        default: return Val::strings(std::vector<std::string>(item.strs->begin() + idx[0], item.strs->begin() + idx[1]));
    }
}

// A lone string is returned as it is; everything else is joined the way print does it, with "<no
// value>" for empty values.
std::string evalArgsText(std::vector<Val>& args) {
    if (args.size() == 1 && args[0].k == Val::K::String) return args[0].s;
    std::vector<FmtArg> fa;
    for (auto& a : args) {
        if (!a.valid()) fa.emplace_back("<no value>");
        else fa.push_back(fmtIndirect(a));
    }
    return sprintValues(fa, false);
}

// Measures the finished text, after escaping, because escaping can make it longer: ten ampersands
// become 50 bytes of HTML.
Result<Val> checkText(std::string s, const Limits& limits) {
    if (s.size() > limits.maxOutput) return fail(Error(strprintf("text of %d bytes exceeds the limit of %d bytes", s.size(), limits.maxOutput)));
    return Val::string(std::move(s));
}

}  // namespace

const Builtin* findBuiltin(std::string_view name) {
    auto& m = builtins();
    auto it = m.find(name);
    return it == m.end() ? nullptr : &it->second;
}

// "and" and "or" have no case here, since evalCall answers them itself before it gets this far.
// Errors returned from here get the "error calling" prefix there, but ctx.printable in State
// throws past that step.
Result<Val> callBuiltin(BI bi, std::vector<Val>& a, CallContext& ctx) {
    switch (bi) {
        case BI::Print: case BI::Println: {
            std::vector<FmtArg> fa;
            for (auto& x : a) fa.push_back(fmtArg(ctx.printable(x)));
            return checkText(sprintValues(fa, bi == BI::Println), ctx.limits());
        }
        case BI::Printf: {
            std::vector<FmtArg> fa;
            for (size_t k = 1; k < a.size(); ++k) fa.push_back(fmtArg(ctx.printable(a[k])));
            // The limit goes into the formatter, so text that is too long is reported as an empty
            // result and needs no checkText afterwards.
            auto text = strprintfWithin(a[0].s, fa, ctx.limits().maxOutput);
            if (!text) return fail(Error(strprintf("text exceeds the limit of %d bytes", ctx.limits().maxOutput)));
            return Val::string(std::move(*text));
        }
        case BI::Html: return checkText(htmlEscape(evalArgsText(a)), ctx.limits());
        case BI::Js: return checkText(jsEscape(evalArgsText(a)), ctx.limits());
        case BI::Urlquery: return checkText(queryEscape(evalArgsText(a)), ctx.limits());
        case BI::Not: return Val::boolean(!truth(a[0]));
        case BI::Len: {
            Val item = a[0];
            if (item.iface && !item.valid()) return fail(Error("len of nil pointer"));
            item = item.concrete();
            if (!item.valid()) return fail(Error("reflect: call of reflect.Value.Type on zero Value"));
            if (item.k == Val::K::Object && item.obj->shape() == HostObject::Shape::Pointer)
                return fail(Error("len of type " + item.obj->typeName().substr(1)));
            int64_t n = lengthOf(item);
            if (n < 0) return fail(Error("len of type " + item.concreteTypeName()));
            return Val::integer(n);
        }
        case BI::Index: return indexFn(a[0], std::vector<Val>(a.begin() + 1, a.end()));
        case BI::Slice: return sliceFn(a[0], std::vector<Val>(a.begin() + 1, a.end()));
        // Both ways out are errors: nil and a value that is not a function differ only in the
        // message.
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
            // Less-or-equal is built from ltFn and, only if that is false, eqFn; "gt" is its
            // negation. For 3 and 3, ltFn gives false and eqFn true, so "le" is true and "gt"
            // false.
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

// Returns null for an unknown name, and evalField then reports the missing field. params lists
// only what the template writes: evalCall checks against it and then puts the receiver in front,
// so a[0] is the time and a[1] the first written argument. The functions must not capture
// anything, as add takes a plain function pointer.
const HostFunc* timeMethod(std::string_view name) {
    static const std::map<std::string, HostFunc, std::less<>> m = [] {
        std::map<std::string, HostFunc, std::less<>> r;
        auto add = [&](const char* n, Result<Val> (*fn)(std::vector<Val>&), std::vector<PType> params = {}) {
            HostFunc f;
            f.params = std::move(params);
            f.fn = fn;
            r[n] = std::move(f);
        };
        using A = std::vector<Val>;
        add("Unix", [](A& a) -> Result<Val> { return Val::integer(a[0].t.sec); });
        add("UnixMilli", [](A& a) -> Result<Val> { return Val::integer(a[0].t.unixMillis()); });
        add("UnixNano", [](A& a) -> Result<Val> { return Val::integer(a[0].t.unixNanos()); });
        add("IsZero", [](A& a) -> Result<Val> { return Val::boolean(a[0].t.isZero()); });
        add("String", [](A& a) -> Result<Val> { return Val::string(timeString(a[0].t)); });
        // Only the offset is cleared, so this is the same instant shown in UTC.
        add("UTC", [](A& a) -> Result<Val> { return Val::time(Time{a[0].t.sec, a[0].t.nsec, 0}); });
        // The offset is added first so that the fields are those of local time. With sec 82800,
        // which is 23:00 UTC, and offset 7200, the sum is 90000, so Hour gives 1 and Day has moved
        // to the 2nd.
        add("Year", [](A& a) -> Result<Val> { return Val::integer(toCivil(a[0].t.sec + a[0].t.offset).year); });
        add("Day", [](A& a) -> Result<Val> { return Val::integer(toCivil(a[0].t.sec + a[0].t.offset).day); });
        add("Hour", [](A& a) -> Result<Val> { return Val::integer(toCivil(a[0].t.sec + a[0].t.offset).hour); });
        add("Minute", [](A& a) -> Result<Val> { return Val::integer(toCivil(a[0].t.sec + a[0].t.offset).minute); });
        add("Second", [](A& a) -> Result<Val> { return Val::integer(toCivil(a[0].t.sec + a[0].t.offset).second); });
        add("Nanosecond", [](A& a) -> Result<Val> { return Val::integer(a[0].t.nsec); });
        add("Format", [](A& a) -> Result<Val> { return Val::string(formatTime(a[0].t, a[1].s)); }, {PType::String});
        return r;
    }();
    auto it = m.find(name);
    return it == m.end() ? nullptr : &it->second;
}

}  // namespace tavro::tmpl
