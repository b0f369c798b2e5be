// The template engine: key paths, set/remove, keyed folders and devices,
// validation, rendering to HJSON and the operations of applyTemplate.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "templating/device_list.hpp"
#include "templating/engine.hpp"

using namespace tavro;

namespace {

// Tests the template engine from the bottom up: key paths and the object walkers first, then the
// keyed form of folders and devices, then whole runs of applyTemplate and the rendering beneath
// it. Inputs are JSON text parsed by J, and kConfig is parsed anew for each run, so a change made
// by one case cannot reach the next. Many checks compare complete error messages or serialised
// JSON, which makes wording, member order and layout part of what is tested. A parse failure in J
// is reported with its input and yields a null value.
Value J(std::string_view s) {
    auto v = parseJSON(s);
    EXPECT_TRUE(v) << v.error().message() << " in " << s;
    return v ? *v : Value();
}

// The value in toConfigJSON's indented layout. A failed conversion gives "?", which matches no
// expected text here, so the comparison fails visibly.
std::string cfg(const Value& v) { return toConfigJSON(v).value_or("?"); }

// The body may be left out, as the remove cases do.
Template tpl(std::string op, std::string key, std::string body = "") {
    Template t;
    t.Op = std::move(op);
    t.Key = std::move(key);
    t.Template = std::move(body);
    return t;
}

// Folders and devices are deliberately out of ID order (photos before default, BBB before AAA), so
// sorting shows in the result: afterwards default is folder 0 and photos folder 1, and AAA is
// device 0.
const char* kConfig = R"({
  "version": 37,
  "gui": {"address": "127.0.0.1:8384", "enabled": true},
  "folders": [
    {"id": "photos", "path": "/p", "devices": [{"deviceID": "AAA"}]},
    {"id": "default", "path": "/d", "devices": [{"deviceID": "AAA"}, {"deviceID": "BBB"}]}
  ],
  "devices": [{"deviceID": "BBB", "name": "b"}, {"deviceID": "AAA", "name": "a"}]
})";

// The number of segments is one more than the number of dots: "" gives one empty segment, not an
// empty path, and "a..b." with three dots gives four. Empty segments matter because "" is a usable
// member name in the tests below.
TEST(KeyPath, SplitsAtEveryDotKeepingEmptySegments) {
    EXPECT_EQ(splitKeyPath(""), Path{""});
    EXPECT_EQ(splitKeyPath("."), (Path{"", ""}));
    EXPECT_EQ(splitKeyPath("gui.address"), (Path{"gui", "address"}));
    EXPECT_EQ(splitKeyPath("a..b."), (Path{"a", "", "b", ""}));
}

