// Runs a Starlark request ({"script": ..., "predeclared": {...}}) read from
// standard input and answers like the reference oracle: printed lines,
// globals in text form, or the error and its backtrace.
#include <iostream>
#include <iterator>

#include "common/json.hpp"
#include "common/value.hpp"
#include "starlark/starlark.hpp"

namespace {
// JSON numbers arrive as floats, as in the reference harness.
starlark::Value fromJSON(const tavro::Value& v) {
    switch (v.type()) {
    case tavro::Value::Type::Null: return starlark::Value();
    case tavro::Value::Type::Bool: return starlark::Value::boolean(v.asBool());
    case tavro::Value::Type::Int: case tavro::Value::Type::Double: return starlark::Value::floating(v.toDouble());
    case tavro::Value::Type::String: return starlark::mkstr(v.asString());
    case tavro::Value::Type::Array: {
        std::vector<starlark::Value> e;
        for (auto& x : v.asArray()) e.push_back(fromJSON(x));
        return starlark::mklist(std::move(e));
    }
    case tavro::Value::Type::Object: {
        auto* d = new starlark::DictObj();
        starlark::Value res(d);
        for (auto& [k, x] : v.asObject()) d->t.set(starlark::mkstr(k), fromJSON(x));
        return res;
    }
    }
    // Reached only for a type without a case above; the result equals the one for Null.
    return {};
}
}  // namespace

int main() {
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    auto req = tavro::parseJSON(in);
    // Only unparsable input gives exit status 2, with nothing on standard output; a failing script
    // is reported inside the JSON answer with status 0.
    if (!req) {
        std::cerr << "bad request: " << req.error().message() << "\n";
        return 2;
    }
    std::string script;
    // A missing or non-string script leaves the text empty, and it is still executed.
    if (auto* s = req->find("script"); s && s->isString()) script = s->asString();
    std::vector<std::string> printed;
    starlark::Options opts;
    // Captures printed by reference, so that vector must outlive the exec call.
    opts.print = [&](const std::string& s) { printed.push_back(s); };
    starlark::StringDict pre;
    if (auto* p = req->find("predeclared"); p && p->isObject())
        for (auto& [k, v] : p->asObject()) pre.emplace_back(k, fromJSON(v));
    auto out = starlark::exec("eval.sky", script, pre, opts);
    tavro::Value ans = tavro::Value::object();
    // Filled before the outcome is checked, so lines printed ahead of an error are still returned.
    tavro::Value pr = tavro::Value::array();
    for (auto& p : printed) pr.asArray().push_back(tavro::Value(p));
    ans.asObject()["print"] = pr;
    if (!out.ok) {
        ans.asObject()["error"] = tavro::Value(out.error);
        if (!out.backtrace.empty()) ans.asObject()["backtrace"] = tavro::Value(out.backtrace);
    } else {
        tavro::Value g = tavro::Value::object();
        // Each global is sent as a JSON string: x = 1 yields "x": "1".
        for (auto& [k, v] : out.globals) g.asObject()[k] = tavro::Value(starlark::repr(v));
        ans.asObject()["globals"] = g;
    }
    std::cout << tavro::toJSON(ans).value_or("{}") << "\n";
}
