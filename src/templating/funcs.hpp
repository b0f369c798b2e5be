// The built-in functions of the text-template language and the value rules
// they share with the executor (truth, emptiness, printing), internal to the
// templating module.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "templating/text_template.hpp"

namespace tavro::tmpl {

// ---- value rules ----

// A missing value: neither a value nor a nil interface.
inline bool isZero(const Val& v) { return v.k == Val::K::Invalid && !v.iface; }
// The value inside an interface (a nil interface becomes the zero value).
inline Val indirectInterface(const Val& v) { return v.concrete(); }
// Whether the value is true, and whether it has a truth value at all.
std::pair<bool, bool> isTrue(const Val& v);
inline bool truth(const Val& v) { return isTrue(indirectInterface(v)).first; }
// The length of a string, map or list; -1 for values without one.
int64_t lengthOf(const Val& v);
// Whether a parameter of this type accepts nil, and the type's Go name.
inline bool canBeNil(PType t) { return t == PType::Any || t == PType::RValue; }
std::string ptypeName(PType t);
// The printable form after following a pointer (as the template's own
// printing and the escaping functions do).
FmtArg fmtIndirect(const Val& v);
// The text form of a time.Time (its String method).
std::string timeString(const Time& t);

// ---- built-in functions ----

enum class BI { None, And, Or, Call, Html, Index, Slice, Js, Len, Not, Print, Printf, Println, Urlquery, Eq, Ge, Gt, Le, Lt, Ne };

struct Builtin {
    BI id;
    HostFunc sig;
};

// The built-in function of that name, or null.
const Builtin* findBuiltin(std::string_view name);

// What the built-in functions need from the executor.
class CallContext {
public:
    virtual const Limits& limits() const = 0;
    // The value itself when it can be printed within the limits; otherwise
    // the execution fails.
    virtual const Val& printable(const Val& v) = 0;

protected:
    ~CallContext() = default;
};

// Calls a built-in other than and/or (which the executor evaluates lazily).
Result<Val> callBuiltin(BI id, std::vector<Val>& args, CallContext& ctx);

// A method of time.Time (the receiver comes first in the arguments), or null.
const HostFunc* timeMethod(std::string_view name);

}  // namespace tavro::tmpl