// A missing last segment is created by set and ignored by remove, but a missing member before the
// last is an error in both. Stepping into something that is not an object fails with the type
// found there and the segments still to go: for gui.address.x with a string at address, that is
// "string looking for [\"x\"]". An array is refused too, so "l.0" does not reach an element.
TEST(ObjSetRemove, ErrorsNameTypeAndRemainingPath) {
    struct Case {
        const char* doc;
        Path path;
        bool remove;
        const char* want;  // error text, or the resulting JSON
    } cases[] = {
        {R"({"gui":{}})", {"gui", "address"}, false, R"({"gui":{"address":":18384"}})"},
        {R"({"gui":{"address":"x"}})", {"gui", "address"}, false, R"({"gui":{"address":":18384"}})"},
        {R"({"gui":{}})", {"gui", "missing", "x"}, false, "set attribute: map key \"missing\" not found"},
        {R"({"gui":{"address":"x"}})", {"gui", "address", "x"}, false, "set attribute: string looking for [\"x\"]: invalid attribute type"},
        {R"({"gui":null})", {"gui", "a", "b"}, false, "set attribute: <nil> looking for [\"a\" \"b\"]: invalid attribute type"},
        {R"({"l":[1]})", {"l", "0"}, false, "set attribute: []interface {} looking for [\"0\"]: invalid attribute type"},
        {R"({"n":1})", {"n", "x"}, true, "remove attribute: float64 looking for [\"x\"]: invalid attribute type"},
        {R"({"a":1,"b":2})", {"a"}, true, R"({"b":2})"},
        {R"({"a":1})", {"zz"}, true, R"({"a":1})"},
        {R"({"a":{}})", {"a", "b", "c"}, true, "remove attribute: map key \"b\" not found"},
        {R"({})", {""}, false, R"({"":":18384"})"},
    };
    // Success and failure are both reduced to one string, the new JSON or the message, so a case
    // that fails unexpectedly shows its error in the comparison.
    for (auto& c : cases) {
        Value doc = J(c.doc);
        auto r = c.remove ? objRemove(doc, c.path) : objSet(doc, c.path, Value(":18384"));
        std::string got = r ? toJSON(*r).value_or("?") : r.error().message();
        EXPECT_EQ(got, c.want) << c.doc;
        // Type errors must also be recognisable by errInvalidType and not just by text; the "not
        // found" cases are checked by text alone.
        if (!r && std::string(c.want).find("invalid attribute type") != std::string::npos) {
            EXPECT_TRUE(r.error().is(errInvalidType));
        }
    }
    // Setting null fails with the empty remaining path and stores nothing.
    Value doc = J(R"({"a":{"b":1}})");
    // The type in the message is that of the value already stored, here the number 1, which counts
    // as float64. Both segments are used up by then, hence the empty list.
    auto r = objSet(doc, {"a", "b"}, Value());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "set attribute: float64 looking for []: invalid attribute type");
    EXPECT_EQ(toJSON(doc).value_or(""), R"({"a":{"b":1}})");
    // The walker changes the value in place.
    Value live = J(R"({"a":{}})");
    // The check reads live itself and not the returned value, since callers may rely on the change
    // in place.
    ASSERT_TRUE(objSet(live, {"a", "x"}, Value(true)));
    EXPECT_EQ(toJSON(live).value_or(""), R"({"a":{"x":true}})");
}

// Takes one configuration through the three steps in the order they build on each other: lists to
// objects keyed by ID, missing devices added, objects back to lists.
TEST(KeyedForm, MapifySliceifyAndValidate) {
    Value c = J(R"({
      "folders": [{"id": "b"}, {"path": "no id"}, 7, {"id": 5}, {"id": "a", "v": 1}, {"id": "a", "v": 2}],
      "devices": [{"deviceID": "D2"}, {"deviceID": "D1"}],
      "other": [1]
    })");
    // Of the six folders only a and b survive: the one without an ID, the bare 7 and the one with
    // a numeric ID have no usable key and are dropped. The two folders called a share a key, and
    // the later one (v 2) wins.
    mapifyFoldersDevices(c);
    EXPECT_EQ(toJSON(c).value_or(""), R"({"devices":{"D1":{"deviceID":"D1"},"D2":{"deviceID":"D2"}},"folders":{"a":{"id":"a","v":2},"b":{"id":"b"}},"other":[1]})");
    // A folder sharing with unknown devices gets entries with only an ID and "dynamic".
    c.asObject()["folders"].asObject()["a"].asObject()["devices"] =
        J(R"([{"deviceID":"D1"},{"deviceID":"NEW"},{"deviceID":""},{"deviceID":3},"x"])");
    // Only NEW is added. D1 is already known, and the empty ID, the number 3 and the bare "x" name
    // no device; they stay in the folder's own list, as the next check of the folders shows.
    validateConfiguration(c);
    EXPECT_EQ(toJSON(*c.find("devices")).value_or(""),
              R"({"D1":{"deviceID":"D1"},"D2":{"deviceID":"D2"},"NEW":{"addresses":["dynamic"],"deviceID":"NEW"}})");
    // The lists come back in key order, so D2, which came first in the input, now follows D1.
    sliceifyFoldersDevices(c);
    EXPECT_EQ(toJSON(*c.find("folders")).value_or(""),
              R"([{"devices":[{"deviceID":"D1"},{"deviceID":"NEW"},{"deviceID":""},{"deviceID":3},"x"],"id":"a","v":2},{"id":"b"}])");
    EXPECT_EQ(toJSON(*c.find("devices")).value_or(""),
              R"([{"deviceID":"D1"},{"deviceID":"D2"},{"addresses":["dynamic"],"deviceID":"NEW"}])");
    // Validation needs both members keyed; non-objects are left alone.
    Value listForm = J(R"({"folders":{"f":{"devices":[{"deviceID":"X"}]}},"devices":[]})");
    validateConfiguration(listForm);
    EXPECT_EQ(toJSON(listForm).value_or(""), R"({"devices":[],"folders":{"f":{"devices":[{"deviceID":"X"}]}}})");
    Value scalar(1.0);
    mapifyFoldersDevices(scalar);
    sliceifyFoldersDevices(scalar);
    validateConfiguration(scalar);
    EXPECT_EQ(scalar, Value(1.0));
}

