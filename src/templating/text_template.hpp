// The text-template language (the one of Go's text/template): actions
// between "{{" and "}}", trim markers, comments, pipelines, variables,
// if/else/range/with/define/template/block/break/continue and the built-in
// functions. Parse errors read "template: NAME:LINE: ..." and execution errors
// "template: NAME:LINE:COL: executing "NAME" at <...>: ...".
#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/format.hpp"
#include "common/time.hpp"
#include "common/value.hpp"

namespace tavro::tmpl {

class HostObject;

// A value during execution, with the Go type it stands for. `iface` marks a
// value read out of an interface-typed container (a list element, a map
// entry): such a value may be a nil interface (kind Invalid). Values of the
// host program (records, lists of them, the data of a rendering) are Objects.
struct Val {
    enum class K : uint8_t { Invalid, Bool, Int, Uint, Float, Complex, String, Map, Slice, Strings, Time, Object };
    K k = K::Invalid;
    bool iface = false;
    bool b = false;  // Bool: the value; Strings: a nil list
    int64_t i = 0;
    double f = 0, im = 0;
    std::string s;
    Value v;  // Map, Slice: the configuration node
    std::shared_ptr<const std::vector<std::string>> strs;
    Time t;
    std::shared_ptr<const HostObject> obj;

    static Val invalid() { return Val(); }
    static Val boolean(bool x) { Val r; r.k = K::Bool; r.b = x; return r; }
    static Val integer(int64_t x) { Val r; r.k = K::Int; r.i = x; return r; }
    static Val floating(double x) { Val r; r.k = K::Float; r.f = x; return r; }
    static Val complex(double re, double im) { Val r; r.k = K::Complex; r.f = re; r.im = im; return r; }
    static Val string(std::string x) { Val r; r.k = K::String; r.s = std::move(x); return r; }
    // A []string; `nil` marks a nil list (false, and null in JSON).
    static Val strings(std::vector<std::string> s, bool nil = false) {
        Val r;
        r.k = K::Strings;
        r.b = nil;
        r.strs = std::make_shared<const std::vector<std::string>>(std::move(s));
        return r;
    }
    static Val time(Time t) { Val r; r.k = K::Time; r.t = t; return r; }
    static Val object(std::shared_ptr<const HostObject> o) { Val r; r.k = K::Object; r.obj = std::move(o); return r; }
    // A configuration value as a Go interface value holds it (null: nil).
    static Val fromValue(const Value& v);

    bool valid() const { return k != K::Invalid; }
    // The concrete value (drops the interface marker).
    Val concrete() const { Val r = *this; r.iface = false; return r; }
    // The Go type name ("interface {}" for a value read from a container).
    std::string typeName() const;
    std::string concreteTypeName() const;
    // Back to a configuration value (null for kinds that have none).
    Value toValue() const;
};

// The type of a host function's parameter: any value, a reflect.Value (any
// value, nil allowed), a string, or a host object of a named type.
struct PType {
    enum Kind : uint8_t { Any, RValue, String, Object };
    Kind kind = Any;
    std::string_view object;  // Object: the host type's name

    constexpr PType(Kind k = Any) : kind(k) {}
    static constexpr PType of(std::string_view typeName) {
        PType p(Object);
        p.object = typeName;
        return p;
    }
    constexpr bool operator==(Kind k) const { return kind == k; }
};

struct HostFunc {
    std::vector<PType> params;  // for variadic functions the last entry is the element type
    bool variadic = false;
    bool returnsError = false;
    std::function<Result<Val>(std::vector<Val>& args)> fn;
};
using FuncMap = std::map<std::string, HostFunc, std::less<>>;

// A value of the host program seen from templates: a pointer to a struct
// (methods only, such as the data of a rendering), a struct (fields and
// methods, such as a record) or a slice (indexed, sliced, ranged over).
class HostObject {
public:
    enum class Shape : uint8_t { Pointer, Struct, Slice };

    virtual ~HostObject() = default;
    virtual std::string typeName() const = 0;
    virtual Shape shape() const { return Shape::Pointer; }
    // A method: its function gets the receiver (this object's value) as its
    // first argument, before those of the call.
    virtual const HostFunc* method(std::string_view) const { return nullptr; }
    // Struct: an exported field; false when there is none of that name.
    virtual bool field(std::string_view, Val&) const { return false; }
    // A field that exists but cannot be read from a template.
    virtual bool hasUnexportedField(std::string_view) const { return false; }
    // Slice: its length, whether it is a nil slice, an element, a part.
    virtual size_t size() const { return 0; }
    virtual bool isNil() const { return false; }
    virtual Val at(size_t) const { return Val(); }
    virtual std::shared_ptr<const HostObject> slice(size_t, size_t) const { return nullptr; }
    virtual FmtArg fmt() const = 0;
    // The configuration tree that fmt() prints, if any (checked before
    // printing).
    virtual const Value* printedValue() const { return nullptr; }
};

// Bounds of one execution, so that a template cannot exhaust memory or time.
struct Limits {
    size_t maxOutput = 8u << 20;          // bytes of output and of any one text value; functions may
                                          // produce 16 times as much text in all
    uint64_t maxSteps = 10'000'000;       // evaluation steps (nodes, commands, iterations)
    int maxTemplateDepth = 500;           // nested {{template}} calls
    int maxNesting = 1500;                // nested walks and pipelines: about 1.1 KB of native stack each
    int maxValueDepth = 1000;             // nesting of values printed or encoded
};

struct Tree;

class Template {
public:
    // Parses `text` as the template `name` with the host functions `funcs`
    // (in addition to the built-in ones).
    static Result<Template> parse(std::string name, std::string_view text, std::shared_ptr<const FuncMap> funcs);
    // Executes with `data` as "." and "$", appending to `out`.
    Status execute(std::string& out, const Val& data, const Limits& limits = {}) const;

private:
    struct Set;
    std::shared_ptr<const Set> set_;
};

// The printable form of a value, as an argument for strprintf.
FmtArg fmtArg(const Val& v, int depthLeft = 1000);

}  // namespace tavro::tmpl
