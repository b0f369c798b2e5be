#include "monitor/devicejson.hpp"

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>

#include "common/format.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"

namespace tavro::monitor {

namespace {

std::string numberText(const Value& v) {
    if (v.isInt()) return std::to_string(v.asInt());
    return strprintf("%v", v.asDouble());
}

struct Ctx {
    std::string type;  // Go struct name for messages
};

using Setter = std::function<Status(const Value&, const std::string& where)>;
struct Field {
    const char* key;
    Setter set;
};

Error typeError(const Value& v, const std::string& where, const char* goType) {
    std::string what(jsonKind(v));
    if (v.isNumber()) what = "number " + numberText(v);
    return errorf("json: cannot unmarshal %s into Go struct field %s of type %s", what, where, goType);
}

Setter str(std::string& dst) {
    return [&dst](const Value& v, const std::string& w) -> Status {
        if (!v.isString()) return fail(typeError(v, w, "string"));
        dst = v.asString();
        return {};
    };
}
Setter boolean(bool& dst) {
    return [&dst](const Value& v, const std::string& w) -> Status {
        if (!v.isBool()) return fail(typeError(v, w, "bool"));
        dst = v.asBool();
        return {};
    };
}
template <class I>
Setter integer(I& dst, const char* goType) {
    return [&dst, goType](const Value& v, const std::string& w) -> Status {
        if (!v.isInt()) return fail(typeError(v, w, goType));
        int64_t x = v.asInt();
        if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max()) return fail(typeError(v, w, goType));
        dst = static_cast<I>(x);
        return {};
    };
}
Setter f64(double& dst) {
    return [&dst](const Value& v, const std::string& w) -> Status {
        if (!v.isNumber()) return fail(typeError(v, w, "float64"));
        dst = v.toDouble();
        return {};
    };
}
Setter instant(Time& dst) {
    return [&dst](const Value& v, const std::string& w) -> Status {
        if (!v.isString()) return fail(typeError(v, w, "time.Time"));
        auto t = parseRFC3339(v.asString());
        if (!t) return fail(t.error());
        dst = *t;
        return {};
    };
}

Status decodeFields(const Value& v, const std::string& type, std::vector<Field> fields) {
    if (v.isNull()) return {};
    if (!v.isObject()) return fail(errorf("json: cannot unmarshal %s into Go value of type main.%s", jsonKind(v), type));
    for (const auto& [k, val] : v.asObject()) {
        const Field* hit = nullptr;
        for (const auto& f : fields) {
            if (k == f.key) {
                hit = &f;
                break;
            }
        }
        if (!hit) {
            for (const auto& f : fields) {
                if (utf8::equalFold(k, f.key)) {
                    hit = &f;
                    break;
                }
            }
        }
        if (!hit || val.isNull()) continue;
        auto st = hit->set(val, type + "." + hit->key);
        if (!st) return st;
    }
    return {};
}

Result<Value> parse(std::string_view json) {
    JsonReadOptions o;
    o.intNumbers = true;
    return parseJSON(json, o);
}

Status connectionFields(const Value& v, DeviceConnection& c) {
    return decodeFields(v, "DeviceConnection",
                        {{"address", str(c.Address)},
                         {"at", instant(c.At)},
                         {"clientVersion", str(c.ClientVersion)},
                         {"connected", boolean(c.Connected)},
                         {"inBytesTotal", integer(c.InBytesTotal, "int64")},
                         {"outBytesTotal", integer(c.OutBytesTotal, "int64")},
                         {"paused", boolean(c.Paused)},
                         {"type", str(c.Type)}});
}

Status summaryFields(const Value& v, DeviceFolderSummary& s) {
    return decodeFields(v, "DeviceFolderSummary",
                        {{"device", str(s.Device)},
                         {"folder", str(s.Folder)},
                         {"globalBytes", integer(s.GlobalBytes, "int64")},
                         {"globalDeleted", integer(s.GlobalDeleted, "int")},
                         {"globalDirectories", integer(s.GlobalDirectories, "int")},
                         {"globalFiles", integer(s.GlobalFiles, "int")},
                         {"globalSymlinks", integer(s.GlobalSymlinks, "int")},
                         {"localBytes", integer(s.LocalBytes, "int64")},
                         {"localDeleted", integer(s.LocalDeleted, "int")},
                         {"localDirectories", integer(s.LocalDirectories, "int")},
                         {"localFiles", integer(s.LocalFiles, "int")},
                         {"localSymlinks", integer(s.LocalSymlinks, "int")},
                         {"inSyncBytes", integer(s.InSyncBytes, "int64")},
                         {"inSyncFiles", integer(s.InSyncFiles, "int")},
                         {"needBytes", integer(s.NeedBytes, "int64")},
                         {"needDeletes", integer(s.NeedDeletes, "int")},
                         {"needDirectories", integer(s.NeedDirectories, "int")},
                         {"needFiles", integer(s.NeedFiles, "int")},
                         {"needSymlinks", integer(s.NeedSymlinks, "int")},
                         {"ignorePatterns", boolean(s.IgnorePatterns)},
                         {"sequence", integer(s.Sequence, "int")},
                         {"version", integer(s.Version, "int")},
                         {"createdAt", instant(s.CreatedAt)},
                         {"updatedAt", instant(s.UpdatedAt)}});
}

}  // namespace