// A null wantErr means that the run must succeed and check is called; otherwise check stays empty
// and the message must match in full. Keys and templates work on the keyed form, so a folder is
// reached by its ID (folders.photos.path), while check sees the lists again. An empty key stores
// under the member "" and does not replace the whole configuration, and an empty body counts as an
// empty object.
TEST(ApplyTemplate, SetAndRemove) {
    DeviceList db({});
    struct Case {
        Template t;
        const char* wantErr;
        std::function<void(const Value&)> check;
    } cases[] = {
        {tpl("set", "gui.address", "\":18384\""), nullptr,
         [](const Value& v) { EXPECT_EQ(v.find("gui")->find("address")->asString(), ":18384"); }},
        {tpl("set", "gui.missing.x", "1"), "set attribute: map key \"missing\" not found", nullptr},
        {tpl("set", "gui.address.x", "1"), "set attribute: string looking for [\"x\"]: invalid attribute type", nullptr},
        {tpl("set", "", "{a: 1}"), nullptr, [](const Value& v) { EXPECT_EQ(cfg(*v.find("")), "{\n  \"a\": 1\n}"); }},
        {tpl("set", "gui", "{{ json .Current.gui }}"), nullptr,
         [](const Value& v) { EXPECT_EQ(cfg(*v.find("gui")), "{\n  \"address\": \"127.0.0.1:8384\",\n  \"enabled\": true\n}"); }},
        {tpl("set", "folders.photos.devices", "[{deviceID: \"AAA\"}, {deviceID: \"ZZZ\"}]"), nullptr,
         [](const Value& v) {
             // ZZZ is not among the devices of kConfig. Sharing a folder with it makes validation
             // add an entry, and sorting by ID puts that after AAA and BBB, at index 2.
             auto& devs = v.find("devices")->asArray();
             ASSERT_EQ(devs.size(), 3u);
             EXPECT_EQ(cfg(devs[2]), "{\n  \"addresses\": [\n    \"dynamic\"\n  ],\n  \"deviceID\": \"ZZZ\"\n}");
         }},
        {tpl("set", "folders.photos.path", "{{ printf \"%q\" (index .Current.folders \"photos\").path }}"), nullptr,
         [](const Value& v) { EXPECT_EQ(v.find("folders")->asArray()[1].find("path")->asString(), "/p"); }},
        {tpl("set", "x", "{{ .Current.folders.default.id }}"), nullptr, [](const Value& v) { EXPECT_EQ(v.find("x")->asString(), "default"); }},
        {tpl("remove", "folders.default"), nullptr,
         [](const Value& v) {
             auto& f = v.find("folders")->asArray();
             ASSERT_EQ(f.size(), 1u);
             EXPECT_EQ(f[0].find("id")->asString(), "photos");
         }},
        {tpl("remove", "gui.nothere"), nullptr,
         [](const Value& v) {
             // Only the ordering of folders and devices changed.
             EXPECT_EQ(v.find("folders")->asArray()[0].find("id")->asString(), "default");
             // BBB comes first in kConfig, so AAA in front shows that the sorting happens even
             // when the removal finds nothing.
             EXPECT_EQ(v.find("devices")->asArray()[0].find("deviceID")->asString(), "AAA");
             EXPECT_EQ(v.find("gui")->asObject().size(), 2u);
         }},
        {tpl("set", "x", "{{ .Nope "), "render template: parse template: template: template:1: unclosed action", nullptr},
        {tpl("set", "x", "{{ .Current.gui.address.x.y }}"),
         "render template: execute template: template: template:1:11: executing \"template\" at <.Current.gui.address.x.y>: can't evaluate field x in type interface {}",
         nullptr},
        {tpl("set", "x", "{{ set \"gui.a.b\" 1 Current }}"),
         "render template: execute template: template: template:1:3: executing \"template\" at <set \"gui.a.b\" 1 Current>: error calling set: set attribute: map key \"a\" not found",
         nullptr},
        {tpl("set", "x", "{a: 1"), "render template: unmarshal HJSON: End of input while parsing an object (did you forget a closing '}'?) at line 1,4 >>> a: 1", nullptr},
        {tpl("set", "x", ""), nullptr, [](const Value& v) { EXPECT_TRUE(v.find("x")->isObject()); }},
        {tpl("Set", "x", "1"), "Set: unknown operation; valid operations are `remove` and `set`", nullptr},
        {tpl("", "x", "1"), ": unknown operation; valid operations are `remove` and `set`", nullptr},
    };
    for (auto& c : cases) {
        // The runner is left empty: set and remove work without one.
        auto r = applyTemplate(c.t, J(kConfig), &db, "AAA", {});
        if (c.wantErr) {
            ASSERT_TRUE(r.err) << c.t.Op << " " << c.t.Key;
            EXPECT_EQ(r.err.message(), c.wantErr);
            // An error comes with a null configuration, so a caller cannot take a half-changed one
            // for a result.
            EXPECT_TRUE(r.config.isNull());
            // Operation names are matched exactly: "Set" and the empty name are both refused, and
            // callers can tell this error by errUnknownOp.
            if (std::string(c.wantErr).find("unknown operation") != std::string::npos) {
                EXPECT_TRUE(r.err.is(errUnknownOp));
            }
        } else {
            ASSERT_FALSE(r.err) << c.t.Key << ": " << r.err.message();
            c.check(r.config);
            // Back in list form, sorted by ID.
            EXPECT_TRUE(r.config.find("folders")->isArray());
            EXPECT_TRUE(r.config.find("devices")->isArray());
        }
        // Set and remove produce no debug lines, whether they succeed or fail.
        EXPECT_TRUE(r.debug.empty());
    }
}

