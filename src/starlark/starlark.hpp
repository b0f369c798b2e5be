// Public entry points of the Starlark interpreter.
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
    int64_t maxBytes = int64_t(1) << 30;    // live values, approximate
    int maxDepth = 400;                     // nested calls
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    const std::atomic<bool>* cancel = nullptr;  // set by another thread to stop the run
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
