// The value bridge between the server's own values and Starlark: host
// values are handed to scripts converted or wrapped (HostMap, HostSlice,
// HostStruct, HostInterface) so that a script reads and changes the host value
// itself; Starlark values coming back are converted to host values.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"
#include "common/value.hpp"
#include "starlark/value.hpp"
#include "store/records_json.hpp"

namespace tavro::bridge {

struct Record;
struct HostFn;
struct Host;
using HostList = std::vector<Host>;

// A host value: configuration data (a Value tree), an unsigned integer, a
// record, a list of records or other host values, a timestamp, a function,
// or a Starlark value left unconverted.
struct Host {
    enum class Kind { Tree, Uint, Record, List, Time, Func, Star };
    Kind kind = Kind::Tree;
    Value tree;
    uint64_t u = 0;
    std::shared_ptr<Record> rec;
    std::shared_ptr<HostList> list;
    Time time;
    std::shared_ptr<HostFn> fn;
    starlark::Value star;

    Host() = default;
    Host(Value v) : tree(std::move(v)) {}
    static Host ofRecord(std::shared_ptr<Record> r) {
        Host h;
        h.kind = Kind::Record;
        h.rec = std::move(r);
        return h;
    }
    static Host ofList(std::shared_ptr<HostList> l) {
        Host h;
        h.kind = Kind::List;
        h.list = std::move(l);
        return h;
    }
    static Host ofTime(Time t) {
        Host h;
        h.kind = Kind::Time;
        h.time = t;
        return h;
    }
    static Host ofFn(std::shared_ptr<HostFn> f) {
        Host h;
        h.kind = Kind::Func;
        h.fn = std::move(f);
        return h;
    }
    static Host ofStar(starlark::Value v) {
        Host h;
        h.kind = Kind::Star;
        h.star = std::move(v);
        return h;
    }
    static Host ofUint(uint64_t u) {
        Host h;
        h.kind = Kind::Uint;
        h.u = u;
        return h;
    }
};

// A host function: a fixed number of parameters, or at least nparams-1 when
// variadic. Results exclude the error; none give None, one is converted,
// more become a tuple.
struct HostFn {
    std::string name;
    int nparams = 0;
    bool variadic = false;
    std::function<Result<std::vector<Host>>(std::vector<Host>&)> call;
};

// A record: its type name, fields in declaration order, methods by name.
struct Record {
    std::string type;
    std::vector<std::pair<std::string, Host>> fields;
    std::vector<std::pair<std::string, std::shared_ptr<HostFn>>> methods;  // sorted by name
    // How the fields are written into a configuration: JSON keys and the
    // omitempty rule of the record type (none: the field names, all written).
    std::vector<JsonFieldRule> json;
    // Timestamps are records with methods only; this is the instant.
    std::optional<Time> time;
};

// Containers that a run stored other containers into, the only places where
// a script can close a cycle (a configuration map stored inside itself). The
// holder of a run's result keeps them until it is done with the result;
// dropping them empties those containers, which frees any cycle.
class Links {
public:
    Links() = default;
    Links(const Links&) = delete;
    Links& operator=(const Links&) = delete;
    ~Links();
    void note(const Value& container);
    void note(const std::shared_ptr<HostList>& list);
    void note(const std::shared_ptr<Record>& rec);

private:
    std::vector<Value> trees_;
    std::vector<std::shared_ptr<HostList>> lists_;
    std::vector<std::shared_ptr<Record>> records_;
    std::unordered_set<const void*> seen_;
};

// Records the stores of the calling thread's runs into `links` while in
// force.
class LinksScope {
public:
    explicit LinksScope(Links* links);
    ~LinksScope();
    LinksScope(const LinksScope&) = delete;
    LinksScope& operator=(const LinksScope&) = delete;

private:
    Links* prev_;
};

// The deepest nesting a conversion or a text form walks into.
inline constexpr int kMaxNesting = 1000;

// Host to Starlark. Fails for null and for what has no Starlark form.
Result<starlark::Value> ToValue(const Host& h);
// Starlark to host.
Result<Host> FromValue(const starlark::Value& v);
// A host value as configuration data (what a configuration map or list can
// hold); dicts with text keys become objects, None becomes 0.
Result<Value> toTree(const Host& h);

Result<std::vector<std::pair<std::string, starlark::Value>>> MakeStringDict(
    const std::vector<std::pair<std::string, Host>>& values);
Result<std::vector<std::pair<std::string, Host>>> FromStringDict(
    const std::vector<std::pair<std::string, starlark::Value>>& dict);
// A built-in of that name calling `fn`.
starlark::Value MakeStarFn(const std::string& name, std::shared_ptr<HostFn> fn);

// The text form of a host value (also what debug() records). Inside a run
// only: a value that contains itself, is nested too deeply or grows past the
// run's budget fails the run.
std::string hostText(const Host& h);

}  // namespace tavro::bridge