// The key gui.x does not exist, so the removal itself changes nothing. The folder is lost on the
// way through the keyed form, where an entry without an ID has no key. The input also lacks
// devices, which is no error.
TEST(ApplyTemplate, FolderWithoutIDIsDropped) {
    DeviceList db({});
    auto r = applyTemplate(tpl("remove", "gui.x"), J(R"({"gui":{},"folders":[{"path":"/x"},{"id":"f"}]})"), &db, "A", {});
    ASSERT_FALSE(r.err);
    EXPECT_EQ(toJSON(*r.config.find("folders")).value_or(""), R"([{"id":"f"}])");
}

TEST(ApplyTemplate, SetFunctionChangesTheLiveConfiguration) {
    // A template that pipes Current into set changes the configuration being
    // generated before its own output is stored.
    DeviceList db({});
    // The pipe supplies Current as the last argument of set. Assigning the result to $_ keeps it
    // out of the output, which is then just "true" and is stored under marker as a boolean.
    auto r = applyTemplate(tpl("set", "marker", "{{ $_ := Current | set \"gui.enabled\" false }}true"), J(kConfig), &db, "AAA", {});
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_FALSE(r.config.find("gui")->find("enabled")->asBool());
    EXPECT_TRUE(r.config.find("marker")->asBool());
}

