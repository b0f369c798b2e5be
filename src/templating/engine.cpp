/*
 * Applies one template to a device configuration, choosing the way by its Op. For "set" and
 * "remove", folder and device lists become objects keyed by ID so that a key path can name an
 * entry; the tree is edited at the path, missing devices are added, and the objects become lists
 * again. A "set" value comes from rendering the body to text and reading that as HJSON, while
 * "python" hands the configuration to the caller's runner. Copies of an object Value share its
 * contents, which the path walker relies on. The run limits are shared by the whole process behind
 * a mutex.
 */
#include "templating/engine.hpp"

#include <mutex>
#include <unordered_set>

#include "common/budget.hpp"
#include "common/format.hpp"
#include "common/hjson.hpp"
#include "common/json.hpp"
#include "templating/device_value.hpp"

namespace tavro {

const Error errInvalidType = Error::sentinel("invalid attribute type");
const Error errRemove = Error::sentinel("remove");
const Error errNoScriptEngine = Error::sentinel("no script engine available for python templates");

namespace {


// A path as %q prints a list of texts: ["a" "b"].
std::string quotePath(const Path& p, size_t from) {
    std::string s = "[";
    for (size_t i = from; i < p.size(); ++i) {
        if (i > from) s += " ";
        s += quote(p[i]);
    }
    return s + "]";
}

std::string valueTypeName(const Value& v) { return v.goTypeName(); }

// Walks down with cur while value stays at the root. As copies share their object, a change made
// through cur shows in value, which is what gets returned. With key a.b on {"a": {"b": 1}}, step 0
// moves cur to the inner object and step 1 calls the action with 1 and stores its result. The path
// must have at least one segment, which splitKeyPath ensures.
Result<Value> objApplyFrom(Value value, const Path& path, size_t from, const std::function<Result<Value>(const Value&)>& action) {
    Value cur = value;
    for (size_t i = from;; ++i) {
        // Tested at each step, so the error shows the type that blocked the walk and the segments
        // that were left.
        if (!cur.isObject())
            return fail(errorf("%s looking for %s: %w", valueTypeName(cur), quotePath(path, i), errInvalidType));
        auto& obj = cur.asObject();
        auto it = obj.find(path[i]);
        if (i + 1 == path.size()) {
            // An absent last key reaches the action as null, which lets objSet create it.
            Value found = it == obj.end() ? Value() : it->second;
            auto res = action(found);
            if (!res) {
                // Here the error is a signal and not a failure: the key is erased and the walk
                // succeeds. Erasing an absent key changes nothing and succeeds too.
                if (res.error().is(errRemove)) {
                    obj.erase(path[i]);
                    return value;
                }
                return fail(res.error());
            }
            // A null result is refused, so a "set" template whose output reads as null fails
            // instead of storing null or deleting the key.
            if (res->isNull())
                return fail(errorf("%s looking for %s: %w", valueTypeName(found), std::string("[]"), errInvalidType));
            obj[path[i]] = std::move(*res);
            return value;
        }
        // Missing parents are not created: setting a.b fails when "a" is absent, though "b" itself
        // may be.
        if (it == obj.end()) return fail(errorf("map key %q not found", path[i]));
        cur = it->second;
    }
}

// True when `target` (an object node) can be reached from `v`.
bool reaches(const Value& v, const void* target) {
    // Remembers visited containers, so shared ones are walked once and a cycle ends. The explicit
    // work list keeps deep nesting off the call stack.
    std::unordered_set<const void*> seen;
    std::vector<const Value*> work{&v};
    while (!work.empty()) {
        const Value* x = work.back();
        work.pop_back();
        const void* n = x->node();
        // Values without a node hold no container, so nothing can be reached through them.
        if (!n) continue;
        if (n == target) return true;
        if (!seen.insert(n).second) continue;
        if (x->isArray())
            for (auto& e : x->asArray()) work.push_back(&e);
        else
            for (auto& [k, e] : x->asObject()) work.push_back(&e);
    }
    return false;
}

// Turns [{"id": "a"}, {"id": "b"}] into {"a": {...}, "b": {...}}. Entries that are not objects or
// have no text under keyField are dropped, and of two entries with the same ID the later one
// stays. A member that is absent or not a list is left as it is. config must be an object; the
// caller checks that.
void mapify(Value& config, const char* member, const char* keyField) {
    auto& obj = config.asObject();
    auto it = obj.find(member);
    if (it == obj.end() || !it->second.isArray()) return;
    Value::Object out;
    for (auto& e : it->second.asArray()) {
        if (!e.isObject()) continue;
        const Value* id = e.find(keyField);
        if (!id || !id->isString()) continue;
        out[id->asString()] = e;
    }
    // Replaced after the loop, because the loop reads from the old list.
    it->second = Value(std::move(out));
}

// The keys are dropped and not written into the entries: an entry set under a new key without its
// own ID field ends up in the list without one. The list takes the object's iteration order.
void sliceify(Value& config, const char* member) {
    auto& obj = config.asObject();
    auto it = obj.find(member);
    if (it == obj.end() || !it->second.isObject()) return;
    Value::Array out;
    for (auto& [k, e] : it->second.asObject()) out.push_back(e);
    it->second = Value(std::move(out));
}

// The data of a rendering: methods MyID, AllDevices, DevicesWithTag, Current.
class TemplateContext : public tmpl::HostObject {
public:
    // The lister is not owned and may be null; otherwise it must outlive the context.
    TemplateContext(std::string myID, Value cur, DeviceLister* devices) : myID_(std::move(myID)), current_(std::move(cur)), devices_(devices) {}

