// Template scripts over a configuration: the wrappers' protocols and
// messages, the predeclared functions, the read-only database view.
#include <gtest/gtest.h>

#include "bridge/veltra.hpp"
#include "common/json.hpp"

namespace {

using namespace tavro;
using bridge::applyVeltra;

// Serves both as the fake device's ID and as the ID handed to applyVeltra, so db.GetDevice(myID)
// in a script finds the record. The element pick_one chooses is derived from it as well.
const char* kID = "AAAAAAA-BBBBBBB-CCCCCCC-DDDDDDD-EEEEEEE-FFFFFFF-GGGGGGG-HHHHHHH";

// An in-memory database around one public device record. The lookups for which the tests need no
// data fail with errNotFound or return an empty result, so a script's outcome depends only on dev
// and the fixed values below.
class FakeDB : public SafeDB {
public:
    Device dev;
    FakeDB() {
        dev.DeviceID = kID;
        dev.APIKey = "key";
        dev.APIPort = 8384;
        dev.APIAddress = "10.0.0.1";
        dev.Label = "one";
        dev.Tags = {"a", "b"};
    }
    Result<std::map<std::string, std::map<std::string, int64_t>>> CountDeviceFolderErrors() override { return {}; }
    // The one lookup here that compares its argument: an ID other than dev's gives an error that
    // wraps errNotFound.
    Result<Device> GetDevice(std::string_view id) override {
        if (id == dev.DeviceID) return dev;
        return fail(Error::wrap("device: not found", errNotFound));
    }
    // Fails whatever the arguments are. DatabaseView expects this exact text as the script's
    // error, which shows that database errors reach the caller without a prefix.
    Result<DeviceConfiguration> GetDeviceConfig(std::string_view, std::string_view) override {
        return fail(Error::wrap("device config: not found", errNotFound));
    }
    Result<DeviceFolderSummary> GetDeviceFolderSummary(std::string_view, std::string_view) override { return fail(errNotFound); }
    Result<DeviceStatus> GetDeviceStatus(std::string_view) override { return fail(errNotFound); }
    Result<DeviceVersion> GetDeviceVersion(std::string_view) override { return fail(errNotFound); }
    Result<Template> GetTemplate(int64_t) override { return fail(errNotFound); }
    Result<std::map<std::string, std::vector<FolderError>>> ListAllDeviceFolderErrors(std::string_view) override { return {}; }
    Result<std::vector<DeviceError>> ListDeviceErrors() override { return {}; }
    Result<std::vector<FolderError>> ListDeviceFolderErrors(std::string_view, std::string_view) override { return {}; }
    Result<std::vector<DeviceFolderSummary>> ListDeviceFolderSummaries(std::string_view) override { return {}; }
    Result<std::vector<std::string>> ListDeviceTags(std::string_view) override { return dev.Tags; }
    // Two copies of the same record, so a test can change the first element and see that the
    // second keeps its label.
    Result<std::vector<Device>> ListDevices() override { return std::vector<Device>{dev, dev}; }
    Result<std::vector<Device>> ListDevicesWithTag(std::string_view) override { return std::vector<Device>{dev}; }
    Result<std::vector<FolderLabel>> ListFolders() override { return {}; }
    Result<std::vector<std::string>> ListTags() override { return std::vector<std::string>{"a", "b"}; }
    Result<std::vector<std::string>> ListTemplateTags(int64_t) override { return {}; }
    Result<std::vector<Template>> ListTemplates() override { return {}; }
    Result<std::vector<Template>> ListTemplatesWithTag(std::string_view) override { return {}; }
    Result<int64_t> NumDevices() override { return 2; }
};

// Parses the text anew on each call, so changes made by one script can't reach the next. The tests
// count on its four top-level keys, on two folders, on a limit that is no whole number and on one
// null value.
Value config() {
    return *parseJSON(R"({"gui": {"enabled": true, "address": "127.0.0.1:8384"},
        "folders": [{"id": "f1", "path": "/a"}, {"id": "f2", "path": "/b"}],
        "devices": [{"deviceID": "X"}], "options": {"limit": 1.5, "nothing": null}})");
}

// What a script left behind. The json member stays empty when the script failed or when its result
// could not be written as JSON.
struct Run {
    bridge::VeltraResult r;
    std::string json;
};