// Storing Current under its own member self would make an object that contains itself, and a
// recursive walk such as serialising would never end. Storing gui under copy puts it in a second
// place without a loop, so it is allowed.
TEST(ApplyTemplate, SetRefusesCycles) {
    DeviceList db({});
    auto r = applyTemplate(tpl("set", "x", "{{ set \"self\" Current Current }}1"), J(kConfig), &db, "AAA", {});
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.message().find("value contains the object it is stored in"), std::string::npos) << r.err.message();
    // Storing a sibling subtree is fine.
    auto ok = applyTemplate(tpl("set", "x", "{{ $c := Current }}{{ $_ := set \"copy\" $c.gui $c }}1"), J(kConfig), &db, "AAA", {});
    ASSERT_FALSE(ok.err) << ok.err.message();
    EXPECT_EQ(*ok.config.find("copy"), *ok.config.find("gui"));
}

TEST(ApplyTemplate, PythonRunsThroughTheGivenRunner) {
    DeviceList db({});
    // An empty runner makes a python template fail with errNoScriptEngine, which callers can tell
    // apart from an error in the script.
    auto r = applyTemplate(tpl("python", "ignored", "cfg"), J(kConfig), &db, "AAA", {});
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.is(errNoScriptEngine));
    EXPECT_EQ(r.err.message(), "render template: no script engine available for python templates");

    // Stands in for a script engine. The debug line is set before the script is looked at, so the
    // failing and the succeeding run both carry one.
    ScriptRunner runner = [](const Template& t, Value config, std::string_view id) {
        const std::string& script = t.Template;
        TemplateResult res;
        res.debug = {"ran " + script + " for " + std::string(id)};
        if (script == "fail") {
            res.err = Error("eval.sky:1:1: boom");
            return res;
        }
        // Leave both members keyed: validation then adds the missing device.
        config.asObject()["folders"] = J(R"({"f":{"devices":[{"deviceID":"NEW"}]}})");
        // With the devices emptied, NEW is unknown and validation has something to add.
        config.asObject()["devices"] = J(R"({})");
        res.config = config;
        return res;
    };
    auto failed = applyTemplate(tpl("python", "", "fail"), J(kConfig), &db, "AAA", runner);
    ASSERT_TRUE(failed.err);
    // The runner's message gets the prefix "render template: ", and its debug lines are handed on
    // even though the run failed.
    EXPECT_EQ(failed.err.message(), "render template: eval.sky:1:1: boom");
    EXPECT_EQ(failed.debug, std::vector<std::string>{"ran fail for AAA"});
    auto ok = applyTemplate(tpl("python", "", "go"), J(kConfig), &db, "AAA", runner);
    ASSERT_FALSE(ok.err);
    EXPECT_EQ(ok.debug, std::vector<std::string>{"ran go for AAA"});
    // The result is still an object keyed by ID: after a script, validation runs but the members
    // are not turned into lists as they are after set and remove.
    EXPECT_EQ(toJSON(*ok.config.find("devices")).value_or(""), R"({"NEW":{"addresses":["dynamic"],"deviceID":"NEW"}})");
}

TEST(RenderTemplate, ReadsOutputAsHJSONWithDoubles) {
    DeviceList db({});
    Template t = tpl("set", "x", "# comment\n{\n  a: 1\n  b: quoteless text\n  c: '''\n    multi\n    line\n    '''\n  d: [1, 2.5]\n}");
    auto v = renderTemplate(t, J(kConfig), &db, "AAA");
    ASSERT_TRUE(v) << v.error().message();
    // Whole numbers are read as doubles too, so 1 and 2.5 have the same type.
    EXPECT_TRUE(v->find("a")->isDouble());
    EXPECT_EQ(v->find("b")->asString(), "quoteless text");
    // The ''' block loses its indentation and the line break before the closing quotes.
    EXPECT_EQ(v->find("c")->asString(), "multi\nline");
    // A null document is a value; storing it is what fails.
    auto null = renderTemplate(tpl("set", "x", "null"), J(kConfig), &db, "AAA");
    ASSERT_TRUE(null) << null.error().message();
    EXPECT_TRUE(null->isNull());
    // The message names the type of what the key held before: x does not exist in kConfig, giving
    // <nil>, while gui holds an object, giving the map type below.
    EXPECT_EQ(applyTemplate(tpl("set", "x", "null"), J(kConfig), &db, "AAA", {}).err.message(),
              "set attribute: <nil> looking for []: invalid attribute type");
    EXPECT_EQ(applyTemplate(tpl("set", "gui", "null"), J(kConfig), &db, "AAA", {}).err.message(),
              "set attribute: map[string]interface {} looking for []: invalid attribute type");
}

