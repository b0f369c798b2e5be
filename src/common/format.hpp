// Printf-style formatting with the verbs and escaping rules that log lines,
// error texts and the template `printf` share:
//   %v %+v %s %q %d %x %X %o %b %c %e %f %g %t %T %p %w %%
// with flags "+-# 0", width and precision (also "*"). Wrong or missing
// arguments print as "%!d(string=x)", "%!d(MISSING)", "%!(EXTRA int=1)".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.hpp"

namespace tavro {

class Value;

// One formatting argument. Holds a copy of what it prints.
struct FmtArg {
    enum class Kind { Nil, Bool, Int, Uint, Float, String, Bytes, Error, Pointer, Custom, Complex, List, Map, Struct, Stringer };
    Kind kind = Kind::Nil;
    bool b = false;
    int64_t i = 0;
    uint64_t u = 0;
    double f = 0;
    std::string s;      // String, Bytes, Error (message), Custom (%v text)
    std::string type;   // the name %T prints
    const void* p = nullptr;
    Error err;          // for %w
    // Custom: a printer for the verb, given the verb character and flag "+";
    // returns false when the verb does not apply.
    std::function<bool(char verb, bool plus, bool sharp, std::string& out)> custom;
    // Complex: the imaginary part (the real part is in `f`).
    double im = 0;
    // Nil with iface set: a nil held in an interface-typed element of a
    // list or map; it prints as "<nil>" whatever the verb.
    bool iface = false;
    // Struct reached through a pointer: "&{...}" at the top, the address inside.
    bool addr = false;
    // List: elements; Map: keys and values (in printing order); Struct:
    // field names and values. Stringer: `s` is the String() text.
    std::shared_ptr<std::vector<FmtArg>> elems;
    std::shared_ptr<std::vector<FmtArg>> keys;
    std::shared_ptr<std::vector<std::string>> fields;
    std::string gostr;  // Stringer: the %#v text

    FmtArg() : type("<nil>") {}
    FmtArg(std::nullptr_t) : FmtArg() {}
    FmtArg(bool v) : kind(Kind::Bool), b(v), type("bool") {}
    FmtArg(const char* v) : kind(Kind::String), s(v ? v : ""), type("string") {}
    FmtArg(std::string_view v) : kind(Kind::String), s(v), type("string") {}
    FmtArg(const std::string& v) : kind(Kind::String), s(v), type("string") {}
    FmtArg(double v) : kind(Kind::Float), f(v), type("float64") {}
    FmtArg(float v) : kind(Kind::Float), f(v), type("float32") {}
    FmtArg(const Error& e) : kind(e ? Kind::Error : Kind::Nil), s(e.message()), type(e ? "*errors.errorString" : "<nil>"), err(e) {}
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
    FmtArg(T v) : kind(Kind::Int), i(v), type(sizeof(T) == 8 ? "int64" : "int") {
        if constexpr (std::is_same_v<T, long> || std::is_same_v<T, long long>) type = "int";
    }
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T> && !std::is_same_v<T, char>)
    FmtArg(T v) : kind(Kind::Uint), u(v), type(sizeof(T) == 8 ? "uint64" : "uint") {
        if constexpr (std::is_same_v<T, uint8_t>) type = "uint8";
    }
    FmtArg(char c) : kind(Kind::Int), i(static_cast<unsigned char>(c)), type("int32") {}
    FmtArg(const void* ptr) : kind(Kind::Pointer), type("unsafe.Pointer"), p(ptr) {}