    // The methods, which are also the functions of that name.
    tmpl::Val myIDValue() const { return tmpl::Val::string(myID_); }
    // Queries the lister again on every call; nothing is cached between calls in one template.
    tmpl::Val allDevicesValue() const { return deviceListValue(allDevices()); }
    tmpl::Val devicesWithTagValue(const std::string& tag) const { return deviceListValue(devicesWithTag(tag)); }
    tmpl::Val current() const {
        // A configuration that is not an object is shown to the template as an empty value.
        tmpl::Val v = current_.isObject() ? tmpl::Val::fromValue(current_) : tmpl::Val();
        v.iface = true;
        return v;
    }

    std::string typeName() const override { return "*main.templateContext"; }
    const tmpl::HostFunc* method(std::string_view name) const override {
        using tmpl::HostFunc;
        using tmpl::Val;
        static const std::map<std::string, HostFunc, std::less<>> methods = [] {
            std::map<std::string, HostFunc, std::less<>> m;
            auto self = [](const Val& v) -> const TemplateContext& { return static_cast<const TemplateContext&>(*v.obj); };
            // One HostFunc is reused for the four entries, copied into the map each time. params
            // is set just before the last one, so the first three take no arguments; moving that
            // line up would change their signatures.
            HostFunc f;
            f.fn = [self](std::vector<Val>& a) -> Result<Val> { return self(a[0]).myIDValue(); };
            m["MyID"] = f;
            f.fn = [self](std::vector<Val>& a) -> Result<Val> { return self(a[0]).allDevicesValue(); };
            m["AllDevices"] = f;
            f.fn = [self](std::vector<Val>& a) -> Result<Val> { return self(a[0]).current(); };
            m["Current"] = f;
            f.params = {tmpl::PType::String};
            // As a method, the tag is a[1], after the receiver; the function of the same name in
            // makeFuncs finds it in a[0].
            f.fn = [self](std::vector<Val>& a) -> Result<Val> { return self(a[0]).devicesWithTagValue(a[1].s); };
            m["DevicesWithTag"] = f;
            return m;
        }();
        auto it = methods.find(name);
        return it == methods.end() ? nullptr : &it->second;
    }
    bool hasUnexportedField(std::string_view name) const override { return name == "myID" || name == "current" || name == "devices"; }
    const Value* printedValue() const override { return &current_; }
    // Printed as the device ID, the configuration and the device list.
    FmtArg fmt() const override {
        auto devs = allDevices();
        std::vector<FmtArg> el;
        // Values behind the record's hidden fields print without their String
        // methods (times as their raw fields), as the reference prints them.
        std::function<void(FmtArg&)> raw = [&](FmtArg& a) {
            if (a.kind == FmtArg::Kind::Stringer && a.elems) a.kind = FmtArg::Kind::Struct;
            if (a.elems) {
                // The element list is held by a shared pointer, so it is copied before its members
                // are changed; other holders keep the original.
                auto copy = std::make_shared<std::vector<FmtArg>>(*a.elems);
                for (auto& e : *copy) raw(e);
                a.elems = copy;
            }
        };
        for (auto& d : devs) {
            el.push_back(deviceFmt(d));
            raw(el.back());
        }
        FmtArg list = FmtArg::list("[]main.Device", std::move(el));
        list.p = this;
        FmtArg a = FmtArg::structure("main.templateContext", {"myID", "current", "devices"},
                                     {FmtArg(myID_), current_.isNull() ? FmtArg::nilElem() : fmtValue(current_), list});
        // structure() was given the name of the struct; the type is then replaced by the pointer
        // name that typeName() reports.
        a.type = typeName();
        a.addr = true;
        a.p = this;
        return a;
    }

