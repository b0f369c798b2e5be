// Template engine benchmark: our parse-and-run time per template beside the
// reference's (`oracle tmpl` with "repeat"), when the oracle is installed,
// and the cost of a whole applyTemplate ("set" into a configuration).
//
//   bench_templating [ORACLE] [ITERATIONS]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "common/format.hpp"
#include "common/json.hpp"
#include "templating/device_list.hpp"
#include "templating/engine.hpp"

using namespace tavro;

namespace {

// Each folder is shared with every third device (d = 0, 3, 6 and so on), so the call
// makeConfig(50, 100) gives 50 folders of 34 device entries each, and the nested-range case prints
// 1700 IDs.
Value makeConfig(int folders, int devices) {
    Value::Array fl, dl;
    for (int d = 0; d < devices; ++d)
        dl.push_back(Value(Value::Object{{"deviceID", Value(strprintf("DEV%04d", d))}, {"name", Value(strprintf("device %d", d))},
                                         {"addresses", Value(Value::Array{Value("dynamic")})}, {"compression", Value("metadata")}}));
    for (int f = 0; f < folders; ++f) {
        // Declared inside the loop because the finished list is moved into its folder below; each
        // folder has to start from an empty one.
        Value::Array fd;
        for (int d = 0; d < devices; d += 3) fd.push_back(Value(Value::Object{{"deviceID", Value(strprintf("DEV%04d", d))}}));
        // rescanIntervalS is stored as a double, which the %5.1f verb of the folders-loop case
        // formats as 3600.0.
        fl.push_back(Value(Value::Object{{"id", Value(strprintf("folder%03d", f))}, {"label", Value(strprintf("Folder %d", f))},
                                         {"path", Value(strprintf("/data/f%d", f))}, {"type", Value("sendreceive")},
                                         {"rescanIntervalS", Value(3600.0)}, {"devices", Value(std::move(fd))}}));
    }
    return Value(Value::Object{{"version", Value(37.0)},
                               {"gui", Value(Value::Object{{"address", Value("127.0.0.1:8384")}, {"enabled", Value(true)}, {"theme", Value("default")}})},
                               {"options", Value(Value::Object{{"listenAddresses", Value(Value::Array{Value("default")})}, {"maxSendKbps", Value(0.0)}})},
                               {"folders", Value(std::move(fl))},
                               {"devices", Value(std::move(dl))}});
}

// The IDs follow the same DEV%04d pattern as makeConfig, so with equal counts each device here has
// its entry in the configuration, and the "DEV0001" passed to the renders names a device of both.
std::vector<Device> makeDevices(int n) {
    std::vector<Device> out;
    for (int i = 0; i < n; ++i) {
        Device d;
        d.DeviceID = strprintf("DEV%04d", i);
        d.APIKey = "key";
        d.APIPort = 8384;
        d.APIAddress = strprintf("10.0.%d.%d", i / 250, i % 250);
        d.Label = strprintf("device %d", i);
        // Every device carries two tags. With 100 devices, "odd" and "even" select 50 each, and
        // that fixes how many rounds the DevicesWithTag loops make.
        d.Tags = {i % 2 ? "odd" : "even", "all"};
        // Fixed times, not the clock, keep the input the same from run to run.
        d.CreatedAt = Time::fromUnix(1700000000);
        d.UpdatedAt = Time::fromUnix(1700000000);
        out.push_back(d);
    }
    return out;
}

// The reference gets its devices through this text while our engine reads the DeviceList. The
// fields are listed by hand, so one newly set in makeDevices must be added here too, or the two
// sides render different data.
std::string devicesJSON(const std::vector<Device>& devs) {
    JsonWriter w;
    w.beginArray();
    for (auto& d : devs) {
        w.beginObject();
        w.key("DeviceID"); w.string(d.DeviceID);
        w.key("APIKey"); w.string(d.APIKey);
        w.key("APIPort"); w.integer(d.APIPort);
        w.key("APIAddress"); w.string(d.APIAddress);
        w.key("APIReverseHTTP"); w.boolean(d.APIReverseHTTP);
        w.key("Label"); w.string(d.Label);
        w.key("Tags");
        w.beginArray();
        for (auto& t : d.Tags) w.string(t);
        w.endArray();
        w.key("CreatedAt"); w.string(formatRFC3339(d.CreatedAt));
        w.key("UpdatedAt"); w.string(formatRFC3339(d.UpdatedAt));
        w.endObject();
    }
    w.endArray();
    return w.take();
}

// nsPerOp of the reference, or a negative number when it cannot be run.
double oracleNs(const std::string& oracle, const std::string& body, const Value& config, const std::vector<Device>& devs, int repeat) {
    // The request holds the same body, ID, configuration and devices that main gives renderText.
    // The repeat count makes the reference loop by itself, so starting its process is not part of
    // our measurement.
    JsonWriter w;
    w.beginObject();
    w.key("template"); w.string(body);
    w.key("myID"); w.string("DEV0001");
    w.key("current"); w.value(config);
    // devicesJSON has already encoded the list, so it goes in raw; written with string() it would
    // arrive as one quoted text instead of an array.
    w.key("devices"); w.raw(devicesJSON(devs));
    w.key("repeat"); w.integer(repeat);
    w.endObject();
    // The process ID in the name keeps two benchmarks running at once from overwriting each
    // other's request.
    auto path = std::filesystem::temp_directory_path() / strprintf("bench_tmpl_%d.json", static_cast<int>(getpid()));
    {
        // The inner scope destroys the stream, which flushes and closes it, before the command
        // below opens the file. Without it the reference could read a truncated request.
        std::ofstream f(path);
        f << w.str();
    }
    std::string cmd = oracle + " tmpl < " + path.string();
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    if (p) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    // The file can go only now: pclose has waited for the command that reads it.
    std::filesystem::remove(path);
    auto ans = parseJSON(out);
    // An answer that does not parse and one without a numeric nsPerOp both end as -1, which main
    // prints as a dash.
    if (!ans) return -1;
    const Value* ns = ans->find("nsPerOp");
    return ns && ns->isNumber() ? ns->toDouble() : -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string oracle = argc > 1 ? argv[1] : "/usr/local/bin/oracle";
    int iters = argc > 2 ? std::atoi(argv[2]) : 2000;
    // This looks for a file at the given path and does not search PATH, so a bare command name
    // counts only if such a file is in the working directory.
    bool haveOracle = std::filesystem::exists(oracle);

    Value config = makeConfig(50, 100);
    auto devs = makeDevices(100);
    DeviceList db(devs);

    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"constant", "\":18384\""},
        {"field", "\"{{ .Current.gui.address }}\""},
        {"json-gui", "{{ json .Current.gui }}"},
        {"devices-by-tag", "[{{ range $i, $d := DevicesWithTag \"odd\" }}{{ if $i }},{{ end }}{deviceID: \"{{ $d.DeviceID }}\", address: \"{{ $d.APIAddress }}\"}{{ end }}]"},
        {"folders-loop", "{{ range .Current.folders }}{{ .id }}: {{ len .devices }} {{ printf \"%-10s %5.1f\" .label .rescanIntervalS }}\n{{ end }}"},
        {"printf-heavy", "{{ range $i, $d := AllDevices }}{{ printf \"%03d %q %x %v\\n\" $i $d.Label $d.DeviceID $d.Tags }}{{ end }}"},
        {"nested-range", "{{ range .Current.folders }}{{ range .devices }}{{ .deviceID }} {{ end }}{{ end }}"},
    };

    std::printf("%-16s %12s %12s %8s\n", "template", "ours ns/op", "oracle ns/op", "ratio");
    for (auto& c : cases) {
        // Warm up and check it renders.
        auto first = renderText(c.body, config, &db, "DEV0001");
        // A failing template is reported and skipped here because the timed loop below
        // dereferences each result without testing it.
        if (!first) {
            std::printf("%-16s error: %s\n", c.name, first.error().message().c_str());
            continue;
        }
        auto start = std::chrono::steady_clock::now();
        size_t bytes = 0;
        for (int i = 0; i < iters; ++i) bytes += renderText(c.body, config, &db, "DEV0001")->size();
        // Total nanoseconds over the number of renders: 2000 renders in 50 ms come to 25000 ns/op.
        double ours = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / iters;
        double ref = haveOracle ? oracleNs(oracle, c.body, config, devs, iters) : -1;
        // The ratio is our time over the reference's, so below 1 we are faster: 5000 against 20000
        // prints 0.25. Requiring ref > 0 also keeps a reported zero out of the division.
        if (ref > 0) std::printf("%-16s %12.0f %12.0f %8.2f\n", c.name, ours, ref, ours / ref);
        else std::printf("%-16s %12.0f %12s %8s\n", c.name, ours, "-", "-");
        (void)bytes;
    }

    // A whole "set" pass: keyed form, render, HJSON, store, validate, list form.
    Template t;
    t.Op = "set";
    // folder007 must be an ID that makeConfig produced; with 50 folders they run from folder000 to
    // folder049.
    t.Key = "folders.folder007.devices";
    // The elements are separated by line breaks, which HJSON accepts in place of the commas that
    // the devices-by-tag case writes.
    t.Template = "[{{ range DevicesWithTag \"even\" }}{deviceID: \"{{ .DeviceID }}\"}\n{{ end }}]";
    auto start = std::chrono::steady_clock::now();
    // A pass costs more than a single render, so a quarter of the iterations is run: 2000 gives
    // 501. The + 1 keeps n at 1 when iters is below 4.
    int n = iters / 4 + 1;
    for (int i = 0; i < n; ++i) {
        // Each pass gets its own copy, so all of them start from the configuration as built and
        // not from the result of the pass before.
        auto r = applyTemplate(t, config.clone(), &db, "DEV0001", {});
        if (r.err) {
            std::printf("applyTemplate error: %s\n", r.err.message().c_str());
            return 1;
        }
    }
    double apply = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
    std::printf("applyTemplate (set, 50 folders, 100 devices, config copy included): %.1f us/op\n", apply);
    if (!haveOracle) std::printf("(oracle not found at %s: reference column skipped)\n", oracle.c_str());
    return 0;
}
