// Hostile templates and scripts through the whole configuration pass
// (apply every template, write the result): each ends in a clear error of
// its own stage, on a thread with a small stack, holding bounded memory and
// giving it back.
#include <gtest/gtest.h>
#include <malloc.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "common/log.hpp"
#include "configpoll/configpoller.hpp"
#include "store/ramdb.hpp"
#include "templating/engine.hpp"

namespace tavro::configpoll {
namespace {

const std::string kDev = "AAAAAAA-BBBBBBB-CCCCCCC-DDDDDDD-EEEEEEE-FFFFFFF-GGGGGGG-HHHHHHH";

const char* kPolled = R"({
  "devices": [{"deviceID": "AAA", "name": "a"}],
  "folders": [{"id": "f1", "label": "One", "devices": [{"deviceID": "AAA"}]}],
  "gui": {"address": "127.0.0.1:8384", "theme": "default"},
  "options": {"maxSendKbps": 0, "listenAddresses": ["default"]}
})";

// Resident and peak resident memory of the process, in bytes.
int64_t statusBytes(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size())) * 1024;
    return -1;
}
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif
// Under AddressSanitizer resident sizes say nothing about the program: freed
// memory waits in its quarantine (up to 256 MiB) and shadow memory comes on
// top. Its leak checker covers the leaks those checks look for.
constexpr bool kResidentSizesMeaningful = !kAddressSanitizer;
// AddressSanitizer also slows the interpreter several times over, so that
// cases meant to reach the memory limit would reach a 1.5 s CPU limit first;
// sanitized builds run with a longer one.
const std::chrono::milliseconds kCPU{kAddressSanitizer ? 15000 : 1500};
const std::string kCPUExceeded = kAddressSanitizer ? "CPU time limit of 15s exceeded" : "CPU time limit of 1.5s exceeded";
int64_t rss() { return statusBytes("VmRSS:"); }
int64_t peakRSS() { return statusBytes("VmHWM:"); }
// Starts a new peak.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Runs `fn` on a new thread with a stack of `bytes`.
void onStack(size_t bytes, std::function<void()> fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, bytes);
    pthread_t t;
    auto run = [](void* p) -> void* {
        (*static_cast<std::function<void()>*>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&t, &attr, run, &fn), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// A script whose work happens in a function (top-level loops are not part
// of the dialect).
std::string inFunction(const std::string& body, const std::string& after = "f()") {
    return "def f():\n" + body + "\n" + after + "\n";
}

class Hostile : public ::testing::Test {
protected:
    static constexpr int64_t kMemory = int64_t(64) << 20;
    void SetUp() override {
        setRunLimits(RunLimits{kMemory, kCPU, size_t(4) << 20});
        dir = std::filesystem::temp_directory_path() / ("hostile-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        db = *newRAMDB((dir / "tavro.db").string(), "");
        Device d;
        d.DeviceID = kDev;
        d.APIAddress = "10.0.0.1";
        d.APIPort = 8384;
        d.Label = "one";
        ASSERT_TRUE(db->SetDevice(d));
    }
    void TearDown() override {
        setRunLimits(RunLimits{});
        std::filesystem::remove_all(dir);
    }
    Generated pass(const std::vector<Template>& templates) {
        Generated g;
        onStack(size_t(1) << 20, [&] { g = generateConfig(kPolled, templates, db.get(), kDev); });
        return g;
    }
    std::filesystem::path dir;
    std::shared_ptr<RamDB> db;
};

Template tpl(std::string op, std::string key, std::string body) {
    Template t;
    t.ID = 1;
    t.Op = std::move(op);
    t.Key = std::move(key);
    t.Template = std::move(body);
    return t;
}
Template script(std::string body) { return tpl("python", "", std::move(body)); }

struct Case {
    Case(const char* n, std::vector<Template> t, const char* s, std::string e) : name(n), ts(std::move(t)), stage(s), error(std::move(e)) {}
    Case(const char* n, Template t, const char* s, std::string e) : Case(n, std::vector<Template>{std::move(t)}, s, std::move(e)) {}
    const char* name;
    std::vector<Template> ts;  // applied in this order
    const char* stage;         // the failing step's log prefix
    std::string error;         // a part of the error text
};

TEST_F(Hostile, EveryCaseFailsClearlyWithinItsBounds) {
    const std::string deepList = inFunction("    x = []\n    for i in range(50000):\n        x = [x]\n    return x", "");
    const std::string deepTuple = inFunction("    x = ()\n    for i in range(50000):\n        x = (x,)\n    return x", "");
    const std::string deepDict = inFunction("    x = {}\n    for i in range(50000):\n        x = {'a': x}\n    return x", "");
    const std::string dag = inFunction("    x = [1]\n    for i in range(64):\n        x = [x, x]\n    return x", "");
    const std::string tooDeep = "cannot convert a value nested deeper than 1000 levels";
    // Each definition calls the one before twice: 2^40 copies of the text.
    std::string outputBomb = "{{define \"t0\"}}{{json Current}}{{end}}";
    for (int i = 1; i <= 40; ++i)
        outputBomb += "{{define \"t" + std::to_string(i) + "\"}}{{template \"t" + std::to_string(i - 1) + "\"}}{{template \"t" +
                      std::to_string(i - 1) + "\"}}{{end}}";
    outputBomb += "{{template \"t40\"}}";
    const std::vector<Case> cases = {
        // Values that contain themselves or nest without end.
        {"list appended to itself", script("x = []\nx.append(x)"), "Applying template:", "cannot convert a list that contains itself"},
        {"dict inside itself", script("d = {}\nd['d'] = d\ncfg['d'] = d"), "Applying template:", "cannot convert a dict that contains itself"},
        {"deep list in a global", script(deepList + "x = f()"), "Applying template:", tooDeep},
        {"deep tuple in a global", script(deepTuple + "x = f()"), "Applying template:", tooDeep},
        {"deep list printed", script(deepList + "debug(f())"), "Applying template:", tooDeep},
        {"deep configuration printed",
         script(inFunction("    x = cfg['gui']\n    for i in range(5000):\n        cfg['gui'] = {'a': cfg['gui']}") + "debug(cfg)"),
         "Applying template:", "cannot print a value nested deeper than 1000 levels"},
        {"deep dict printed", script(deepDict + "debug(f())"), "Applying template:", "maximum recursion depth exceeded"},
        {"deep list stored", script(deepList + "cfg['x'] = f()"), "Applying template:", tooDeep},
        {"deep list into string_dict", script(deepList + "cfg['x'] = string_dict({'a': f()})"), "Applying template:", tooDeep},
        {"deep list to pick_one", script(deepList + "pick_one([f()])"), "Applying template:", tooDeep},
        {"deep recursion", script("def f(n):\n    return f(n + 1)\nf(0)"), "Applying template:", "maximum recursion depth exceeded"},
        {"deep nesting in the source", script("x = " + repeat("(", 100000) + "1" + repeat(")", 100000)), "Applying template:",
         "expression nested too deeply"},
        {"long operator chain", script("x = 1" + repeat(" + 1", 200000)), "Applying template:", "expression nested too deeply"},
        {"long not chain", script("x = " + repeat("not ", 200000) + "True"), "Applying template:", "expression nested too deeply"},
        {"long suffix chain", script("x = [1]" + repeat("[0:1]", 200000)), "Applying template:", "expression nested too deeply"},
        // Containers of the configuration stored inside themselves.
        {"cfg stored in itself", script("cfg['me'] = cfg"), "Marshalling config:",
         "json: unsupported value: encountered a cycle via map[string]interface {}"},
        {"gui stored in itself", script("cfg['gui']['copy'] = cfg['gui']"), "Marshalling config:", "encountered a cycle via map"},
        {"configuration list appended to itself", script("l = cfg['folders']\nl.append(l)"), "Marshalling config:",
         "encountered a cycle via []interface {}"},
        {"cyclic cfg printed", script("cfg['me'] = cfg\ndebug(cfg)"), "Applying template:", "cannot print a map that contains itself"},
        {"cyclic cfg compared", script("cfg['me'] = cfg\nl = cfg['folders']\nl.append(cfg)\nl.index(cfg)"), "Marshalling config:",
         "encountered a cycle"},
        // A shared node written once per place it is reached.
        {"shared configuration map", script(inFunction("    for i in range(64):\n        cfg['gui'] = {'a': cfg['gui'], 'b': cfg['gui']}")),
         "Marshalling config:", "json: output exceeds the limit"},
        {"shared list stored", script(dag + "cfg['x'] = f()"), "Applying template:", "memory limit of 64 MiB exceeded"},
        {"shared list printed", script(dag + "debug(f())"), "Applying template:", "memory limit of 64 MiB exceeded"},
        {"shared list as text", script(dag + "y = str(f())"), "Applying template:", "memory limit of 64 MiB exceeded"},
        {"shared lists compared", script(dag + "y = f() == f()"), "Applying template:", kCPUExceeded},
        // Memory, time and output.
        {"string doubled", script(inFunction("    s = 'x'\n    for i in range(40):\n        s = s + s")), "Applying template:",
         "memory limit of 64 MiB exceeded"},
        {"string repeated", script("s = 'x' * (1 << 30)"), "Applying template:", "memory limit of 64 MiB exceeded"},
        {"string joined", script("s = ','.join(['x' * 1000000] * 1000)"), "Applying template:", "memory limit of 64 MiB exceeded"},
        {"string replaced", script("s = ('x' * 1000000).replace('x', 'yyyyyyyyyy' * 100)"), "Applying template:",
         "memory limit of 64 MiB exceeded"},
        {"string split", script("s = ('a ' * 30000000).split()"), "Applying template:", "memory limit of 64 MiB exceeded"},
        {"integer squared", script(inFunction("    x = 3\n    for i in range(64):\n        x = x * x")), "Applying template:",
         "memory limit of 64 MiB exceeded"},
        {"list of a range", script("l = list(range(1 << 40))"), "Applying template:", "memory limit of 64 MiB exceeded"},
        {"list grown", script(inFunction("    l = []\n    for i in range(100000000):\n        l.append([i])")), "Applying template:",
         "memory limit of 64 MiB exceeded"},
        {"many debug lines", script(inFunction("    for i in range(1000000):\n        debug('x' * 100)")), "Applying template:",
         "debug: output exceeds the limit of 4 MiB"},
        {"many print lines", script(inFunction("    for i in range(1000000):\n        print('x' * 100)")), "Applying template:",
         "print: output exceeds the limit of 4 MiB"},
        {"endless loop", script(inFunction("    while True:\n        pass")), "Applying template:", "Starlark computation cancelled"},
        {"endless calls", script(inFunction("    while True:\n        cfg.keys()")), "Applying template:", "Starlark computation cancelled"},
        {"sorting without end", script(inFunction("    x = list(range(300000))\n    for i in range(100000):\n        sorted(x, reverse=True)")),
         "Applying template:", kCPUExceeded},
        // Text templates.
        {"template calling itself", tpl("set", "x", "{{define \"t\"}}{{template \"t\"}}{{end}}{{template \"t\"}}"), "Applying template:",
         "exceeded maximum"},
        {"template output", tpl("set", "x", outputBomb), "Applying template:", "output exceeds the limit of 4194304 bytes"},
        {"template nesting in the source", tpl("set", "x", "{{" + repeat("(", 100000) + "1" + repeat(")", 100000) + "}}"),
         "Applying template:", "nesting too deep"},
        {"HJSON nesting", tpl("set", "x", repeat("[", 100000)), "Applying template:", "Value nested too deeply"},
        {"cyclic configuration printed", {script("cfg['me'] = cfg"), tpl("set", "x", "{{Current}}")}, "Applying template:",
         "value contains itself"},
        {"cyclic configuration as JSON", {script("cfg['me'] = cfg"), tpl("set", "x", "{{json Current}}")}, "Applying template:",
         "encountered a cycle"},
    };
    // Warm up: the first pass allocates what every pass shares.
    (void)pass({script("x = 1")});
    malloc_trim(0);
    int64_t base = rss();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetPeak();
        int64_t before = peakRSS();
        // What scripts print goes to the process log: not shown here.
        setLogSink([](std::string_view) {});
        Generated g = pass(c.ts);
        setLogSink({});
        int64_t peak = peakRSS();
        ASSERT_TRUE(g.err) << "no error";
        EXPECT_STREQ(g.stage, c.stage) << g.err.message();
        EXPECT_NE(g.err.message().find(c.error), std::string::npos) << g.err.message().substr(0, 300);
        EXPECT_LT(g.err.message().size(), 2000u);
        if (kResidentSizesMeaningful) {
            // One run holds at most its limit (and the copies its last step made).
            EXPECT_LT(peak - before, 3 * kMemory) << "peak " << peak / (1 << 20) << " MiB";
            // And gives it back.
            EXPECT_LT(rss() - base, 32 << 20) << "resident " << rss() / (1 << 20) << " MiB";
        }
    }
}

// Passes that make cycles, over a configuration of some size, repeated: the
// memory goes back each time.
TEST_F(Hostile, CyclesDoNotLeak) {
    std::string polled = R"({"gui": {"theme": "x"}, "folders": [)";
    for (int i = 0; i < 3000; ++i) polled += std::string(i ? "," : "") + R"({"id": "f)" + std::to_string(i) + R"(", "path": "/p"})";
    polled += "]}";
    const std::vector<Template> passes[] = {
        {script("cfg['me'] = cfg")},
        {script("l = cfg['folders']\nl.append(l)\ncfg['folders'] = []")},
        {script("x = [cfg['folders']]\nx.append(x)\ny = 1")},
        {script("def f():\n    return cfg\nd = {'f': f}\nd['d'] = d\ncfg['gui']['f'] = [cfg]")},
    };
    auto once = [&] {
        for (const auto& p : passes) (void)generateConfig(polled, p, db.get(), kDev);
    };
    once();
    malloc_trim(0);
    int64_t base = rss();
    for (int i = 0; i < 20; ++i) once();
    malloc_trim(0);
    if (kResidentSizesMeaningful)
        EXPECT_LT(rss() - base, 16 << 20) << "resident " << rss() / (1 << 20) << " MiB, was " << base / (1 << 20);
}

}  // namespace
}  // namespace tavro::configpoll
