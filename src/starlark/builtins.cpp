// Universal built-in functions.
#include "starlark/builtins.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "common/utf8.hpp"
#include "starlark/args.hpp"

namespace starlark {

namespace {

Value bNone(Interp&, BuiltinObj&, Args&, Kwargs&) { return {}; }

Value b_abs(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    Value x;
    unpackPositional(b.name, a, k, 1, {&x});
    if (x.tag() == Tag::Float) return Value::floating(std::fabs(x.f()));
    if (x.isSmallInt()) {
        if (x.i() >= 0) return x;
        if (x.i() != INT64_MIN) return Value::integer(-x.i());
    }
    if (x.isInt()) return mkint(abs(toMpz(x)));
    throwError("abs: got " + typeName(x) + ", want int or float");
}

Value b_all(Interp& in, BuiltinObj& b, Args& a, Kwargs& k) {
    Value x;
    unpackPositional(b.name, a, k, 1, {&x});
    bool r = true;
    // The elements are gathered before the loop starts, so stopping early saves truth tests but
    // not the iteration itself. An empty iterable gives True.
    for (auto& e : iterArg(in, b.name, x, 1)) if (!truth(e)) { r = false; break; }
    return Value::boolean(r);
}
Value b_any(Interp& in, BuiltinObj& b, Args& a, Kwargs& k) {
    Value x;
    unpackPositional(b.name, a, k, 1, {&x});
    bool r = false;
    // Mirror of b_all: the first true element settles the result, and an empty iterable gives
    // False.
    for (auto& e : iterArg(in, b.name, x, 1)) if (truth(e)) { r = true; break; }
    return Value::boolean(r);
}
Value b_bool(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    // The preloaded False is what bool() returns when called without an argument.
    Value x = Value::boolean(false);
    unpackPositional(b.name, a, k, 0, {&x});
    return Value::boolean(truth(x));
}
Value b_chr(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    if (!k.empty()) throwError("chr does not accept keyword arguments");
    if (a.size() != 1) throwError("chr: got " + std::to_string(a.size()) + " arguments, want 1");
    if (!a[0].isInt()) throwError("chr: got " + typeName(a[0]) + ", want int");
    // Integers too big for the small form are refused here, because the range tests below read the
    // value through i(), as an int64_t.
    if (!a[0].isSmallInt()) throwError("chr: " + intToString(a[0]) + " out of range");
    int64_t i = a[0].i();
    if (i < 0) throwError("chr: Unicode code point " + std::to_string(i) + " out of range (<0)");
    if (i > 0x10FFFF) throwError("chr: Unicode code point U+" + [&] { char buf[32]; snprintf(buf, sizeof buf, "%X", unsigned(i)); return std::string(buf); }() + " out of range (>0x10FFFF)");
    (void)b;
    return mkstr(tavro::utf8::encode(uint32_t(i)));
}

// Shared by dict() and the update method; `fname` only sets the prefix of the error messages.
// Pairs are stored as they are read, so when a later element fails, the earlier ones are already
// in `d`.
void dictUpdate(Interp& in, const char* fname, DictObj* d, Args& a, Kwargs& k) {
    if (a.size() > 1) throwError(std::string(fname) + ": got " + std::to_string(a.size()) + " arguments, want at most 1");
    if (a.size() == 1) {
        Value& x = a[0];
        if (x.tag() == Tag::Dict) {
            // A dict argument is copied entry by entry. Going through toVector would not do, since
            // the other branch expects each element to be a pair.
            x.as<DictObj>()->t.each([&](const HashTable::Entry& e) { d->t.set(e.k, e.v); });
        } else {
            if (!(x.tag() == Tag::List || x.tag() == Tag::Tuple || x.tag() == Tag::Set || x.tag() == Tag::Range ||
                  (x.tag() == Tag::Custom && x.as<CustomObj>()->iterable())))
                throwError(std::string(fname) + ": got " + typeName(x) + ", want iterable");
            int64_t i = 0;
            for (auto& item : in.toVector(x)) {
                if (!(item.tag() == Tag::List || item.tag() == Tag::Tuple || item.tag() == Tag::Set ||
                      item.tag() == Tag::Dict || item.tag() == Tag::Range || item.tag() == Tag::Custom))
                    throwError(std::string(fname) + ": dictionary update sequence element #" + std::to_string(i) +
                               " is not iterable (" + typeName(item) + ")");
                auto kv = in.toVector(item);
                // An element may be any of the accepted sequences as long as it yields two values.
                // For [("a", 1), ("b",)] the second one fails as "element #1 has length 1, want
                // 2", because the count starts at 0.
                if (kv.size() != 2)
                    throwError(std::string(fname) + ": dictionary update sequence element #" + std::to_string(i) +
                               " has length " + std::to_string(kv.size()) + ", want 2");
                d->t.set(kv[0], kv[1]);
                i++;
            }
        }
    }
    // Keywords are stored after the positional argument, so in dict({"a": 1}, a=2) the value 2 is
    // the last one set for "a".
    for (auto& [name, v] : k) d->t.set(name, v);
}

Value b_dict(Interp& in, BuiltinObj&, Args& a, Kwargs& k) {
    if (a.size() > 1) throwError("dict: got " + std::to_string(a.size()) + " arguments, want at most 1");
    auto* d = new DictObj();
    // The Value takes hold of the new object before dictUpdate can throw, so a bad argument does
    // not leak the dict.
    Value res(d);
    dictUpdate(in, "dict", d, a, k);
    return res;
}

Value b_dir(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    Value x;
    unpackPositional(b.name, a, k, 1, {&x});
    std::vector<std::string> names;
    // Host values list their attributes in their own order.
    if (x.tag() == Tag::Custom) names = x.as<CustomObj>()->attrNames();
    else names = methodNames(x);
    std::vector<Value> out;
    for (auto& n : names) out.push_back(mkstr(n));
    return mklist(std::move(out));
}

Value b_enumerate(Interp& in, BuiltinObj& b, Args& a, Kwargs& k) {
    Value x, start = Value::integer(0);
    unpackPositional(b.name, a, k, 1, {&x, &start});
    if (!start.isInt()) throwError("enumerate: for parameter 2: got " + typeName(start) + ", want int");
    auto elems = iterArg(in, b.name, x, 1);
    std::vector<Value> out;
    out.reserve(elems.size());
    // The counter is a Value advanced with intAdd, not an int64_t, because the check above also
    // lets big integers through as a start. With start 5, ["a", "b"] gives [(5, "a"), (6, "b")].
    Value i = start;
    for (auto& e : elems) {
        out.push_back(mktuple({i, e}));
        i = intAdd(i, Value::integer(1));
    }
    return mklist(std::move(out));
}

Value b_fail(Interp&, BuiltinObj&, Args& a, Kwargs& k) {
    std::string sep = " ";
    // The keywords are checked before the message is built, so a wrong one raises its own error in
    // place of the caller's text.
    for (auto& [name, v] : k) {
        if (strOf(name) == "sep") {
            if (!v.isString()) throwError("fail: for parameter \"sep\": got " + typeName(v) + ", want string");
            sep = strOf(v);
        } else {
            throwError("fail: unexpected keyword argument " + quoteString(strOf(name)));
        }
    }
    // The prefix is added here and the separator goes only between arguments: fail("x", 1,
    // sep="-") raises "fail: x-1".
    std::string msg = "fail: ";
    for (size_t i = 0; i < a.size(); i++) {
        if (i) msg += sep;
        msg += str(a[i]);
    }
    throwError(msg);
}

// Accepts decimal notation plus the names inf, infinity and nan in any letter case, with an
// optional sign. Returns false when the text is no number, and the caller then must not use `out`.
bool parseFloat(const std::string& s0, double& out) {
    std::string s;
    // Underscores are dropped wherever they stand, so "1_000.5" is read as 1000.5.
    for (char c : s0)
        if (c != '_') s += c;
    std::string low;
    for (char c : s) low += char(tolower((unsigned char)c));
    std::string body = low;
    bool neg = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        neg = body[0] == '-';
        body = body.substr(1);
    }
    if (body == "inf" || body == "infinity") {
        out = neg ? -INFINITY : INFINITY;
        return true;
    }
    if (body == "nan") {
        out = NAN;
        return true;
    }
    // strtod converts nothing from an empty string, yet `end` would then point at the terminator
    // and the last test would pass.
    if (s.empty()) return false;
    // strtod also takes leading blanks and hexadecimal floats; this filter keeps them out. It
    // refuses a NUL byte too, so a zero at `end` really is the end of the text.
    for (char c : s)
        if (!(isdigit((unsigned char)c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return false;
    char* end;
    out = strtod(s.c_str(), &end);
    // Text left over means a malformed number: "1.2.3" stops at the second dot, and "." converts
    // nothing, so `end` stays on it.
    return *end == 0;
}

Value b_float(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    Value x = Value::floating(0);
    unpackPositional(b.name, a, k, 0, {&x});
    switch (x.tag()) {
    case Tag::Float: return x;
    case Tag::Bool: return Value::floating(x.b() ? 1 : 0);
    case Tag::Int: case Tag::BigInt: {
        double d = intToDouble(x);
        // A big integer beyond the range of a double comes back as infinity, which is reported as
        // an error instead of being returned as a value.
        if (std::isinf(d)) throwError("int too large to convert to float");
        return Value::floating(d);
    }
    case Tag::String: {
        double d;
        if (!parseFloat(strOf(x), d)) throwError("invalid float literal: " + clipped(strOf(x)));
        return Value::floating(d);
    }
    default: throwError("float got " + typeName(x) + ", want number or string");
    }
}

Value b_getattr(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    // The unbound default marks "no third argument", so an explicit None remains a usable default
    // and getattr(x, "n", None) does not fail.
    Value x, name, dflt = Value::unbound();
    unpackPositional(b.name, a, k, 2, {&x, &name, &dflt});
    if (!name.isString()) throwError("getattr: for parameter 2: got " + typeName(name) + ", want string");
    Value out;
    // Host objects resolve their own attributes; other values are looked up among the methods of
    // their type. b_hasattr follows the same split, so the two agree on what exists.
    if (x.tag() == Tag::Custom) {
        if (x.as<CustomObj>()->attr(strOf(name), out)) return out;
    } else if (lookupMethod(x, strOf(name), out)) {
        return out;
    }
    if (!dflt.isUnbound()) return dflt;
    throwError("getattr: " + typeName(x) + " has no ." + clipped(strOf(name)) + " field or method");
}

Value b_hasattr(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    Value x, name;
    unpackPositional(b.name, a, k, 2, {&x, &name});
    if (!name.isString()) throwError("hasattr: for parameter 2: got " + typeName(name) + ", want string");
    // The lookups need somewhere to put the attribute; here the value is dropped and just the
    // found flag is returned.
    Value out;
    if (x.tag() == Tag::Custom) return Value::boolean(x.as<CustomObj>()->attr(strOf(name), out));
    return Value::boolean(lookupMethod(x, strOf(name), out));
}

// Computes h = 31 * h + r over the decoded code points, not the bytes. For "ab" that is 97, then
// 31 * 97 + 98 = 3105.
Value b_hash(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    Value x;
    unpackPositional(b.name, a, k, 1, {&x});
    if (!x.isString()) throwError("hash: for parameter 1: got " + typeName(x) + ", want string");
    int32_t h = 0;
    std::string_view s = strOf(x);
    while (!s.empty()) {
        auto [r, w] = tavro::utf8::decode(s);
        // The arithmetic is done unsigned so that it wraps modulo 2^32; signed overflow would be
        // undefined. The cast back to int32_t means long strings can hash to negative numbers.
        h = int32_t(uint32_t(31) * uint32_t(h) + r);
        s.remove_prefix(w);
    }
    return Value::integer(h);
}

// Reads an optional sign, an optional base prefix and then digits. Base 0 takes the base from the
// prefix, or 10 if there is none. `base` must be 0 or 2 to 36, which b_int checks; `orig` is kept
// whole for the error text.
Value parseIntString(const std::string& orig, int64_t base, bool baseGiven) {
    std::string s = orig;
    bool neg = false;
    std::string t = s;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        neg = t[0] == '-';
        t = t.substr(1);
    }
    auto bad = [&]() -> Value {
        throwError("int: invalid literal with base " + std::to_string(base) + ": " + clipped(orig));
    };
    int b = int(base);
    if (t.size() >= 2 && t[0] == '0') {
        char p = char(tolower((unsigned char)t[1]));
        int pb = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
        if (pb) {
            if (b == 0) b = pb;
            // A prefix that agrees with the base is removed, so "0xff" gives 255 with base 16 as
            // well as with base 0.
            if (b == pb) t = t.substr(2);
            else if (baseGiven && b != pb) return bad();
        } else if (b == 0) {
            // With base 0 a leading zero needs a prefix letter after it, so "012" is refused. A
            // lone "0" is too short to get here.
            return bad();
        }
    }
    if (b == 0) b = 10;
    // Catches the empty string, a bare sign and a bare prefix such as "0x".
    if (t.empty()) return bad();
    for (char c : t) {
        // Letters count from 10, so 'z' is 35; 99 lies above any allowed base and rejects
        // everything else. This also stops a second sign, as in "+-5", and blanks, which GMP would
        // skip over.
        int d = isdigit((unsigned char)c) ? c - '0' : isalpha((unsigned char)c) ? tolower((unsigned char)c) - 'a' + 10 : 99;
        if (d >= b) return bad();
    }
    mpz_class z;
    if (z.set_str(t, b) != 0) return bad();
    if (neg) z = -z;
    return mkint(z);
}

Value b_int(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    // The unbound base tells "not passed" from an explicit one. The difference matters because any
    // explicit base, even 10, is an error when x is not a string.
    Value x = Value::integer(0), base = Value::unbound();
    unpackArgs(b.name, a, k, {{"x", &x}, {"base?", &base}});
    if (x.isString()) {
        int64_t bs = 10;
        if (!base.isUnbound()) {
            if (!base.isSmallInt()) throwError("int: for parameter base: got " + typeName(base) + ", want int");
            bs = base.i();
            if (bs != 0 && (bs < 2 || bs > 36)) throwError("int: base must be an integer >= 2 && <= 36");
        }
        return parseIntString(strOf(x), bs, !base.isUnbound());
    }
    if (!base.isUnbound()) throwError("int: can't convert non-string with explicit base");
    switch (x.tag()) {
    case Tag::Bool: return Value::integer(x.b() ? 1 : 0);
    case Tag::Int: case Tag::BigInt: return x;
    case Tag::Float: {
        double f = x.f();
        // NaN and infinity must be turned away first: neither fits an int64_t, and GMP cannot
        // build an integer from them.
        if (std::isnan(f)) throwError("int: cannot convert float NaN to integer");
        if (std::isinf(f)) throwError("int: cannot convert float infinity to integer");
        double t = std::trunc(f);
        // The bounds sit just inside the int64_t limit of about 9.223e18, so the cast is defined.
        // Larger values such as 1e19 go through GMP. Truncation is toward zero: -3.7 becomes -3.
        if (t > -9.2e18 && t < 9.2e18) return Value::integer(int64_t(t));
        return mkint(mpz_class(t));
    }
    default: throwError("int: cannot convert " + typeName(x) + " to int");
    }
}

Value b_len(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    Value x;
    unpackPositional(b.name, a, k, 1, {&x});
    int64_t n = len(x);
    // A negative length is how len() says that the type has none.
    if (n < 0) throwError("len: value of type " + typeName(x) + " has no len");
    return Value::integer(n);
}

Value b_list(Interp& in, BuiltinObj& b, Args& a, Kwargs& k) {
    // Unbound, not None, stands for the missing argument: list() is empty, while list(None) fails
    // as not iterable.
    Value x = Value::unbound();
    unpackPositional(b.name, a, k, 0, {&x});
    if (x.isUnbound()) return mklist({});
    return mklist(iterArg(in, b.name, x, 1));
}

Value minmax(Interp& in, BuiltinObj& b, Args& a, Kwargs& k, bool isMax) {
    Value key = Value::unbound(), dflt = Value::unbound();
    for (auto& [n, v] : k) {
        if (strOf(n) == "key") key = v;
        else if (strOf(n) == "default") dflt = v;
        else throwError(b.name + ": unexpected keyword argument " + quoteString(strOf(n)));
    }
    if (!dflt.isUnbound()) throwError(b.name + ": unexpected keyword argument \"default\"");
    if (!key.isUnbound() && key.tag() != Tag::Function && key.tag() != Tag::Builtin)
        throwError(b.name + ": for parameter \"key\": got " + typeName(key) + ", want callable");
    if (a.empty()) throwError(b.name + " requires at least one positional argument");
    std::vector<Value> items;
    // One argument is taken as the collection to search, two or more as the candidates themselves,
    // so max([1, 2]) and max(1, 2) both give 2.
    if (a.size() == 1) {
        if (!isIterable(a[0])) throwError(b.name + ": " + typeName(a[0]) + " value is not iterable");
        items = in.toVector(a[0]);
    } else {
        items = a;
    }
    if (items.empty()) {
        if (!dflt.isUnbound()) return dflt;
        throwError(b.name + ": argument is an empty sequence");
    }
    Value best = items[0], bestKey = items[0];
    if (!key.isUnbound() && !key.isNone()) {
        // The key function runs once per item, and `bestKey` keeps the winner's key so that it is
        // not computed again for later comparisons.
        Args ka{best};
        Kwargs kk;
        bestKey = in.call(key, ka, kk);
    }
    for (size_t i = 1; i < items.size(); i++) {
        Value kv = items[i];
        if (!key.isUnbound() && !key.isNone()) {
            Args ka{items[i]};
            Kwargs kk;
            kv = in.call(key, ka, kk);
        }
        Value lt;
        try {
            // Both directions use a strict less-than, so on a tie the earlier item stays. For
            // max("a", "b", key=len) the test is 1 < 1, and "a" is returned.
            lt = isMax ? binaryOp(Tok::Lt, bestKey, kv) : binaryOp(Tok::Lt, kv, bestKey);
        } catch (EvalError& e) {
            // Comparison errors get the function's name in front. The key calls are outside the
            // try, so an error raised in user code passes through unchanged.
            throwError(b.name + ": " + e.msg);
        }
        if (lt.b()) {
            best = items[i];
            bestKey = kv;
        }
    }
    return best;
}
Value b_max(Interp& in, BuiltinObj& b, Args& a, Kwargs& k) { return minmax(in, b, a, k, true); }
Value b_min(Interp& in, BuiltinObj& b, Args& a, Kwargs& k) { return minmax(in, b, a, k, false); }

Value b_ord(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    Value x;
    unpackPositional(b.name, a, k, 1, {&x});
    if (!x.isString()) throwError("ord: got " + typeName(x) + ", want string");
    const std::string& s = strOf(x);
    auto [r, w] = tavro::utf8::decode(s);
    // The first code point has to span the whole string. For "ab" it covers 1 byte of 2, so the
    // error reports 2 code points.
    if (s.empty() || w != s.size())
        throwError("ord: string encodes " + std::to_string(tavro::utf8::runeCount(s)) + " Unicode code points, want 1");
    return Value::integer(r);
}

Value b_print(Interp& in, BuiltinObj&, Args& a, Kwargs& k) {
    std::string sep = " ";
    for (auto& [n, v] : k) {
        if (strOf(n) == "sep") {
            if (!v.isString()) throwError("print: for parameter \"sep\": got " + typeName(v) + ", want string");
            sep = strOf(v);
        } else {
            throwError("print: unexpected keyword argument " + quoteString(strOf(n)));
        }
    }
    std::string out;
    for (size_t i = 0; i < a.size(); i++) {
        if (i) out += sep;
        out += str(a[i]);
    }
    // The line is assembled first and handed over in a single call, so a bad `sep` prints nothing.
    in.print(out);
    return {};
}

Value b_range(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    Value x, y = Value::unbound(), z = Value::unbound();
    unpackPositional(b.name, a, k, 1, {&x, &y, &z});
    auto get = [&](const Value& v, int i) -> int64_t {
        if (!v.isInt()) throwError("range: for parameter " + std::to_string(i) + ": got " + typeName(v) + ", want int");
        if (!v.isSmallInt()) throwError("range: for parameter " + std::to_string(i) + ": " + intToString(v) + " out of range");
        return v.i();
    };
    int64_t start = 0, stop, step = 1;
    // A single argument is the stop, not the start: range(5) runs from 0 with step 1, and range(2,
    // 10, 3) sets all three.
    if (y.isUnbound()) {
        stop = get(x, 1);
    } else {
        start = get(x, 1);
        stop = get(y, 2);
        if (!z.isUnbound()) step = get(z, 3);
    }
    // A zero step would never move toward the stop, so it is refused before the object is made.
    if (step == 0) throwError("range: step argument must not be zero");
    return Value(new RangeObj(start, stop, step));
}

Value b_repr(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    Value x;
    unpackPositional(b.name, a, k, 1, {&x});
    return mkstr(repr(x));
}

Value b_reversed(Interp& in, BuiltinObj& b, Args& a, Kwargs& k) {
    Value x;
    unpackPositional(b.name, a, k, 1, {&x});
    auto v = iterArg(in, b.name, x, 1);
    // iterArg returned a vector of its own, so reversing it in place leaves the caller's list in
    // its order.
    std::reverse(v.begin(), v.end());
    return mklist(std::move(v));
}

Value b_set(Interp& in, BuiltinObj& b, Args& a, Kwargs& k) {
    Value x = Value::unbound();
    unpackPositional(b.name, a, k, 0, {&x});
    auto* s = new SetObj();
    // Holds the set before the calls below can throw, as b_dict does with its dict.
    Value res(s);
    if (!x.isUnbound()) {
        auto elems = iterArg(in, b.name, x, 1);
        try {
            // The set is a hash table whose values are unused. The try covers the inserts alone,
            // because iterArg already puts the function name in its messages.
            for (auto& e : elems) s->t.set(e, Value());
        } catch (EvalError& e) {
            throwError("set: " + e.msg);
        }
    }
    return res;
}

Value b_sorted(Interp& in, BuiltinObj& b, Args& a, Kwargs& k) {
    // None stands for "no key function" internally, so `keyGiven` has to record whether the caller
    // passed one. An explicit key=None is therefore refused as not callable.
    Value x, key = Value::none(), rev = Value::boolean(false);
    unpackArgs(b.name, a, k, {{"iterable", &x}, {"key?", &key}, {"reverse?", &rev}});
    if (rev.tag() != Tag::Bool) throwError("sorted: for parameter \"reverse\": got " + typeName(rev) + ", want bool");
    bool keyGiven = false;
    for (auto& [n, v] : k)
        if (strOf(n) == "key") keyGiven = true;
    // `key` is the second parameter, so two positional arguments also supply it.
    if (a.size() >= 2) keyGiven = true;
    if (keyGiven && key.tag() != Tag::Function && key.tag() != Tag::Builtin)
        throwError("sorted: for parameter \"key\": got " + typeName(key) + ", want callable");
    auto v = iterArg(in, b.name, x, 1, "iterable");
    std::vector<Value> keys;
    if (!key.isNone()) {
        // Keys are computed once per element, in input order, before sorting. The comparator then
        // calls no user key function.
        for (auto& e : v) {
            Args ka{e};
            Kwargs kk;
            keys.push_back(in.call(key, ka, kk));
        }
    } else {
        keys = v;
    }
    // Positions are sorted instead of the elements, which keeps each element matched with its key
    // while `v` and `keys` stay unmoved.
    std::vector<size_t> idx(v.size());
    for (size_t i = 0; i < idx.size(); i++) idx[i] = i;
    bool reverse = truth(rev);
    // Reverse swaps the operands rather than turning the result around, so equal keys keep their
    // input order. Sorting ["aa", "b", "cc"] by len in reverse gives ["aa", "cc", "b"].
    std::stable_sort(idx.begin(), idx.end(), [&](size_t i, size_t j) {
        tick();
        const Value& p = keys[i];
        const Value& q = keys[j];
        // Small integers and strings are compared directly; other pairs go to binaryOp, which may
        // throw for types that have no order. That ends the sort without changing the caller's
        // data.
        if (p.isSmallInt() && q.isSmallInt()) return reverse ? q.i() < p.i() : p.i() < q.i();
        if (p.isString() && q.isString()) return reverse ? strOf(q) < strOf(p) : strOf(p) < strOf(q);
        return reverse ? binaryOp(Tok::Lt, q, p).b() : binaryOp(Tok::Lt, p, q).b();
    });
    std::vector<Value> out;
    out.reserve(v.size());
    for (auto i : idx) out.push_back(v[i]);
    return mklist(std::move(out));
}

Value b_str(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    Value x;
    // Checked here for the "want exactly 1" wording. With keywords present the test is skipped, so
    // that unpackPositional reports those instead.
    if (k.empty() && a.size() != 1) throwError("str: got " + std::to_string(a.size()) + " arguments, want exactly 1");
    unpackPositional(b.name, a, k, 1, {&x});
    // A string is returned as it is, without quotes; b_repr is the one that gives the quoted form.
    if (x.isString()) return x;
    return mkstr(str(x));
}

Value b_tuple(Interp& in, BuiltinObj& b, Args& a, Kwargs& k) {
    Value x = Value::unbound();
    unpackPositional(b.name, a, k, 0, {&x});
    if (x.isUnbound()) return mktuple({});
    // Tuples cannot be changed, so the same one can be returned. b_list has to build a new list,
    // since lists can be.
    if (x.tag() == Tag::Tuple) return x;
    return mktuple(iterArg(in, b.name, x, 1));
}

Value b_type(Interp&, BuiltinObj&, Args& a, Kwargs& k) {
    if (!k.empty()) throwError("type does not accept keyword arguments");
    if (a.size() != 1) throwError("type: got " + std::to_string(a.size()) + " arguments, want exactly 1");
    return mkstr(typeName(a[0]));
}

Value b_zip(Interp& in, BuiltinObj&, Args& a, Kwargs& k) {
    if (!k.empty()) throwError("zip does not accept keyword arguments");
    std::vector<std::vector<Value>> seqs;
    // Starts at the largest size so that the first sequence sets the limit and shorter ones lower
    // it.
    size_t n = SIZE_MAX;
    for (size_t i = 0; i < a.size(); i++) {
        if (!isIterable(a[i])) throwError("zip: argument #" + std::to_string(i + 1) + " is not iterable: " + typeName(a[i]));
        seqs.push_back(in.toVector(a[i]));
        n = std::min(n, seqs.back().size());
    }
    // Without arguments nothing has lowered the limit, and the loop below would go on adding empty
    // tuples until memory ran out.
    if (a.empty()) n = 0;
    std::vector<Value> out;
    for (size_t i = 0; i < n; i++) {
        std::vector<Value> t;
        // `n` is the shortest length, so the index is valid in each sequence: [1, 2, 3] with ["a",
        // "b"] gives two tuples and drops the 3.
        for (auto& s : seqs) t.push_back(s[i]);
        out.push_back(mktuple(std::move(t)));
    }
    return mklist(std::move(out));
}

// Table of the names available without being declared by the host. It is filled once in the
// constructor and just read by lookupUniversal.
struct Universe {
    std::unordered_map<std::string, Value> names;
    Universe() {
        names["None"] = Value::none();
        names["True"] = Value::boolean(true);
        names["False"] = Value::boolean(false);
        // The name is both the lookup key and the `name` of the object, which the functions use as
        // `b.name` in their error messages.
        auto add = [&](const char* n, BuiltinObj::Fn f) { names[n] = Value(new BuiltinObj(n, f)); };
        (void)b_abs;
        add("all", b_all);
        add("any", b_any);
        add("bool", b_bool);
        add("chr", b_chr);
        add("dict", b_dict);
        add("dir", b_dir);
        add("enumerate", b_enumerate);
        add("fail", b_fail);
        add("float", b_float);
        add("getattr", b_getattr);
        add("hasattr", b_hasattr);
        add("hash", b_hash);
        add("int", b_int);
        add("len", b_len);
        add("list", b_list);
        add("max", b_max);
        add("min", b_min);
        add("ord", b_ord);
        add("print", b_print);
        add("range", b_range);
        add("repr", b_repr);
        add("reversed", b_reversed);
        add("set", b_set);
        add("sorted", b_sorted);
        add("str", b_str);
        add("tuple", b_tuple);
        add("type", b_type);
        add("zip", b_zip);
        (void)bNone;
    }
};

}  // namespace

// Returns false and leaves `out` untouched for an unknown name. The values handed out share the
// table's objects, so they must stay on the thread that asked for them.
bool lookupUniversal(const std::string& name, Value& out) {
    // Built once per thread: values are reference counted without locks.
    thread_local Universe u;
    auto it = u.names.find(name);
    if (it == u.names.end()) return false;
    out = it->second;
    return true;
}

// Equal strings asked for on one thread get the same Value back. Entries are not removed while the
// thread lives, so this suits names from source code better than unbounded run-time data.
Value internString(const std::string& s) {
    thread_local std::unordered_map<std::string, Value> table;
    auto it = table.find(s);
    if (it != table.end()) return it->second;
    Value v = mkstr(s);
    table.emplace(s, v);
    return v;
}

// Makes dictUpdate reachable from outside the unnamed namespace; errors then begin with "update:"
// instead of "dict:".
void dictUpdateFrom(Interp& in, DictObj* d, Args& a, Kwargs& k) { dictUpdate(in, "update", d, a, k); }

}  // namespace starlark