Status decodeDeviceStatus(std::string_view json, DeviceStatus& s) {
    auto v = parse(json);
    if (!v) return fail(v.error());
    return decodeFields(*v, "DeviceStatus",
                        {{"myID", str(s.Device)},
                         {"alloc", integer(s.Alloc, "int64")},
                         {"cpuPercent", f64(s.CPUPercent)},
                         {"discoveryEnabled", boolean(s.DiscoveryEnabled)},
                         {"discoveryMethods", integer(s.DiscoveryMethods, "int32")},
                         {"goRoutines", integer(s.GoRoutines, "int32")},
                         {"pathSeparator", str(s.PathSeparator)},
                         {"sys", integer(s.Sys, "int64")},
                         {"tilde", str(s.Tilde)},
                         {"uptime", integer(s.Uptime, "int32")},
                         {"createdAt", instant(s.CreatedAt)},
                         {"updatedAt", instant(s.UpdatedAt)}});
}

Status decodeDeviceVersion(std::string_view json, DeviceVersion& d) {
    auto v = parse(json);
    if (!v) return fail(v.error());
    return decodeFields(*v, "DeviceVersion",
                        {{"device", str(d.Device)},
                         {"arch", str(d.Arch)},
                         {"codename", str(d.Codename)},
                         {"longVersion", str(d.LongVersion)},
                         {"os", str(d.OS)},
                         {"version", str(d.Version)},
                         {"createdAt", instant(d.CreatedAt)},
                         {"updatedAt", instant(d.UpdatedAt)}});
}

Status decodeDeviceConnections(std::string_view json, DeviceConnections& c) {
    auto v = parse(json);
    if (!v) return fail(v.error());
    return decodeFields(*v, "DeviceConnections",
                        {{"total", [&c](const Value& x, const std::string&) { return connectionFields(x, c.Total); }},
                         {"connections", [&c](const Value& x, const std::string& w) -> Status {
                              if (!x.isObject()) return fail(typeError(x, w, "map[string]main.DeviceConnection"));
                              if (!c.Connections) c.Connections.emplace();
                              for (const auto& [peer, entry] : x.asObject()) {
                                  DeviceConnection dc;
                                  auto st = connectionFields(entry, dc);
                                  if (!st) return st;
                                  (*c.Connections)[peer] = dc;
                              }
                              return {};
                          }}});
}

Status decodeEvents(std::string_view json, std::vector<Event>& out) {
    auto v = parse(json);
    if (!v) return fail(v.error());
    if (v->isNull()) return {};
    if (!v->isArray()) return fail(errorf("json: cannot unmarshal %s into Go value of type []main.event", jsonKind(*v)));
    for (const auto& item : v->asArray()) {
        Event e;
        auto st = decodeFields(item, "event",
                               {{"device", str(e.Device)},
                                {"id", integer(e.ID, "int64")},
                                {"type", str(e.Type)},
                                {"time", instant(e.Time)},
                                {"data", [&e](const Value& x, const std::string&) -> Status {
                                     auto t = toJSON(x);
                                     if (!t) return fail(t.error());
                                     e.Data = *t;
                                     return {};
                                 }}});
        if (!st) return st;
        out.push_back(std::move(e));
    }
    return {};
}

Status decodeFolderSummaryEvent(std::string_view json, std::string& folder, DeviceFolderSummary& summary) {
    auto v = parse(json);
    if (!v) return fail(v.error());
    return decodeFields(*v, "folderSummaryEvent",
                        {{"folder", str(folder)},
                         {"summary", [&summary](const Value& x, const std::string&) { return summaryFields(x, summary); }}});
}

Status decodeDeviceFolderErrors(std::string_view json, DeviceFolderErrors& e) {
    auto v = parse(json);
    if (!v) return fail(v.error());
    return decodeFields(*v, "DeviceFolderErrors",
                        {{"device", str(e.Device)},
                         {"folder", str(e.Folder)},
                         {"errors", [&e](const Value& x, const std::string& w) -> Status {
                              if (!x.isArray()) return fail(typeError(x, w, "[]main.FolderError"));
                              e.Errors.emplace();
                              for (const auto& item : x.asArray()) {
                                  FolderError fe;
                                  auto st = decodeFields(item, "FolderError", {{"error", str(fe.Error)}, {"path", str(fe.Path)}});
                                  if (!st) return st;
                                  e.Errors->push_back(fe);
                              }
                              return {};
                          }}});
}

Status decodeDiscoveryAnswer(std::string_view json, std::vector<std::string>& addresses) {
    auto v = parse(json);
    if (!v) return fail(v.error());
    return decodeFields(*v, "discoveryAnswer",
                        {{"addresses", [&addresses](const Value& x, const std::string& w) -> Status {
                              if (!x.isArray()) return fail(typeError(x, w, "[]string"));
                              for (const auto& a : x.asArray()) {
                                  if (!a.isString()) return fail(typeError(a, w, "string"));
                                  addresses.push_back(a.asString());
                              }
                              return {};
                          }}});
}

Status decodeGeneric(std::string_view json, Value& out) {
    auto v = parseJSON(json);
    if (!v) return fail(v.error());
    out = *v;
    return {};
}

}  // namespace tavro::monitor