// Runs a script against a fresh database and a fresh configuration, so scripts in one test don't
// affect each other.
Run run(const std::string& script) {
    FakeDB db;
    Run out{applyVeltra(script, config(), &db, kID), ""};
    if (!out.r.err) out.json = toConfigJSON(out.r.cfg).value_or("");
    return out;
}

// Runs a script that has to fail and returns its message. It uses EXPECT rather than ASSERT
// because gtest's fatal assertions only work in functions returning void.
std::string errorOf(const std::string& script) {
    auto r = run(script);
    EXPECT_TRUE(bool(r.r.err)) << script;
    return r.r.err.message();
}

TEST(Veltra, ChangesToCfgAreTheResult) {
    // g1 and g2 are two wrappers around the same map. The user written through g1 is read through
    // g2, so the debug line is "u" only if both refer to one container and neither holds a copy.
    auto r = run("cfg[\"gui\"][\"address\"] = \"0.0.0.0:8384\"\n"
                 "cfg[\"folders\"].append({\"id\": \"f3\", \"path\": \"/c\"})\n"
                 "g1 = cfg[\"gui\"]\ng2 = cfg[\"gui\"]\ng1[\"user\"] = \"u\"\ndebug(g2[\"user\"])\n"
                 "cfg[\"folders\"][0][\"path\"] = \"/z\"\n");
    ASSERT_FALSE(r.r.err) << r.r.err.message();
    auto cfg = *parseJSON(r.json);
    EXPECT_EQ(cfg.find("gui")->find("address")->asString(), "0.0.0.0:8384");
    EXPECT_EQ(cfg.find("gui")->find("user")->asString(), "u");
    ASSERT_EQ(cfg.find("folders")->asArray().size(), 3u);
    EXPECT_EQ(cfg.find("folders")->asArray()[2].find("path")->asString(), "/c");
    EXPECT_EQ(cfg.find("folders")->asArray()[0].find("path")->asString(), "/z");
    EXPECT_EQ(r.r.debug, std::vector<std::string>{"u"});
    // Rebinding the name changes nothing.
    auto same = run("cfg = {\"x\": 1}\n");
    ASSERT_FALSE(same.r.err);
    // What comes back is the map that was handed in, not whatever the name cfg is bound to when
    // the script ends.
    EXPECT_EQ(*parseJSON(same.json), config());
}

TEST(Veltra, DebugTextForms) {
    auto r = run("debug(\"x\")\ndebug(True)\ndebug([1, \"a\"])\ndebug(None)\ndebug(cfg[\"options\"][\"limit\"])\n"
                 "debug(cfg[\"gui\"])\ndebug({\"k\": \"v\"})\ndebug(1e6)\ndebug(db.GetDevice(myID).Tags)\n");
    ASSERT_FALSE(r.r.err) << r.r.err.message();
    std::vector<std::string> want = {"x", "true", "[1 a]", "None", "1.5", "map[address:127.0.0.1:8384 enabled:true]",
                                     "map[k:\"v\"]", "1e+06", "[a b]"};
    EXPECT_EQ(r.r.debug, want);
    EXPECT_EQ(errorOf("debug()"), "expected 1 args but got 0");
    EXPECT_EQ(errorOf("debug(1, 2)"), "expected 1 args but got 2");
}

// A failing script still delivers the lines it printed before the failure, but no configuration,
// so a caller can't take a half-changed one for the result.
TEST(Veltra, FailuresKeepDebugLines) {
    auto r = run("debug(\"before\")\nx = 1 // 0\n");
    ASSERT_TRUE(bool(r.r.err));
    EXPECT_EQ(r.r.err.message(), "floored division by zero");
    EXPECT_EQ(r.r.debug, std::vector<std::string>{"before"});
    EXPECT_TRUE(r.r.cfg.isNull());
    // Loops at the top level are rejected with their position. That is why the scripts in other
    // tests put their loops into a function and call it.
    EXPECT_EQ(errorOf("for f in cfg[\"folders\"]:\n  pass\n"), "eval.sky:1:1: for loop not within a function");
}

