// Predeclared names of template scripts and the run itself.
#include "bridge/veltra.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "common/budget.hpp"
#include "common/format.hpp"
#include "store/records_json.hpp"

namespace tavro::bridge {

namespace sl = starlark;

namespace {

// The result is never variadic, so nparams is an exact count. Bodies given here index a[0] up to
// a[nparams-1] without looking at the size, so the number must cover the highest index the body
// reads.
std::shared_ptr<HostFn> fnOf(std::string name, int nparams, std::function<Result<std::vector<Host>>(std::vector<Host>&)> call) {
    auto f = std::make_shared<HostFn>();
    f->name = std::move(name);
    f->nparams = nparams;
    f->call = std::move(call);
    return f;
}

Host str(const std::string& s) { return Host(Value(s)); }
Host i64(int64_t v) { return Host(Value(v)); }
// Doubles as a converter for one(), which is how the tag queries return a list of text. The
// strings are copied, so changes to the list do not reach the vector.
Host strings(const std::vector<std::string>& v) {
    auto l = std::make_shared<HostList>();
    for (auto& s : v) l->push_back(str(s));
    return Host::ofList(l);
}

// Builds a new list in the order of the vector, with conv deciding the form of an element. An
// empty vector gives an empty list, not None.
template <class T, class F>
Host listOf(const std::vector<T>& v, F conv) {
    auto l = std::make_shared<HostList>();
    for (auto& e : v) l->push_back(conv(e));
    return Host::ofList(l);
}

// The base of the record converters below. T only selects the JSON rules, while the type name and
// the fields come from the caller and must be kept in step with T by hand.
template <class T>
std::shared_ptr<Record> rec(std::string type, std::vector<std::pair<std::string, Host>> fields) {
    // One static per instantiation: the rules of a record type are worked out on the first
    // conversion of that type and copied into later records.
    static const std::vector<JsonFieldRule> rules = recordJSONFields<T>();
    auto r = std::make_shared<Record>();
    r->type = std::move(type);
    r->fields = std::move(fields);
    r->json = rules;
    return r;
}

// Arguments of db operations.
Result<std::string> textArg(const Host& h) {
    if (h.kind == Host::Kind::Tree && h.tree.isString()) return h.tree.asString();
    return fail(std::string("argument is not text"));
}
Result<int64_t> intArg(const Host& h) {
    if (h.kind == Host::Kind::Tree && h.tree.isInt()) return h.tree.asInt();
    if (h.kind == Host::Kind::Tree && h.tree.isDouble()) return int64_t(h.tree.asDouble());
    return fail(std::string("argument is not an integer"));
}

// Rebuilds a Device from the record's present fields, so values a script has assigned are seen. A
// field that now holds another type is passed over without an error and keeps the Device default:
// an APIPort set to text, for example, is not read. CreatedAt and UpdatedAt are not carried over.
Result<Device> deviceFrom(const Host& h) {
    if (h.kind != Host::Kind::Record || h.rec->type != "Device") return fail(std::string("argument is not a Device"));
    Device d;
    // Matching goes by field name, so the names here must stay equal to those deviceHost writes; a
    // renamed field would silently stop being read.
    for (auto& [n, f] : h.rec->fields) {
        // Scalars live in the tree member. Tags is held as a list instead, which is why its branch
        // tests the kind of the host value and skips elements that are not text.
        const Value& v = f.tree;
        if (n == "DeviceID" && v.isString()) d.DeviceID = v.asString();
        else if (n == "APIKey" && v.isString()) d.APIKey = v.asString();
        else if (n == "APIPort" && v.isInt()) d.APIPort = v.asInt();
        else if (n == "APIAddress" && v.isString()) d.APIAddress = v.asString();
        else if (n == "APIReverseHTTP" && v.isBool()) d.APIReverseHTTP = v.asBool();
        else if (n == "Label" && v.isString()) d.Label = v.asString();
        else if (n == "Tags" && f.kind == Host::Kind::List)
            for (auto& t : *f.list)
                if (t.tree.isString()) d.Tags.push_back(t.tree.asString());
    }
    return d;
}

}  // namespace

// Defined outside the unnamed namespace, like templateHost, so other source files can link to it.
// The record is a copy: a script that changes a field changes neither the Device passed in nor the
// stored row.
Host deviceHost(const Device& d) {
    auto r = rec<Device>("Device", {{"DeviceID", str(d.DeviceID)},
                            {"APIKey", str(d.APIKey)},
                            {"APIPort", i64(d.APIPort)},
                            {"APIAddress", str(d.APIAddress)},
                            {"APIReverseHTTP", Host(Value(d.APIReverseHTTP))},
                            {"Label", str(d.Label)},
                            {"Tags", strings(d.Tags)},
                            {"CreatedAt", Host::ofTime(d.CreatedAt)},
                            {"UpdatedAt", Host::ofTime(d.UpdatedAt)}});
    // The record owns its methods, so a method holding a shared pointer back to the record would
    // form a cycle and neither would be freed. The weak pointer breaks that cycle.
    std::weak_ptr<Record> self = r;
    r->methods.emplace_back("Address", fnOf("Address", 0, [self](std::vector<Host>&) -> Result<std::vector<Host>> {
        auto me = self.lock();
        // The Device is rebuilt on each call instead of captured once, so the address follows
        // changes the script made to the fields after the record was created.
        auto d = deviceFrom(Host::ofRecord(me));
        if (!d) return fail(d.error());
        return std::vector<Host>{str(d->Address())};
    }));
    // Must be added after Address, because Record keeps its methods sorted by name and nothing
    // sorts them here.
    r->methods.emplace_back("Equal", fnOf("Equal", 1, [self](std::vector<Host>& a) -> Result<std::vector<Host>> {
        auto me = deviceFrom(Host::ofRecord(self.lock()));
        // Anything but a Device record as argument is an error, not a false result.
        auto other = deviceFrom(a[0]);
        if (!me) return fail(me.error());
        if (!other) return fail(other.error());
        // Takes the tags by value, so sorting works on a copy and leaves both devices' tag order
        // alone.
        auto tags = [](std::vector<std::string> t) {
            std::sort(t.begin(), t.end());
            return t;
        };
        // Tag order does not matter but repeats do: b, a equals a, b, while a, a, b does not.
        // APIReverseHTTP and the timestamps take no part in the comparison.
        bool eq = me->DeviceID == other->DeviceID && me->APIKey == other->APIKey && me->APIPort == other->APIPort &&
                  me->APIAddress == other->APIAddress && me->Label == other->Label && tags(me->Tags) == tags(other->Tags);
        return std::vector<Host>{Host(Value(eq))};
    }));
    return Host::ofRecord(r);
}

// Template is the template's script text as stored. The record has no methods, and changes to it
// stay within the record.
Host templateHost(const Template& t) {
    return Host::ofRecord(rec<Template>("Template", {{"ID", i64(t.ID)},
                                           {"Label", str(t.Label)},
                                           {"Priority", i64(t.Priority)},
                                           {"Key", str(t.Key)},
                                           {"Op", str(t.Op)},
                                           {"Template", str(t.Template)},
                                           {"Tags", strings(t.Tags)},
                                           {"CreatedAt", Host::ofTime(t.CreatedAt)},
                                           {"UpdatedAt", Host::ofTime(t.UpdatedAt)}}));
}

namespace {

// Configuration is handed over as text, not as a tree, so a script cannot index into it directly.
Host configHost(const DeviceConfiguration& c) {
    return Host::ofRecord(rec<DeviceConfiguration>("DeviceConfiguration", {{"Device", str(c.Device)},
                                                      {"Stage", str(c.Stage)},
                                                      {"Configuration", str(c.Configuration.str())},
                                                      {"Hash", str(c.Hash)},
                                                      {"CreatedAt", Host::ofTime(c.CreatedAt)},
                                                      {"UpdatedAt", Host::ofTime(c.UpdatedAt)}}));
}
// Counters go through i64 and become signed integers, while CPUPercent and DiscoveryEnabled keep
// their own value types.
Host statusHost(const DeviceStatus& s) {
    return Host::ofRecord(rec<DeviceStatus>("DeviceStatus", {{"Device", str(s.Device)},
                                               {"Alloc", i64(s.Alloc)},
                                               {"CPUPercent", Host(Value(s.CPUPercent))},
                                               {"DiscoveryEnabled", Host(Value(s.DiscoveryEnabled))},
                                               {"DiscoveryMethods", i64(s.DiscoveryMethods)},
                                               {"GoRoutines", i64(s.GoRoutines)},
                                               {"PathSeparator", str(s.PathSeparator)},
                                               {"Sys", i64(s.Sys)},
                                               {"Tilde", str(s.Tilde)},
                                               {"Uptime", i64(s.Uptime)},
                                               {"CreatedAt", Host::ofTime(s.CreatedAt)},
                                               {"UpdatedAt", Host::ofTime(s.UpdatedAt)}}));
}
Host versionHost(const DeviceVersion& v) {
    return Host::ofRecord(rec<DeviceVersion>("DeviceVersion", {{"Device", str(v.Device)},
                                                {"Arch", str(v.Arch)},
                                                {"Codename", str(v.Codename)},
                                                {"LongVersion", str(v.LongVersion)},
                                                {"OS", str(v.OS)},
                                                {"Version", str(v.Version)},
                                                {"CreatedAt", Host::ofTime(v.CreatedAt)},
                                                {"UpdatedAt", Host::ofTime(v.UpdatedAt)}}));
}
// The names and their order here are what a script sees. A counter added to DeviceFolderSummary
// stays invisible to scripts until it is listed here as well.
Host summaryHost(const DeviceFolderSummary& s) {
    return Host::ofRecord(rec<DeviceFolderSummary>("DeviceFolderSummary",
                              {{"Device", str(s.Device)}, {"Folder", str(s.Folder)}, {"GlobalBytes", i64(s.GlobalBytes)},
                               {"GlobalDeleted", i64(s.GlobalDeleted)}, {"GlobalDirectories", i64(s.GlobalDirectories)},
                               {"GlobalFiles", i64(s.GlobalFiles)}, {"GlobalSymlinks", i64(s.GlobalSymlinks)},
                               {"LocalBytes", i64(s.LocalBytes)}, {"LocalDeleted", i64(s.LocalDeleted)},
                               {"LocalDirectories", i64(s.LocalDirectories)}, {"LocalFiles", i64(s.LocalFiles)},
                               {"LocalSymlinks", i64(s.LocalSymlinks)}, {"InSyncBytes", i64(s.InSyncBytes)},
                               {"InSyncFiles", i64(s.InSyncFiles)}, {"NeedBytes", i64(s.NeedBytes)},
                               {"NeedDeletes", i64(s.NeedDeletes)}, {"NeedDirectories", i64(s.NeedDirectories)},
                               {"NeedFiles", i64(s.NeedFiles)}, {"NeedSymlinks", i64(s.NeedSymlinks)},
                               {"IgnorePatterns", Host(Value(s.IgnorePatterns))}, {"Sequence", i64(s.Sequence)},
                               {"Version", i64(s.Version)}, {"CreatedAt", Host::ofTime(s.CreatedAt)},
                               {"UpdatedAt", Host::ofTime(s.UpdatedAt)}}));
}
// Used for the per-folder query only; the query over all folders of a device builds plain objects
// instead.
Host folderErrorHost(const FolderError& e) {
    return Host::ofRecord(rec<FolderError>("FolderError", {{"Error", str(e.Error)}, {"Path", str(e.Path)}}));
}
Host deviceErrorHost(const DeviceError& e) {
    return Host::ofRecord(rec<DeviceError>("DeviceError", {{"DeviceID", str(e.DeviceID)},
                                              {"Error", str(e.Error)},
                                              {"CreatedAt", Host::ofTime(e.CreatedAt)},
                                              {"UpdatedAt", Host::ofTime(e.UpdatedAt)}}));
}
Host folderLabelHost(const FolderLabel& f) {
    return Host::ofRecord(rec<FolderLabel>("FolderLabel", {{"Folder", str(f.Folder)}, {"Label", str(f.Label)}}));
}

// Adapts a query result to the host call form. A failure passes through with its error; a success
// becomes exactly one result, so the script gets the value itself and not a tuple.
template <class T, class F>
Result<std::vector<Host>> one(Result<T> r, F conv) {
    if (!r) return fail(r.error());
    return std::vector<Host>{conv(*r)};
}

// The read-only database view: every safeDB operation, and the names of the
// write operations, which fail.
Host dbHost(SafeDB* db) {
    auto r = std::make_shared<Record>();
    r->type = "veltra.safeDB";
    // Methods are appended in the order of the calls below; the sort at the end puts them in the
    // order Record requires, so new operations may be added anywhere before it.
    auto add = [&](const char* name, int n, std::function<Result<std::vector<Host>>(std::vector<Host>&)> f) {
        r->methods.emplace_back(name, fnOf(name, n, std::move(f)));
    };
    using A = std::vector<Host>&;
    using R = Result<std::vector<Host>>;
// A macro because the return has to leave the method body that uses it. It declares s0 or s1 and
// reads a[i], so the parameter count given to add must be greater than i. With two uses, the error
// of the first argument is the one reported.
#define TEXT(i)                          \
    auto s##i = textArg(a[i]);           \
    if (!s##i) return fail(s##i.error());
    add("CountDeviceFolderErrors", 0, [db](A) -> R {
        return one(db->CountDeviceFolderErrors(), [](const std::map<std::string, std::map<std::string, int64_t>>& m) {
            // Both levels become objects: three errors in folder f of device d read as the object
            // d holding f with the value 3.
            Value::Object o;
            for (auto& [k, inner] : m) {
                Value::Object io;
                for (auto& [k2, n] : inner) io[k2] = Value(n);
                o[k] = Value(std::move(io));
            }
            return Host(Value(std::move(o)));
        });
    });
    add("GetDevice", 1, [db](A a) -> R { TEXT(0) return one(db->GetDevice(*s0), deviceHost); });
    add("GetDeviceConfig", 2, [db](A a) -> R { TEXT(0) TEXT(1) return one(db->GetDeviceConfig(*s0, *s1), configHost); });
    add("GetDeviceFolderSummary", 2, [db](A a) -> R { TEXT(0) TEXT(1) return one(db->GetDeviceFolderSummary(*s0, *s1), summaryHost); });
    add("GetDeviceStatus", 1, [db](A a) -> R { TEXT(0) return one(db->GetDeviceStatus(*s0), statusHost); });
    add("GetDeviceVersion", 1, [db](A a) -> R { TEXT(0) return one(db->GetDeviceVersion(*s0), versionHost); });
    add("GetTemplate", 1, [db](A a) -> R {
        // The id is checked before the database is asked, so a bad argument gives the argument
        // error and not a lookup error.
        auto id = intArg(a[0]);
        if (!id) return fail(id.error());
        return one(db->GetTemplate(*id), templateHost);
    });
    add("ListAllDeviceFolderErrors", 1, [db](A a) -> R {
        TEXT(0)
        return one(db->ListAllDeviceFolderErrors(*s0), [](const std::map<std::string, std::vector<FolderError>>& m) {
            // The result is a configuration tree, and a tree cannot hold records. The errors are
            // therefore objects with the keys Error and Path, unlike the FolderError records of
            // ListDeviceFolderErrors.
            Value::Object o;
            for (auto& [k, v] : m) {
                Value::Array arr;
                for (auto& e : v) arr.push_back(Value(Value::Object{{"Error", Value(e.Error)}, {"Path", Value(e.Path)}}));
                o[k] = Value(std::move(arr));
            }
            return Host(Value(std::move(o)));
        });
    });
    add("ListDeviceErrors", 0, [db](A) -> R {
        return one(db->ListDeviceErrors(), [](const std::vector<DeviceError>& v) { return listOf(v, deviceErrorHost); });
    });
    add("ListDeviceFolderErrors", 2, [db](A a) -> R {
        TEXT(0) TEXT(1)
        return one(db->ListDeviceFolderErrors(*s0, *s1), [](const std::vector<FolderError>& v) { return listOf(v, folderErrorHost); });
    });
    add("ListDeviceFolderSummaries", 1, [db](A a) -> R {
        TEXT(0)
        return one(db->ListDeviceFolderSummaries(*s0), [](const std::vector<DeviceFolderSummary>& v) { return listOf(v, summaryHost); });
    });
    // ListDeviceTags already yields plain text, so strings serves directly as the converter.
    add("ListDeviceTags", 1, [db](A a) -> R { TEXT(0) return one(db->ListDeviceTags(*s0), strings); });
    add("ListDevices", 0, [db](A) -> R {
        return one(db->ListDevices(), [](const std::vector<Device>& v) { return listOf(v, deviceHost); });
    });
    add("ListDevicesWithTag", 1, [db](A a) -> R {
        TEXT(0)
        return one(db->ListDevicesWithTag(*s0), [](const std::vector<Device>& v) { return listOf(v, deviceHost); });
    });
    add("ListFolders", 0, [db](A) -> R {
        return one(db->ListFolders(), [](const std::vector<FolderLabel>& v) { return listOf(v, folderLabelHost); });
    });
    add("ListTags", 0, [db](A) -> R { return one(db->ListTags(), strings); });
    add("ListTemplateTags", 1, [db](A a) -> R {
        auto id = intArg(a[0]);
        if (!id) return fail(id.error());
        return one(db->ListTemplateTags(*id), strings);
    });
    add("ListTemplates", 0, [db](A) -> R {
        return one(db->ListTemplates(), [](const std::vector<Template>& v) { return listOf(v, templateHost); });
    });
    add("ListTemplatesWithTag", 1, [db](A a) -> R {
        TEXT(0)
        return one(db->ListTemplatesWithTag(*s0), [](const std::vector<Template>& v) { return listOf(v, templateHost); });
    });
    add("NumDevices", 0, [db](A) -> R { return one(db->NumDevices(), i64); });
#undef TEXT
    // The write half resolves but is not there.
    for (const char* name : {"AuthIsExternal", "Authenticate", "CheckResetToken", "DeleteDevice", "DeleteDeviceTag",
                              "DeleteTag", "DeleteTemplate", "DeleteTemplateTag", "DeleteUser", "GetDeviceError",
                              "GetUser", "GetUserByEmail", "ListUsers", "NewResetToken", "SetDevice", "SetDeviceConfig",
                              "SetDeviceError", "SetDeviceFolderErrors", "SetDeviceFolderSummary", "SetDeviceStatus",
                              "SetDeviceTag", "SetDeviceVersion", "SetFolderLabel", "SetTemplate", "SetTemplateTag",
                              "SetUser", "Stop"}) {
        auto f = std::make_shared<HostFn>();
        f->name = name;
        // Variadic with nparams 1 means at least zero arguments, so a call with any number of them
        // reaches the read-only error instead of one about the argument count.
        f->variadic = true;
        f->nparams = 1;
        // The string is captured by value, so the message can be put together when the call
        // happens, long after the loop has moved on.
        std::string n = name;
        f->call = [n](A) -> R { return fail("db." + n + ": the script's database view is read-only"); };
        r->methods.emplace_back(name, f);
    }
    // Needed because the write names were appended after the read names, while Record::methods
    // must be sorted by name.
    std::sort(r->methods.begin(), r->methods.end(), [](auto& x, auto& y) { return x.first < y.first; });
    return Host::ofRecord(r);
}

}  // namespace

// The limits of a run when the caller has no others. applyVeltra and Eval also build their budget
// from maxBytes and maxCPU, so these two cover the conversions around the script as well; maxSteps
// goes to the interpreter only.
starlark::Options defaultRunOptions() {
    starlark::Options o;
    o.maxSteps = 100'000'000;
    // 256 shifted left by 20 is 268,435,456 bytes, or 256 MiB.
    o.maxBytes = int64_t(256) << 20;
    o.maxCPU = std::chrono::seconds(10);
    // print() output is dropped unless the caller gives it a place: the
    // server's runner logs it, escaped and bounded (configpoll/scriptoutput).
    return o;
}

// Turns a device ID into a number that depends on nothing but its bytes, so a device gets the same
// number in each run and after a restart. This is the 64-bit FNV-1 hash, read as a signed number
// and made positive where that is possible.
int64_t pickValue(const std::string& deviceID) {
    uint64_t h = 0xcbf29ce484222325ULL;
    // The bytes must be unsigned: where char is signed, a byte of 0x80 or more would be
    // sign-extended and flip the upper bits of the hash as well.
    for (unsigned char c : deviceID) {
        // Multiplying comes before the xor. Swapping the two gives other hashes, and devices would
        // then pick other elements than before.
        h *= 0x100000001b3ULL;
        h ^= c;
    }
    int64_t s = int64_t(h);
    // |INT64_MIN| does not fit: it stays negative, as two's complement negation gives.
    int64_t a = s < 0 ? int64_t(0 - uint64_t(s)) : s;
    // Zero is never returned; 42 stands in for it.
    return a == 0 ? 42 : a;
}

// Runs a script and gives back its globals as host values. The three ways to fail, converting the
// inputs, running the script and converting the globals, all end in a failed Result.
Result<std::vector<std::pair<std::string, Host>>> Eval(const std::string& script,
                                                       const std::vector<std::pair<std::string, Host>>& predeclared,
                                                       const starlark::Options& opts) {
    // Conversions of the predeclared values and of the globals happen on the
    // run's thread, within its budget.
    std::optional<Budget> own;
    // A thread that already has a budget keeps using it, as when applyVeltra calls, so memory and
    // time are counted once for the whole run. Otherwise the optional holds a new budget until
    // this function returns, which covers the conversion of the globals too.
    if (!Budget::current()) own.emplace(BudgetLimits{opts.maxBytes, opts.maxCPU});
    auto pre = MakeStringDict(predeclared);
    if (!pre) return fail(pre.error());
    auto out = starlark::exec("eval.sky", script, *pre, opts);
    if (!out.ok) return fail(out.error);
    // Converting the globals walks script values after exec has returned, so an EvalError raised
    // there is no longer caught by the interpreter and has to be turned into a result here.
    try {
        return FromStringDict(out.globals);
    } catch (const starlark::EvalError& e) {
        return fail(e.msg);
    }
}

// Runs a template script against cfg and reports the changed configuration, or the error, together
// with the debug lines. The order of the locals matters: they are destroyed in reverse, so the
// heap goes first, then the memory is given back, then the budget ends, and last the link
// recording stops.
VeltraResult applyVeltra(const std::string& script, Value cfg, SafeDB* db, const std::string& deviceID,
                         const starlark::Options& opts0, size_t maxOutput) {
    VeltraResult res;
    // Set before anything can fail, so the failed result carries the links too.
    res.links = std::make_shared<Links>();
    LinksScope linking(res.links.get());
    Budget budget(BudgetLimits{opts0.maxBytes, opts0.maxCPU});
    // Declared after the budget because it refers to it, and before the heap so that it runs once
    // the heap has freed the run's cycles. As a destructor it also runs when an exception leaves
    // the function.
    struct GiveBack {
        Budget& b;
        ~GiveBack() { releaseRunMemory(b.peak()); }
    } giveBack{budget};
    // Cycles among the run's own values (a list appended to itself, a
    // function among the globals of its module) are freed at its end.
    starlark::Heap heap;
    // Debug lines and print() share the output bound.
    auto output = std::make_shared<size_t>(0);
    // The counter is shared through a pointer because copies of this function live inside both
    // print and debug, and they must add to the same total.
    auto spend = [output, maxOutput](const char* what, size_t n) {
        *output += n;
        // Reaching the limit exactly is allowed. With a limit of 100, outputs of 60 and 40 pass
        // and one more byte fails. The total is raised before the test and not lowered again, so
        // later output fails as well.
        if (*output > maxOutput) starlark::throwError(std::string(what) + ": output exceeds the limit of " + byteSize(int64_t(maxOutput)));
    };
    starlark::Options opts = opts0;
    if (opts0.print)
        opts.print = [spend, print = opts0.print](const std::string& s) {
            // The extra byte makes an empty print count too: a text of 5 bytes costs 6. It is
            // charged before the caller's print runs, so the text that crosses the limit is not
            // passed on.
            spend("print", s.size() + 1);
            print(s);
        };
    auto lines = std::make_shared<std::vector<std::string>>();
    // Worked out once for the run, so lists of equal length are picked at the same index and stay
    // matched with each other.
    int64_t pick = pickValue(deviceID);
    std::vector<std::pair<std::string, Host>> pre;
    pre.emplace_back("cfg", Host(cfg));
    pre.emplace_back("myID", Host::ofStar(sl::mkstr(deviceID)));
    // Without a database the name db is not predeclared at all, rather than being set to None.
    if (db) pre.emplace_back("db", dbHost(db));
    pre.emplace_back("debug", Host::ofFn(fnOf("debug", 1, [lines, spend](std::vector<Host>& a) -> Result<std::vector<Host>> {
        std::string line = hostText(a[0]);
        // Charged before the line is stored, so the line that crosses the limit is not among the
        // debug lines.
        spend("debug", line.size());
        lines->push_back(std::move(line));
        return std::vector<Host>{};
    })));
    // Chooses one element by device: the same device gets the same one as long as the list keeps
    // its length and order. An argument that is neither a host list nor a configuration array
    // gives a default Starlark value, not an error.
    pre.emplace_back("pick_one", Host::ofFn(fnOf("pick_one", 1, [pick](std::vector<Host>& a) -> Result<std::vector<Host>> {
        const Host& x = a[0];
        size_t n;
        if (x.kind == Host::Kind::List) n = x.list->size();
        else if (x.kind == Host::Kind::Tree && x.tree.isArray()) n = x.tree.asArray().size();
        else return std::vector<Host>{Host::ofStar(sl::Value())};
        // The remainder below is undefined for a length of zero, so an empty list has to fail
        // first.
        if (n == 0) return fail(std::string("runtime error: integer divide by zero"));
        // With a pick of 17, a list of 5 gives index 2 and a list of 4 gives index 1.
        size_t i = size_t(pick % int64_t(n));
        if (x.kind == Host::Kind::List) return std::vector<Host>{(*x.list)[i]};
        return std::vector<Host>{Host(x.tree.asArray()[i])};
    })));
    // Turns a Starlark dict into a configuration object, whose keys are text. Only a dict that
    // arrived unconverted is accepted, so the kind is tested before the tag.
    pre.emplace_back("string_dict", Host::ofFn(fnOf("string_dict", 1, [](std::vector<Host>& a) -> Result<std::vector<Host>> {
        const Host& x = a[0];
        if (x.kind != Host::Kind::Star || x.star.tag() != sl::Tag::Dict)
            return fail("string_dict: got " + (x.kind == Host::Kind::Star ? sl::typeName(x.star) : clipText(hostText(x), kMaxInputInError)) + ", want dict");
        Value::Object obj;
        // The callback returns nothing to the walk, so it cannot end it early. The first error is
        // kept here and makes the remaining entries return at once.
        Error err;
        x.star.as<sl::DictObj>()->t.each([&](const sl::HashTable::Entry& e) {
            if (err) return;
            auto k = FromValue(e.k);
            auto v = FromValue(e.v);
            if (!k) err = k.error();
            else if (!v) err = v.error();
            if (err) return;
            // An object holds configuration values only, so the value needs this second
            // conversion; one without such a form fails the whole call.
            auto t = toTree(*v);
            if (!t) {
                err = t.error();
                return;
            }
            // Keys are stored by their text form, so two different keys with the same text share
            // one entry and the one visited later wins.
            obj[hostText(*k)] = std::move(*t);
        });
        // After an error the partly filled object is dropped, and the script gets no result from
        // it.
        if (err) return fail(err);
        return std::vector<Host>{Host(Value(std::move(obj)))};
    })));
    auto out = Eval(script, pre, opts);
    // Copied before the outcome is looked at, so the lines written ahead of a failure are still
    // reported.
    res.debug = *lines;
    // This also covers a script that ran to its end but left a global that could not be converted.
    // The cfg of the result is then not set.
    if (!out) {
        res.err = out.error();
        return res;
    }
    // The globals in out are not used. Changes count when the script makes them inside cfg itself;
    // binding the name cfg to a new value in the script does not alter the result.
    res.cfg = cfg;
    return res;
}

}  // namespace tavro::bridge