    static FmtArg bytes(std::string_view v) {
        FmtArg a(v);
        a.kind = Kind::Bytes;
        a.type = "[]uint8";
        return a;
    }
    static FmtArg complex(double re, double im) {
        FmtArg a(re);
        a.kind = Kind::Complex;
        a.im = im;
        a.type = "complex128";
        return a;
    }
    static FmtArg nilElem() {
        FmtArg a;
        a.iface = true;
        return a;
    }
    static FmtArg list(std::string typeName, std::vector<FmtArg> elems) {
        FmtArg a;
        a.kind = Kind::List;
        a.type = std::move(typeName);
        a.elems = std::make_shared<std::vector<FmtArg>>(std::move(elems));
        return a;
    }
    static FmtArg map(std::string typeName, std::vector<FmtArg> keys, std::vector<FmtArg> values) {
        FmtArg a;
        a.kind = Kind::Map;
        a.type = std::move(typeName);
        a.keys = std::make_shared<std::vector<FmtArg>>(std::move(keys));
        a.elems = std::make_shared<std::vector<FmtArg>>(std::move(values));
        return a;
    }
    static FmtArg structure(std::string typeName, std::vector<std::string> names, std::vector<FmtArg> values) {
        FmtArg a;
        a.kind = Kind::Struct;
        a.type = std::move(typeName);
        a.fields = std::make_shared<std::vector<std::string>>(std::move(names));
        a.elems = std::make_shared<std::vector<FmtArg>>(std::move(values));
        return a;
    }
    // A value with a String() method (printed by %v %s %q %x %X); other
    // verbs print `underlying` (a Struct), %#v prints `goSyntax` when set.
    static FmtArg stringer(std::string typeName, std::string text, FmtArg underlying = FmtArg(), std::string goSyntax = "") {
        FmtArg a;
        a.kind = Kind::Stringer;
        a.type = std::move(typeName);
        a.s = std::move(text);
        a.gostr = std::move(goSyntax);
        if (underlying.kind == Kind::Struct) {
            a.fields = underlying.fields;
            a.elems = underlying.elems;
        }
        return a;
    }
    // A typed pointer (nil when p is null), such as a *time.Location.
    static FmtArg pointer(std::string typeName, const void* ptr) {
        FmtArg a(ptr);
        a.type = std::move(typeName);
        return a;
    }
    static FmtArg withType(FmtArg a, std::string typeName) {
        a.type = std::move(typeName);
        return a;
    }
};

// Formats with Go's printf rules.
std::string strprintf(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
std::string strprintf(std::string_view format, const A&... args) {
    return strprintf(format, std::vector<FmtArg>{FmtArg(args)...});
}

// strprintf, or nothing when the text would be longer than `maxBytes`; it
// stops building the text there (for formats from outside: a width pads
// every element of a list or map, so a short format can ask for gigabytes).
std::optional<std::string> strprintfWithin(std::string_view format, const std::vector<FmtArg>& args, size_t maxBytes);

// Go's Sprint (ln false: blanks only between operands when neither is a
// string) and Sprintln (ln true: blanks between all operands, final newline).
std::string sprintValues(const std::vector<FmtArg>& args, bool ln);

// Like sprintf; when the format holds %w, the result wraps that argument.
Error errorf(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
Error errorf(std::string_view format, const A&... args) {
    return errorf(format, std::vector<FmtArg>{FmtArg(args)...});
}

// Go's strconv.Quote: double-quoted with escapes for non-printable runes.
std::string quote(std::string_view s);
// quote() of at most the first `max` bytes of `s` (cut at a rune boundary);
// a longer text is followed by "..." and its length, so that an error about
// a huge input does not carry the input along.
std::string quoteShort(std::string_view s, size_t max = 64);
// The same bound for input an error shows as it is (no quotes added).
std::string clipText(std::string_view s, size_t max = 64);
// The bound on input shown in the error texts of the template languages and
// of HJSON: far above what an error about an ordinary template shows, so
// those texts stay as the reference engines word them.
inline constexpr size_t kMaxInputInError = 1024;
// A Value tree as an argument: objects print as map[k:v], lists as [a b],
// nulls inside as <nil>; type names as a decoded JSON interface value has them.
FmtArg fmtValue(const Value& v);

// Go's %v of a float64 (shortest 'g' with two-digit exponents).
std::string formatFloatG(double f);
// strconv.FormatFloat(f, fmt, prec, 64).
std::string formatFloat(double f, char fmt, int prec);

}  // namespace tavro