// Reading an absent key is an error with brackets, but not with get. The guard against changes
// during iteration belongs to the wrapper being iterated, not to the map: a loop over g may add a
// key through cfg["gui"], which is another wrapper around the same map, while a loop over cfg may
// not change cfg itself.
TEST(Veltra, MapProtocol) {
    struct Case {
        const char* script;
        const char* error;  // empty: succeeds
    } cases[] = {
        {"x = cfg[\"options\"][\"nothing\"]", "type <nil> is not a supported starlark type"},
        {"x = cfg[\"absent\"]", "key \"absent\" not in veltra_map<map[string]interface {}>"},
        {"x = cfg.get(\"absent\")\ny = cfg.get(\"absent\", 5)", ""},
        {"cfg.pop(\"absent\")", "pop: missing key"},
        {"x = cfg.pop(\"absent\", 1)\ny = cfg.pop(\"gui\")", ""},
        {"cfg.get()", "get: got 0 arguments, want 1 or 2"},
        {"cfg.keys(1)", "keys: wanted 0 args, got 1"},
        {"def f():\n  for k in cfg:\n    cfg[\"new\"] = 1\nf()", "cannot insert into map during iteration"},
        {"def f():\n  for k in cfg:\n    cfg.pop(\"gui\")\nf()", "cannot delete from map during iteration"},
        {"def f():\n  g = cfg[\"gui\"]\n  for k in g:\n    cfg[\"gui\"][\"new\"] = 1\nf()", ""},
        {"cfg.update([1])", "update: dictionary update sequence element #0 is not iterable (int)"},
        {"cfg.update([(1, 2, 3)])", "update: dictionary update sequence element #0 has length 3, want 2"},
        {"cfg.update(1)", "update: got int, want iterable"},
        {"cfg.update({}, {})", "update: got 2 arguments, want at most 1"},
        {"cfg.update({\"a\": 1}, b=2)", ""},
        {"x = {cfg: 1}", "veltra_map is not hashable"},
        {"x = dir(cfg)", ""},
        {"cfg[\"d\"] = {1: 2}", "cannot store a dict with int keys in the configuration; convert it with string_dict"},
    };
    for (auto& c : cases) {
        // Names the script in any failure below, since the rows share the same assertions.
        SCOPED_TRACE(c.script);
        auto r = run(c.script);
        // Looks at the first character only: an empty string means that the script has to succeed.
        // The ASSERT inside ends the whole test, because without an error there is no message to
        // compare.
        if (*c.error) {
            ASSERT_TRUE(bool(r.r.err));
            EXPECT_EQ(r.r.err.message(), c.error);
        } else {
            EXPECT_FALSE(r.r.err) << r.r.err.message();
        }
    }
    // Four keys from config() plus a, b, c and n make the 8 that debug prints. One update call
    // takes pairs from a dict and from keyword arguments together.
    auto u = run("cfg.update({\"a\": 1}, b=2)\ncfg.setdefault(\"c\", \"x\")\ncfg[\"n\"] = None\nkeys = cfg.keys()\ndebug(len(keys))\n");
    ASSERT_FALSE(u.r.err);
    auto cfg = *parseJSON(u.json);
    EXPECT_EQ(cfg.find("a")->toDouble(), 1);
    EXPECT_EQ(cfg.find("b")->toDouble(), 2);
    EXPECT_EQ(cfg.find("c")->asString(), "x");
    // Assigning None doesn't remove the key: it is still found in the JSON, and reads as 0.
    EXPECT_EQ(cfg.find("n")->toDouble(), 0);
    EXPECT_EQ(u.r.debug, std::vector<std::string>{"8"});
}