// A database that fails: the device functions answer an empty list.
class FailingDB : public DeviceLister {
public:
    Result<std::vector<Device>> ListDevices() override { return fail(Error("db down")); }
    Result<std::vector<Device>> ListDevicesWithTag(std::string_view) override { return fail(Error("db down")); }
};

// A null want marks a body that must fail to render. The others must give exactly the text shown,
// down to the member order and the zero times in the JSON of a device.
TEST(RenderTemplate, DeviceFunctionsAndMethods) {
    Device a;
    a.DeviceID = "AAA";
    a.APIAddress = "fe80::1";
    a.APIPort = 8384;
    a.Label = "alpha";
    a.Tags = {"office"};
    // A copy that keeps the port and label, so Equal has to tell the two apart by the remaining
    // fields, and the tag "lab" selects only this one.
    Device b = a;
    b.DeviceID = "BBB";
    b.APIAddress = "10.0.0.2";
    b.Tags = {"lab"};
    DeviceList db({a, b});
    struct Case {
        const char* body;
        const char* want;
    } cases[] = {
        {"{{range AllDevices}}{{.Address}} {{end}}", "[fe80::1]:8384 10.0.0.2:8384 "},
        {"{{range .DevicesWithTag \"lab\"}}{{.DeviceID}}{{end}}", "BBB"},
        {"{{$a := index AllDevices 0}}{{$a.Equal $a}} {{$a.Equal (index AllDevices 1)}}", "true false"},
        {"{{(index AllDevices 0).Equal 1}}", nullptr},
        {"{{(index AllDevices 0).Equal .MyID}}", nullptr},
        {"{{.MyID}}/{{MyID}}", "AAA/AAA"},
        {"{{json (index AllDevices 1).Tags}}", "[\n  \"lab\"\n]"},
        {"{{json (index AllDevices 0)}}",
         "{\n  \"deviceID\": \"AAA\",\n  \"apiKey\": \"\",\n  \"apiPort\": 8384,\n  \"apiAddress\": \"fe80::1\",\n  \"apiReverseHTTP\": false,\n"
         "  \"label\": \"alpha\",\n  \"tags\": [\n    \"office\"\n  ],\n  \"createdAt\": \"0001-01-01T00:00:00Z\",\n  \"updatedAt\": \"0001-01-01T00:00:00Z\"\n}"},
    };
    for (auto& c : cases) {
        auto out = renderText(c.body, J(kConfig), &db, "AAA");
        if (!c.want) {
            ASSERT_FALSE(out) << c.body;
            // The two failing bodies are refused with different messages: the constant 1 does not
            // fit the parameter type, while .MyID is a value that turns out to be a string.
            std::string want = std::string(c.body).find("MyID") != std::string::npos ? "wrong type for value; expected main.Device; got string"
                                                                                       : "can't handle 1 for arg of type main.Device";
            EXPECT_NE(out.error().message().find(want), std::string::npos) << out.error().message();
            continue;
        }
        ASSERT_TRUE(out) << c.body << ": " << out.error().message();
        EXPECT_EQ(*out, c.want) << c.body;
    }
    FailingDB bad;
    auto out = renderText("{{len AllDevices}}{{len (DevicesWithTag \"x\")}}", J(kConfig), &bad, "AAA");
    ASSERT_TRUE(out) << out.error().message();
    // Each of the two calls prints a length of 0; the database error does not reach the caller of
    // renderText.
    EXPECT_EQ(*out, "00");
    // Current is null when the configuration is not an object.
    auto cur = renderText("{{Current}}", Value(1.0), &db, "AAA");
    ASSERT_TRUE(cur);
    EXPECT_EQ(*cur, "<no value>");
}

}  // namespace