    std::vector<Device> allDevices() const {
        // Without a lister, or when the query fails, the template sees an empty list; the error
        // does not reach it.
        if (!devices_) return {};
        auto r = devices_->ListDevices();
        return r ? *r : std::vector<Device>{};
    }
    std::vector<Device> devicesWithTag(const std::string& tag) const {
        if (!devices_) return {};
        auto r = devices_->ListDevicesWithTag(tag);
        return r ? *r : std::vector<Device>{};
    }
private:
    std::string myID_;
    Value current_;
    DeviceLister* devices_;
};

Result<std::string> jsonOf(const tmpl::Val& v, const tmpl::Limits& limits) {
    using K = tmpl::Val::K;
    switch (v.k) {
        case K::Invalid: return std::string("null");
        case K::Complex: return fail(Error("json: unsupported type: complex128"));
        case K::Float: case K::Bool: case K::Int: case K::String: case K::Map: case K::Slice: case K::Strings: {
            // A string list with this flag set prints as null, not as an empty array.
            if (v.k == K::Strings && v.b) return std::string("null");
            Value val = v.toValue();
            // Depth is measured before writing. A value exactly maxValueDepth deep passes; one
            // level more is an error.
            if (treeSize(val, limits.maxValueDepth, SIZE_MAX).depth > limits.maxValueDepth)
                return fail(Error(strprintf("json: value nested deeper than %d levels", limits.maxValueDepth)));
            auto r = toJSON(val, JsonWriteOptions{"  ", true, limits.maxOutput});
            if (!r) return fail(r.error());
            return r;
        }
        case K::Uint: return std::to_string(v.i);
        case K::Time: return "\"" + formatRFC3339(v.t) + "\"";
        case K::Object:
            if (auto records = deviceJSON(v)) return std::move(*records);
            // Host objects other than devices and device lists, such as the template context
            // itself, come out as an empty object.
            return std::string("{}");
    }
    return std::string("null");
}

// The functions keep ctx as a plain pointer, so the context must live as long as they can be
// called; renderTextIn holds it for the whole run.
std::shared_ptr<const tmpl::FuncMap> makeFuncs(TemplateContext* ctx, const tmpl::Limits& limits) {
    using tmpl::HostFunc;
    using tmpl::PType;
    using tmpl::Val;
    auto m = std::make_shared<tmpl::FuncMap>();
    HostFunc f;
    f.fn = [ctx](std::vector<Val>&) -> Result<Val> { return ctx->myIDValue(); };
    (*m)["MyID"] = f;
    f.fn = [ctx](std::vector<Val>&) -> Result<Val> { return ctx->allDevicesValue(); };
    (*m)["AllDevices"] = f;
    f.fn = [ctx](std::vector<Val>&) -> Result<Val> { return ctx->current(); };
    (*m)["Current"] = f;
    f.params = {PType::String};
    f.fn = [ctx](std::vector<Val>& a) -> Result<Val> { return ctx->devicesWithTagValue(a[0].s); };
    (*m)["DevicesWithTag"] = f;
    HostFunc json;
    json.params = {PType::Any};
    json.returnsError = true;
    // limits is captured by copy, so this function does not depend on the caller's variable.
    json.fn = [limits](std::vector<Val>& a) -> Result<Val> {
        auto r = jsonOf(a[0], limits);
        if (!r) return fail(r.error());
        return Val::string(std::move(*r));
    };
    (*m)["json"] = json;
    HostFunc set;
    // The arguments are key, new value, configuration. The configuration comes last because a
    // pipeline passes its value as the last argument, so calls can be chained.
    set.params = {PType::String, PType::Any, PType::Any};
    set.returnsError = true;
    set.fn = [](std::vector<Val>& a) -> Result<Val> {
        Path path = splitKeyPath(a[0].s);
        Value obj = a[2].toValue();
        Value nv = a[1].toValue();
        // Anything but a map becomes a value that is not an object, which skips the cycle check;
        // the call then ends in the type error below.
        if (a[2].k != Val::K::Map) obj = a[2].valid() ? Value(a[2].concreteTypeName() == "string" ? Value("") : Value()) : Value();
        // A value that contains the object it is stored into would make the
        // configuration cyclic (and unprintable): refuse it.
        if (obj.isObject() && nv.node()) {
            Value target = obj;
            // Stops one segment early, at the object that will receive the value: for a.b.c it
            // goes through "a" and ends at "b".
            for (size_t i = 0; i + 1 < path.size() && target.isObject(); ++i) {
                const Value* n = target.find(path[i]);
                if (!n) break;
                target = *n;
            }
            // reaches() also answers true when the new value is the target itself, so storing the
            // configuration under one of its own keys is refused.
            if (target.isObject() && reaches(nv, target.node()))
                return fail(Error("set attribute: value contains the object it is stored in"));
        }
        Result<Value> r = a[2].k == Val::K::Map ? objSet(obj, path, nv) : Result<Value>(fail(errorf("set attribute: %s looking for %s: %w", a[2].concreteTypeName(), quotePath(path, 0), errInvalidType)));
        if (!r) return fail(r.error());
        Val out = Val::fromValue(*r);
        out.iface = true;
        return out;
    };
    (*m)["set"] = set;
    HostFunc strs;
    strs.params = {PType::String};
    // Takes any number of texts; with no arguments the list is empty.
    strs.variadic = true;
    strs.fn = [](std::vector<Val>& a) -> Result<Val> {
        std::vector<std::string> out;
        out.reserve(a.size());
        for (auto& x : a) out.push_back(x.s);
        return Val::strings(std::move(out));
    };
    (*m)["strings"] = strs;
    return m;
}

}  // namespace

// Returns at least one segment: a key without a dot gives itself, and "a..b" gives "a", "" and
// "b". objApplyFrom reads the first segment without a check and depends on this.
Path splitKeyPath(std::string_view key) {
    Path p;
    size_t start = 0;
    for (;;) {
        size_t d = key.find('.', start);
        if (d == std::string_view::npos) {
            p.emplace_back(key.substr(start));
            return p;
        }
        p.emplace_back(key.substr(start, d - start));
        start = d + 1;
    }
}

Result<Value> objApply(Value value, const Path& path, const std::function<Result<Value>(const Value&)>& action) {
    return objApplyFrom(std::move(value), path, 0, action);
}

Result<Value> objSet(Value value, const Path& path, Value newValue) {
    // The action ignores the old value, so an existing key is overwritten whatever its type.
    auto r = objApply(std::move(value), path, [&](const Value&) -> Result<Value> { return newValue; });
    if (!r) return fail(errorf("set attribute: %w", r.error()));
    return r;
}

Result<Value> objRemove(Value value, const Path& path) {
    // Fails on purpose with errRemove, which the walker turns into an erase. Removing an absent
    // last key therefore succeeds, while a missing parent is an error.
    auto r = objApply(std::move(value), path, [](const Value&) -> Result<Value> { return fail(errRemove); });
    if (!r) return fail(errorf("remove attribute: %w", r.error()));
    return r;
}

void mapifyFoldersDevices(Value& config) {
    if (!config.isObject()) return;
    mapify(config, "folders", "id");
    mapify(config, "devices", "deviceID");
}

// Undoes mapifyFoldersDevices, so it has to run after the steps that look entries up by ID.
void sliceifyFoldersDevices(Value& config) {
    if (!config.isObject()) return;
    sliceify(config, "folders");
    sliceify(config, "devices");
}

// Works on the keyed form: unless "folders" and "devices" are both objects it changes nothing.
// Inside a folder, "devices" is still a list, since mapify converts the top level alone.
void validateConfiguration(Value& config) {
    if (!config.isObject()) return;
    const Value* folders = config.find("folders");
    Value* devices = const_cast<Value*>(config.find("devices"));
    if (!folders || !devices || !folders->isObject() || !devices->isObject()) return;
    auto& devs = devices->asObject();
    for (auto& [id, folder] : folders->asObject()) {
        if (!folder.isObject()) continue;
        const Value* fd = folder.find("devices");
        if (!fd || !fd->isArray()) continue;
        for (auto& entry : fd->asArray()) {
            if (!entry.isObject()) continue;
            const Value* did = entry.find("deviceID");
            if (!did || !did->isString() || did->asString().empty()) continue;
            // Known devices are left untouched, and a device shared by several folders is added
            // once, because the second folder finds the entry made for the first.
            if (devs.count(did->asString())) continue;
            // A folder shared with an unknown device B adds "B": {"deviceID": "B", "addresses":
            // ["dynamic"]}.
            devs[did->asString()] = Value(Value::Object{{"deviceID", Value(did->asString())}, {"addresses", Value(Value::Array{Value("dynamic")})}});
        }
    }
}

namespace {

// Guards currentLimits, which is written and read through setRunLimits and runLimits.
std::mutex limitsMu;
RunLimits currentLimits;

tmpl::Limits withRunLimits(tmpl::Limits limits) {
    // Zero means the caller set no output bound, so the process-wide one applies; any other value
    // is kept.
    if (limits.maxOutput == 0) limits.maxOutput = runLimits().maxOutput;
    return limits;
}

// The bounds of one run, with its memory given back when it held much.
class RunBudget {
public:
    // The limits are read when a run starts, so a later setRunLimits does not change the memory
    // and CPU bounds of a run under way.
    RunBudget() : budget_(BudgetLimits{runLimits().maxMemory, runLimits().maxCPU}) {}
    // The destructor body runs before the member is destroyed, so the peak can still be read here.
    ~RunBudget() { releaseRunMemory(budget_.peak()); }

private:
    Budget budget_;
};

Result<std::string> renderTextIn(std::string_view body, const Value& config, DeviceLister* devices, std::string_view deviceID,
                                 const tmpl::Limits& limits) {
    // Has to outlive execute(): the functions made below point to this context without owning it.
    auto ctx = std::make_shared<TemplateContext>(std::string(deviceID), config, devices);
    auto funcs = makeFuncs(ctx.get(), limits);
    auto parsed = tmpl::Template::parse("template", body, funcs);
    if (!parsed) return fail(errorf("parse template: %w", parsed.error()));
    std::string out;
    auto st = parsed->execute(out, tmpl::Val::object(ctx), limits);
    // Text written before the failure is dropped; the caller gets the error alone.
    if (!st) return fail(errorf("execute template: %w", st.error()));
    return out;
}

}  // namespace

void setRunLimits(const RunLimits& limits) {
    std::lock_guard lk(limitsMu);
    currentLimits = limits;
}

// Returns a copy made under the lock, so callers can use it without holding the mutex.
RunLimits runLimits() {
    std::lock_guard lk(limitsMu);
    return currentLimits;
}

Result<std::string> renderText(std::string_view body, const Value& config, DeviceLister* devices, std::string_view deviceID, tmpl::Limits limits) {
    RunBudget budget;
    return renderTextIn(body, config, devices, deviceID, withRunLimits(limits));
}

Result<Value> renderTemplate(const Template& t, const Value& config, DeviceLister* devices, std::string_view deviceID, tmpl::Limits limits) {
    // Created first and so destroyed last. It covers the HJSON reading as well as the rendering,
    // which is why this calls renderTextIn and not renderText, which would open a second budget.
    RunBudget budget;
    auto out = renderTextIn(t.Template, config, devices, deviceID, withRunLimits(limits));
    if (!out) return fail(out.error());
    auto v = parseHJSON(*out);
    if (!v) return fail(errorf("unmarshal HJSON: %w", v.error()));
    return v;
}

TemplateResult applyTemplate(const Template& t, Value config, DeviceLister* devices, std::string_view deviceID,
                             const ScriptRunner& runScript) {
    TemplateResult res;
    Path path = splitKeyPath(t.Key);
    if (t.Op == "set" || t.Op == "remove") {
        // Must come before the path is used: it lets devices.X.name pick the device with ID X. The
        // body is rendered after this step, so a template also sees both members as objects keyed
        // by ID.
        mapifyFoldersDevices(config);
        auto r = [&]() -> Result<Value> {
            if (t.Op == "remove") return objRemove(config, path);
            auto v = renderTemplate(t, config, devices, deviceID);
            if (!v) return fail(errorf("render template: %w", v.error()));
            return objSet(config, path, std::move(*v));
        }();
        // On failure the result carries the error and its config stays null, even if the passed
        // configuration was already changed.
        if (!r) {
            res.err = r.error();
            return res;
        }
        // Comes before sliceify, because it looks devices up by key and would do nothing on lists.
        validateConfiguration(*r);
        sliceifyFoldersDevices(*r);
        res.config = std::move(*r);
        return res;
    }
    if (t.Op == "python") {
        TemplateResult pr;
        // The script gets the configuration as passed in, without the conversion to keyed objects,
        // and its result is not converted back.
        if (runScript) pr = runScript(t, std::move(config), deviceID);
        else pr.err = errNoScriptEngine;
        // Debug lines and keep are handed on before the error check, so a failed script still
        // delivers its debug output.
        res.debug = std::move(pr.debug);
        res.keep = std::move(pr.keep);
        if (pr.err) {
            res.err = errorf("render template: %w", pr.err);
            return res;
        }
        // Adds devices only if the script returned both "folders" and "devices" as objects; lists
        // pass through unchanged.
        validateConfiguration(pr.config);
        res.config = std::move(pr.config);
        return res;
    }
    // Any other Op is an error that names it, and the configuration is not touched.
    res.err = errorf("%s: %w", t.Op, errUnknownOp);
    return res;
}

}  // namespace tavro