// pop takes no negative index, so pop(-1) fails on two elements, and on an empty list the default
// of the last position is itself -1. Indexing with brackets does count from the end, hence its
// range [-2:1]. As with maps, the iteration guard is the wrapper's own: l.append fails inside a
// loop over l, while a new cfg["folders"] wrapper may append.
TEST(Veltra, SliceProtocol) {
    struct Case {
        const char* script;
        const char* error;
    } cases[] = {
        {"cfg[\"folders\"].pop(-1)", "pop: index -1 is out of range [0:2]"},
        {"cfg[\"devices\"].clear()\ncfg[\"devices\"].pop()", "pop: index -1 is out of range [0:0]"},
        {"cfg[\"folders\"].append()", "append: got 0 arguments, want 1"},
        {"cfg[\"folders\"].insert(\"a\", 1)", "index must be a number, but was string"},
        {"cfg[\"folders\"].index(5)", "index: value 5 not in list"},
        {"cfg[\"folders\"].index(5, \"a\")", "index: invalid start index: got string, want int"},
        {"cfg[\"folders\"].remove(5)", "remove: element 5 not found"},
        {"cfg[\"folders\"].extend(5)", "argument is not iterable: 5"},
        {"def f():\n  for x in cfg[\"folders\"]:\n    if len(cfg[\"folders\"]) < 5:\n      cfg[\"folders\"].append(1)\nf()", ""},
        {"def f():\n  l = cfg[\"folders\"]\n  for x in l:\n    l.append(1)\nf()", "cannot append to slice during iteration"},
        {"x = cfg[\"folders\"][5]", "veltra_slice<[]interface {}> index 5 out of range [-2:1]"},
        {"x = set([cfg[\"folders\"]])", "set: veltra_slice is not hashable"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto r = run(c.script);
        if (*c.error) {
            ASSERT_TRUE(bool(r.r.err));
            EXPECT_EQ(r.r.err.message(), c.error);
        } else {
            EXPECT_FALSE(r.r.err) << r.r.err.message();
        }
    }
    // Traced: l starts as f1, f2, and the append to the reversed copy s leaves it alone. Inserting
    // at -1 gives f1, mid, f2. Position 100 is cut to the end, giving f1, mid, f2, end. So the
    // length is 4, "end" is at 3, and 2.0 is at 1 in its own list.
    auto r = run("l = cfg[\"folders\"]\ns = l[::-1]\ns.append(1)\nl.insert(-1, \"mid\")\nl.insert(100, \"end\")\n"
                 "debug(len(l))\ndebug(l.index(\"end\"))\ncfg[\"nums\"] = [1, 2.0]\ndebug(cfg[\"nums\"].index(2.0))\n"
                 "l.remove(\"mid\")\n");
    ASSERT_FALSE(r.r.err) << r.r.err.message();
    EXPECT_EQ(r.r.debug, (std::vector<std::string>{"4", "3", "1"}));
    auto cfg = *parseJSON(r.json);
    ASSERT_EQ(cfg.find("folders")->asArray().size(), 3u);
    // With "mid" removed, "end" has moved from position 3 to 2.
    EXPECT_EQ(cfg.find("folders")->asArray()[2].asString(), "end");
    // An integer never equals a configuration number of the same magnitude.
    EXPECT_EQ(errorOf("cfg[\"options\"][\"l\"] = [1.0]\ncfg[\"options\"][\"l\"].index(1)"), "index: value 1 not in list");
}

TEST(Veltra, PickOneAndStringDict) {
    int64_t pick = bridge::pickValue("a");
    // Pins the number itself, not just its stability within one run. A different hash would move
    // scripts to other elements without any change to their text.
    EXPECT_EQ(pick, 5808590958014384194);
    EXPECT_EQ(bridge::pickValue(kID), bridge::pickValue(kID));
    // pick_one answers None for a string and for a dict, even an empty one; only the lists yield
    // an element. string_dict turns the keys into text, so 1 becomes "1" and True becomes "true".
    auto r = run("debug(pick_one([\"x\", \"y\", \"z\"]))\ndebug(pick_one(\"abc\"))\ndebug(pick_one({}))\n"
                 "debug(pick_one(cfg[\"folders\"])[\"id\"])\n"
                 "cfg[\"gui\"] = string_dict({1: \"one\", \"k\": [1, 2], True: None})\n");
    ASSERT_FALSE(r.r.err) << r.r.err.message();
    int64_t p = bridge::pickValue(kID);
    std::string xyz[] = {"x", "y", "z"};
    std::string folders[] = {"f1", "f2"};
    // The element is the ID's number modulo the list's length. The number has to be non-negative
    // here, since % keeps the sign in C++ and would otherwise index before the array.
    EXPECT_EQ(r.r.debug, (std::vector<std::string>{xyz[p % 3], "None", "None", folders[p % 2]}));
    auto cfg = *parseJSON(r.json);
    EXPECT_EQ(cfg.find("gui")->find("1")->asString(), "one");
    EXPECT_EQ(cfg.find("gui")->find("k")->asArray().size(), 2u);
    EXPECT_EQ(cfg.find("gui")->find("true")->toDouble(), 0);
    // An empty list has length 0, and the same modulo then fails as a division by zero.
    EXPECT_EQ(errorOf("pick_one([])"), "runtime error: integer divide by zero");
    EXPECT_EQ(errorOf("string_dict([1])"), "string_dict: got [1], want dict");
}

TEST(Veltra, DatabaseView) {
    // dir starts with the methods Address and Equal and goes on with the field DeviceID, so the
    // names are not sorted as one list. An element of the list from ListDevices accepts a new
    // Label, and its neighbour keeps "one".
    auto r = run("d = db.GetDevice(myID)\ndebug(d.Label)\ndebug(d.Address())\ndebug(dir(d)[:3])\n"
                 "debug(d.Equal(d))\ndebug(db.NumDevices())\ndevs = db.ListDevices()\ndevs[0].Label = \"x\"\n"
                 "debug(devs[0].Label)\ndebug(devs[1].Label)\ndebug(type(d))\n");
    ASSERT_FALSE(r.r.err) << r.r.err.message();
    EXPECT_EQ(r.r.debug, (std::vector<std::string>{"one", "10.0.0.1:8384", "[Address Equal DeviceID]",
                                                    "true", "2", "x", "one", "veltra_struct<Device>"}));
    // The record from GetDevice, unlike a list element, refuses assignment to its fields.
    EXPECT_EQ(errorOf("d = db.GetDevice(myID)\nd.Label = \"x\""), "Label is not a settable field");
    // The inner GetDevice succeeds, so the error comes from SetDevice alone. The name is still
    // listed by dir, as checked below, and only calling it fails.
    EXPECT_EQ(errorOf("db.SetDevice(db.GetDevice(myID))"), "db.SetDevice: the script's database view is read-only");
    EXPECT_EQ(errorOf("db.GetDeviceConfig(myID, \"generated\")"), "device config: not found");
    EXPECT_EQ(errorOf("db.GetDevice(myID, 1)"), "expected 1 args but got 2");
    auto all = run("names = dir(db)\ndebug(\"SetDevice\" in names)\ndebug(\"ListDevices\" in names)\n");
    EXPECT_EQ(all.r.debug, (std::vector<std::string>{"true", "true"}));
}

TEST(Veltra, RecordsStoredAsTheirJSONForm) {
    // Covers three ways of storing: a whole record, a single time field, and a slice of records
    // whose label and address were emptied first.
    auto r = run("d = db.GetDevice(myID)\ncfg['dev'] = d\ncfg['created'] = d.CreatedAt\n"
                 "devs = db.ListDevices()\ndevs[0].Label = ''\ndevs[0].APIAddress = ''\ncfg['devs'] = devs[:1]\n");
    ASSERT_FALSE(r.r.err) << r.r.err.message();
    auto cfg = *parseJSON(r.json);
    // Compares the whole text, so the key order and the fields left unset count too: the times
    // that were not set appear as year 1, and the false flag is written out.
    EXPECT_EQ(toJSON(*cfg.find("dev")).value_or(""),
              std::string(R"({"apiAddress":"10.0.0.1","apiKey":"key","apiPort":8384,"apiReverseHTTP":false,)") +
                  R"("createdAt":"0001-01-01T00:00:00Z","deviceID":")" + kID +
                  R"(","label":"one","tags":["a","b"],"updatedAt":"0001-01-01T00:00:00Z"})");
    EXPECT_EQ(cfg.find("created")->asString(), "0001-01-01T00:00:00Z");
    // Empty fields marked omitempty are left out.
    const Value& d0 = cfg.find("devs")->asArray()[0];
    EXPECT_EQ(d0.find("label"), nullptr);
    EXPECT_EQ(d0.find("apiAddress"), nullptr);
    // Shows that only the emptied fields are gone and not the rest of the record.
    EXPECT_NE(d0.find("apiPort"), nullptr);
}

