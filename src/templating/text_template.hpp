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
#include "store/records.hpp"

namespace tavro::tmpl {

class HostObject;

// A value during execution, with the Go type it stands for. `iface` marks a
// value read out of an interface-typed container (a list element, a map
// entry): such a value may be a nil interface (kind Invalid).
struct Val {
    enum class K : uint8_t { Invalid, Bool, Int, Uint, Float, Complex, String, Map, Slice, Devices, Device, Strings, Time, Object };
    K k = K::Invalid;
    bool iface = false;
    bool b = false;
    int64_t i = 0;
    double f = 0, im = 0;
    std::string s;
    Value v;  // Map, Slice: the configuration node
    std::shared_ptr<const std::vector<Device>> devs;
    std::shared_ptr<const Device> dev;
    std::shared_ptr<const std::vector<std::string>> strs;
    Time t;
    std::shared_ptr<HostObject> obj;

    static Val invalid() { return Val(); }
    static Val boolean(bool x) { Val r; r.k = K::Bool; r.b = x; return r; }
    static Val integer(int64_t x) { Val r; r.k = K::Int; r.i = x; return r; }
    static Val floating(double x) { Val r; r.k = K::Float; r.f = x; return r; }
    static Val complex(double re, double im) { Val r; r.k = K::Complex; r.f = re; r.im = im; return r; }
    static Val string(std::string x) { Val r; r.k = K::String; r.s = std::move(x); return r; }
    static Val devices(std::vector<Device> d) {
        Val r;
        r.k = K::Devices;
        r.devs = std::make_shared<const std::vector<Device>>(std::move(d));
        return r;
    }
    static Val device(Device d) {
        Val r;
        r.k = K::Device;
        r.dev = std::make_shared<const Device>(std::move(d));
        return r;
    }
    static Val strings(std::vector<std::string> s) {
        Val r;
        r.k = K::Strings;
        r.strs = std::make_shared<const std::vector<std::string>>(std::move(s));
        return r;
    }
    static Val time(Time t) { Val r; r.k = K::Time; r.t = t; return r; }
    static Val object(std::shared_ptr<HostObject> o) { Val r; r.k = K::Object; r.obj = std::move(o); return r; }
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

// Parameter types of host functions.
enum class PType { Any, RValue, String, Device };

struct HostFunc {
    std::vector<PType> params;  // for variadic functions the last entry is the element type
    bool variadic = false;
    bool returnsError = false;
    std::string resultType = "string";  // Go result type name, for messages
    std::function<Result<Val>(std::vector<Val>& args)> fn;
};
using FuncMap = std::map<std::string, HostFunc, std::less<>>;

// A value with methods and (hidden) fields, such as the data of a rendering.
class HostObject {
public:
    virtual ~HostObject() = default;
    virtual std::string typeName() const = 0;
    virtual const HostFunc* method(std::string_view name) const = 0;
    // A field that exists but cannot be read from a template.
    virtual bool hasUnexportedField(std::string_view) const { return false; }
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
