// Public entry points of the Starlark interpreter.
//
// Values are reference counted without locks: a run and the values it
// returns belong to the thread that ran it. Deep recursion ends the run with
// "maximum recursion depth exceeded" at the depth bound or when the thread's
// stack runs low, whichever comes first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "starlark/value.hpp"

namespace starlark {

using StringDict = std::vector<std::pair<std::string, Value>>;

struct Options {
    // Bounds of one run; exceeding one fails the run.
    int64_t maxSteps = 100'000'000;        // statements, loop iterations and calls
    int maxDepth = 400;                     // nested calls
    // Memory and CPU time of a run made without a budget in force on the
    // calling thread (with one, the run is within that budget).
    int64_t maxBytes = int64_t(1) << 30;
    std::chrono::nanoseconds maxCPU = std::chrono::nanoseconds::max();
    // Receives the text of each print() call; without it prints are dropped.
    std::function<void(const std::string&)> print;
};

struct Outcome {
    bool ok = false;
    std::string error;      // "eval.sky:L:C: msg" for syntax/resolve errors, the message for run-time errors
    std::string backtrace;  // run-time errors only
    StringDict globals;     // in order of first assignment
};

// Parses, resolves and executes `src` as a module named `filename`.
// The module's globals are frozen at the end.
Outcome exec(const std::string& filename, const std::string& src, const StringDict& predeclared, const Options& opts);

// The same, with the error as a value.
tavro::Result<StringDict> execFile(const std::string& filename, const std::string& src, const StringDict& predeclared,
                                   const Options& opts);

// len(v), or -1 when the value has no length; v[k] as a script would write it.
int64_t len(const Value& v);
Value getIndex(const Value& x, const Value& k);

// A built-in function implemented by the host. Keyword arguments are passed as
// (name, value) pairs.
Value makeBuiltin(std::string name, std::function<Value(Args&, Kwargs&)> fn);

}  // namespace starlark