TEST(Veltra, StoredDictsAreFoundAgain) {
    // A script's dict has to compare by content with the map it was stored as. Traced: after the
    // insert the list is first, f1, f2 and the index is 0; after the remove, f2 is at 1; the
    // nested list is found at 0.
    auto r = run("l = cfg['folders']\nl.insert(0, {'id': 'first'})\ndebug(l.index({'id': 'first'}))\n"
                 "l.remove({'id': 'first'})\ndebug(l.index({'id': 'f2', 'path': '/b'}))\n"
                 "cfg['nested'] = [[1, 2]]\ndebug(cfg['nested'].index([1, 2]))\n");
    ASSERT_FALSE(r.r.err) << r.r.err.message();
    EXPECT_EQ(r.r.debug, (std::vector<std::string>{"0", "1", "0"}));
    EXPECT_EQ(parseJSON(r.json)->find("folders")->asArray().size(), 2u);
    // Equality needs all keys: the stored folder also has a path, so an ID alone doesn't match it.
    EXPECT_EQ(errorOf("cfg['folders'].remove({'id': 'f1'})"), "remove: element {\"id\": \"f1\"} not found");
}

TEST(Veltra, SlicesShareTheElements) {
    // A slice is a new list whose maps are those of the configuration.
    auto r = run("s = cfg['folders'][0:1]\ns[0]['path'] = '/new'\ns.append(1)\ndebug(len(cfg['folders']))\n");
    ASSERT_FALSE(r.r.err) << r.r.err.message();
    EXPECT_EQ(r.r.debug, std::vector<std::string>{"2"});
    EXPECT_EQ(parseJSON(r.json)->find("folders")->asArray()[0].find("path")->asString(), "/new");
}

