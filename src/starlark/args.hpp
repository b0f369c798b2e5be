// Argument unpacking for built-ins, with the interpreter's messages.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "starlark/interp.hpp"

namespace starlark {

// Between `min` and `max` positional arguments ("fn: got 3 arguments, want
// at most 2").
inline void checkPositionalCount(const std::string& fn, const Args& a, size_t min, size_t max) {
    // When min equals max the message drops "at least" and "at most": no arguments where exactly 1
    // is wanted gives "got 0 arguments, want 1".
    if (a.size() < min)
        throwError(fn + ": got " + std::to_string(a.size()) + " arguments, want " + (min < max ? "at least " : "") + std::to_string(min));
    if (a.size() > max)
        throwError(fn + ": got " + std::to_string(a.size()) + " arguments, want " + (max > min ? "at most " : "") + std::to_string(max));
}

// Positional-only: at least `min` of the given slots. Unfilled slots keep
// their values.
inline void unpackPositional(const std::string& fn, Args& a, Kwargs& k, size_t min, std::initializer_list<Value*> vars) {
    // Keywords and counts are checked before a slot is written, so a failed call leaves the
    // caller's values as they were.
    if (!k.empty()) throwError(fn + ": unexpected keyword arguments");
    checkPositionalCount(fn, a, min, vars.size());
    size_t i = 0;
    for (Value* v : vars) {
        // Slots beyond the last argument are skipped, so callers preload a default, or an unbound
        // value when they must tell "not passed" from None.
        if (i < a.size()) *v = a[i];
        i++;
    }
}

struct Param2 {
    const char* name;  // trailing '?' marks optional
    Value* out;
};

// Works in three passes that share `defined`: positionals by position, keywords by name against
// the same list, then a scan for required parameters that neither pass filled.
inline void unpackArgs(const std::string& fn, Args& a, Kwargs& k, std::initializer_list<Param2> ps) {
    std::vector<Param2> params(ps);
    size_t n = params.size();
    if (a.size() > n) throwError(fn + ": got " + std::to_string(a.size()) + " arguments, want at most " + std::to_string(n));
    std::vector<bool> defined(n, false);
    auto pname = [](const char* s) {
        std::string r = s;
        if (!r.empty() && r.back() == '?') r.pop_back();
        return r;
    };
    for (size_t i = 0; i < a.size(); i++) {
        defined[i] = true;
        *params[i].out = a[i];
    }
    for (auto& [name, v] : k) {
        const std::string& nm = strOf(name);
        bool found = false;
        for (size_t i = 0; i < n; i++) {
            if (pname(params[i].name) == nm) {
                // Catches a slot filled twice, whether by position and keyword, as in int("7",
                // x="8"), or by the same keyword given again.
                if (defined[i]) throwError(fn + ": got multiple values for keyword argument " + quoteString(nm));
                defined[i] = true;
                *params[i].out = v;
                found = true;
                break;
            }
        }
        if (!found) throwError(fn + ": unexpected keyword argument " + quoteString(nm));
    }
    // Slots below a.size() are already filled. The first optional name ends the scan, so required
    // parameters must be listed before optional ones.
    for (size_t i = a.size(); i < n; i++) {
        std::string s = params[i].name;
        if (!s.empty() && s.back() == '?') break;
        if (!defined[i]) throwError(fn + ": missing argument for " + s);
    }
}

// Strings fall to the default case, so list("ab") is an error rather than a list of characters.
// Host objects decide for themselves.
inline bool isIterable(const Value& x) {
    switch (x.tag()) {
    case Tag::List: case Tag::Tuple: case Tag::Dict: case Tag::Set: case Tag::Range: return true;
    case Tag::Custom: return x.as<CustomObj>()->iterable();
    default: return false;
    }
}

// The elements of an iterable argument; fails with "fn: for parameter N:
// got T, want iterable".
inline std::vector<Value> iterArg(Interp& in, const std::string& fn, const Value& x, int idx, const char* name = nullptr) {
    if (!isIterable(x))
        throwError(fn + ": for parameter " + (name ? std::string(name) : std::to_string(idx)) + ": got " + typeName(x) + ", want iterable");
    return in.toVector(x);
}

void dictUpdateFrom(Interp& in, DictObj* d, Args& a, Kwargs& k);

}  // namespace starlark
