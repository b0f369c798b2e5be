// Universal built-ins and the methods of the built-in types.
#pragma once

#include <string>

#include "starlark/interp.hpp"

namespace starlark {

bool lookupUniversal(const std::string& name, Value& out);
// Interned string for an identifier or attribute name.
Value internString(const std::string& s);
// Bound method `name` of `recv`, or false.
bool lookupMethod(const Value& recv, const std::string& name, Value& out);
std::vector<std::string> methodNames(const Value& recv);
// The implementation of method `name` of values of type `t`, or null.
BuiltinObj::Fn methodFn(Tag t, const std::string& name);
// str % args
Value percentFormat(const std::string& fmt, const Value& args);

}  // namespace starlark