TEST(Veltra, CyclesAreTakenApartWithTheResult) {
    FakeDB db;
    // Kept outside the call as a second reference to the same containers, so the test can look at
    // them after the links are released. run() would hide both.
    Value cfg = config();
    auto r = applyVeltra("cfg['me'] = cfg\ncfg['folders'].append(cfg['folders'])\n", cfg, &db, kID);
    ASSERT_FALSE(r.err) << r.err.message();
    // Comparing nodes shows identity: the entry is the configuration itself, not a copy of it.
    EXPECT_EQ(r.cfg.find("me")->node(), cfg.node());
    // A structure that contains itself has no JSON text, so the conversion has to report failure
    // instead of descending without end.
    EXPECT_FALSE(toConfigJSON(r.cfg));
    // Done with the result: the containers the script linked are emptied,
    // so that the cycles' memory goes with the last outside reference.
    r.links.reset();
    EXPECT_EQ(cfg.find("me"), nullptr);
}

TEST(Veltra, GlobalsConvertBack) {
    // Evaluates without predeclared names and returns the globals as pairs in the order of
    // assignment. 1 << 63 is one above the largest signed 64-bit integer but fits an unsigned one.
    auto g = bridge::Eval("x = [1, \"a\"]\nbig = 1 << 63\n", {});
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(bridge::hostText((*g)[0].second), "[1 a]");
    EXPECT_EQ(bridge::hostText((*g)[1].second), "9223372036854775808");
    // The script only assigns the number. The failure comes from converting the globals back
    // afterwards, as 1 << 64 fits no 64-bit type.
    EXPECT_EQ(errorOf("x = 1 << 64\n"), "can't convert starlark.Int \"18446744073709551616\" to int");
}

// Converting a global list back makes a host list several times its size:
// the room is asked of the budget before it is taken (found by the Starlark
// fuzz target: a million-element list under a 64 MiB budget made one 136 MB
// allocation). The same holds for a list stored in the configuration.
TEST(Veltra, ConvertingBackStaysWithinTheBudget) {
    struct Case {
        std::string script;
        bool fits;
    };
    // The large lists have a million elements, once as a global, once nested in another list and
    // once stored in the configuration. The rows with ten thousand show that the same paths work
    // when there is room.
    const Case cases[] = {
        {"x = [0] * 1000000", false},
        {"x = [[0] * 1000000]", false},
        {"cfg['x'] = [0] * 1000000", false},
        {"x = [0] * 10000", true},
        {"cfg['x'] = [0] * 10000", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        FakeDB db;
        starlark::Options o = bridge::defaultRunOptions();
        // 64 << 20 is 67108864 bytes, the 64 MiB named in the expected message.
        o.maxBytes = int64_t(64) << 20;
        auto r = applyVeltra(c.script, config(), &db, kID, o);
        if (c.fits) {
            EXPECT_FALSE(r.err) << r.err.message();
        } else {
            EXPECT_EQ(r.err.message(), "Starlark computation cancelled: memory limit of 64 MiB exceeded");
        }
    }
}

TEST(Veltra, EndlessScriptIsStopped) {
    FakeDB db;
    starlark::Options o = bridge::defaultRunOptions();
    // The loop also adds a debug line on each turn, so memory grows as well. The message checked
    // below shows that the step limit is what ended it.
    o.maxSteps = 1'000'000;
    auto r = applyVeltra("def f():\n  while True:\n    debug(1)\nf()\n", config(), &db, kID, o);
    ASSERT_TRUE(bool(r.err));
    EXPECT_EQ(r.err.message(), "Starlark computation cancelled: too many steps");
}

}  // namespace
