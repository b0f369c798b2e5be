// The exported documents: index names by local date, event enrichment, the
// event document and its ID, the record documents, the configuration change
// document and its unified diff (checked against the reference's answers).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "common/json.hpp"
#include "elastic/documents.hpp"
#include "elastic/hooks.hpp"
#include "elastic/unidiff.hpp"
#include "monitor/devicejson.hpp"

namespace tavro::elastic {
namespace {

using monitor::DeviceEvent;

const std::string kDev = "AAAAAAA-BBBBBBB-CCCCCCC-DDDDDDD-EEEEEEE-FFFFFFF-GGGGGGG-HHHHHHH";

Time at(const char* rfc3339) { return *parseRFC3339(rfc3339); }

// Runs with the process's local zone set to a POSIX TZ value.
class LocalZone {
public:
    explicit LocalZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~LocalZone() {
        if (old_) setenv("TZ", old_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> old_;
};

TEST(Idx, DailyIndexByLocalDate) {
    struct Case {
        const char* tz;
        const char* instant;
        const char* want;
    } cases[] = {
        // 23:59:59.9 and 00:00:00.9 local time, one hour east of UTC.
        {"CET-1", "2020-11-21T22:59:59.9Z", "status.2020-11-21"},
        {"CET-1", "2020-11-21T23:00:00.9Z", "status.2020-11-22"},
        // Five hours west: the UTC date is already the next day.
        {"EST+5", "2020-11-22T03:00:00Z", "status.2020-11-21"},
        {"UTC0", "2020-01-01T00:00:00Z", "status.2020-01-01"},
        {"UTC0", "1999-12-31T23:59:59.999999999Z", "status.1999-12-31"},
    };
    for (const auto& c : cases) {
        LocalZone zone(c.tz);
        EXPECT_EQ(idx("status", at(c.instant)), c.want) << c.tz << " " << c.instant;
    }
}

// An event as the event poller decodes it from a device's answer (one event
// in an array, payload text kept).
DeviceEvent event(std::string type, const std::string& data) {
    std::string answer = R"([{"id": 7, "type": ")" + type + R"(", "time": "2020-11-21T22:09:57.123456789+01:00", "data": )" +
                         data + "}]";
    std::vector<DeviceEvent> evs;
    EXPECT_TRUE(monitor::decodeEvents(answer, evs)) << answer;
    EXPECT_EQ(evs.size(), 1u);
    return evs.empty() ? DeviceEvent{} : evs[0];
}

// Enrichment inserts its members into the payload as the device wrote it:
// members keep their order, numbers their literal (beyond 64 bits too), and
// only the white space between tokens goes.
TEST(Enrich, ItemAndChangeEventsGetBothItemAndPath) {
    struct Case {
        const char* type;
        const char* data;
        const char* want;
    } cases[] = {
        {"ItemFinished", R"({"item":"a/b.txt","folder":"abcd-1234","error":null,"type":"file","action":"update"})",
         R"({"item":"a/b.txt","folder":"abcd-1234","error":null,"type":"file","action":"update","success":true,"path":"a/b.txt"})"},
        {"ItemFinished", R"({"item": "a/b.txt", "folder": "f", "error": "permission denied", "type": "file", "action": "update"})",
         R"({"item":"a/b.txt","folder":"f","error":"permission denied","type":"file","action":"update","success":false,"path":"a/b.txt"})"},
        // No "error" member: no "success".
        {"ItemStarted", R"({"item":"x","folder":"f","type":"file","action":"update"})",
         R"({"item":"x","folder":"f","type":"file","action":"update","path":"x"})"},
        // A member of the name already there takes the new value in its place.
        {"ItemStarted", R"({"path":"old","item":"x"})", R"({"path":"x","item":"x"})"},
        {"ItemStarted", R"("not an object")", R"("not an object")"},
        {"ItemStarted", R"([1, 2])", R"([1,2])"},
        {"RemoteChangeDetected", "{\n  \"path\": \"docs/x y\",\n  \"folder\": \"f\",\n  \"action\": \"modified\"\n}",
         R"({"path":"docs/x y","folder":"f","action":"modified","item":"docs/x y"})"},
        {"LocalChangeDetected", R"({"path":{"nested":[1,"]}"]},"folderID":"f"})",
         R"({"path":{"nested":[1,"]}"]},"folderID":"f","item":{"nested":[1,"]}"]}})"},
        {"LocalChangeDetected", R"({"folderID":"f"})", R"({"folderID":"f"})"},
        // Other types stay as they are, even with such members.
        {"FolderSummary", R"({"item":"x","error":null,"summary":{"globalBytes":12345678901234567890,"inSyncBytes":1.50e3}})",
         R"({"item":"x","error":null,"summary":{"globalBytes":12345678901234567890,"inSyncBytes":1.50e3}})"},
        {"StateChanged", R"({"to":"scanning","from":"idle","folder":"f"})", R"({"to":"scanning","from":"idle","folder":"f"})"},
    };
    for (const auto& c : cases) {
        DeviceEvent original = event(c.type, c.data);
        std::string before = *toJSON(original.Data);
        DeviceEvent e = enrich(original);
        EXPECT_EQ(e.DataText, c.want) << c.type << " " << c.data;
        // The decoded payload is shared with the other sinks' copies: untouched.
        EXPECT_EQ(*toJSON(e.Data), before) << c.type;
    }
}

TEST(EventDocument, CompactWithThePayloadAndTimeAsReceivedAndAStableID) {
    DeviceEvent e = event("ItemFinished", R"({"item":"a/b.txt","folder":"abcd-1234","error":null,"type":"file","action":"update"})");
    e.Device = "DEV";
    std::string doc = eventDocument(enrich(e));
    EXPECT_EQ(doc,
              R"({"device":"DEV","id":7,"type":"ItemFinished","time":"2020-11-21T22:09:57.123456789+01:00",)"
              R"("data":{"item":"a/b.txt","folder":"abcd-1234","error":null,"type":"file","action":"update","success":true,"path":"a/b.txt"}})");
    // SHA-224 in standard Base64 without padding (Python's hashlib and base64 on the text above).
    EXPECT_EQ(eventID(doc), "K+U2N+ho/yovGcxXauX6fZGNCYaAzr2T2mLL9g");

    // A payload as received: its escapes and its order; a number past 64 bits is not rounded.
    DeviceEvent odd = event("LoginAttempt", R"({"username":"\u003cadmin\u003e \u0026 co","remoteAddress":"[::1]:5","n":12345678901234567890})");
    odd.Device = "DEV";
    EXPECT_EQ(eventDocument(odd),
              R"({"device":"DEV","id":7,"type":"LoginAttempt","time":"2020-11-21T22:09:57.123456789+01:00",)"
              R"("data":{"username":"\u003cadmin\u003e \u0026 co","remoteAddress":"[::1]:5","n":12345678901234567890}})");
    // An event made here, without a received text: its value written as JSON.
    DeviceEvent made;
    made.Type = "StateChanged";
    made.Data = *parseJSON(R"({"to":"idle","from":"scanning"})");
    EXPECT_NE(eventDocument(made).find(R"("data":{"from":"scanning","to":"idle"}})"), std::string::npos);
    made.Data = Value();
    EXPECT_NE(eventDocument(made).find(R"("data":null})"), std::string::npos);
}

TEST(EventDocument, BulkBodyNamesEachEventByItsDocument) {
    std::vector<DeviceEvent> evs = {
        event("RemoteChangeDetected", R"({"path":"docs/x","folder":"f"})"),
        event("FolderSummary", R"({"folder":"f","summary":{"needFiles":0}})"),
    };
    evs[1].ID = 8;
    std::string body = bulkBody(kDev, evs);
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.back(), '\n');
    std::vector<std::string> lines;
    for (size_t p = 0; p < body.size();) {
        size_t q = body.find('\n', p);
        lines.push_back(body.substr(p, q - p));
        p = q + 1;
    }
    ASSERT_EQ(lines.size(), 4u);
    for (size_t i = 0; i < 4; i += 2) {
        auto doc = parseJSON(lines[i + 1]);
        ASSERT_TRUE(doc) << lines[i + 1];
        EXPECT_EQ(doc->find("device")->asString(), kDev);
        std::string id = eventID(lines[i + 1]);
        EXPECT_EQ(id.size(), 38u);
        EXPECT_EQ(lines[i], R"({"index":{"_id":")" + id + "\"}}");
    }
    EXPECT_EQ(parseJSON(lines[1])->find("data")->find("item")->asString(), "docs/x");
    // The same events again (a restarted poller) carry the same IDs; the
    // events handed in keep no device.
    EXPECT_EQ(bulkBody(kDev, evs), body);
    EXPECT_TRUE(evs[0].Device.empty());
    EXPECT_NE(bulkBody("OTHER", evs), body);
}

TEST(RecordDocuments, StatusVersionAndConnectionsBodies) {
    DeviceStatus s;
    s.Device = "SELF-REPORTED";
    s.Alloc = 5000000000;
    s.CPUPercent = 1.5;
    s.GoRoutines = 42;
    s.PathSeparator = "/";
    s.Uptime = 60;
    EXPECT_EQ(statusDocument(s),
              R"({"myID":"SELF-REPORTED","alloc":5000000000,"cpuPercent":1.5,"discoveryEnabled":false,"discoveryMethods":0,)"
              R"("goRoutines":42,"pathSeparator":"/","uptime":60,"createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})");

    DeviceVersion v;
    v.Arch = "amd64";
    v.OS = "linux";
    v.Version = "v1.27.2";
    EXPECT_EQ(versionDocument(kDev, v),
              R"({"device":")" + kDev +
                  R"(","arch":"amd64","codename":"","longVersion":"","os":"linux","version":"v1.27.2",)"
                  R"("createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})");

    DeviceConnections c;
    c.Total.InBytesTotal = 10;
    c.Total.OutBytesTotal = 20;
    c.Total.At = at("2001-01-01T00:00:00Z");
    c.Connections = std::map<std::string, DeviceConnection>{{"PEER", DeviceConnection{.Address = "10.0.0.1:22000", .Connected = true}}};
    Time now = at("2020-11-21T22:09:57.5+01:00");
    EXPECT_EQ(connectionsDocument(c, now),
              R"({"address":"","at":"2020-11-21T22:09:57.5+01:00","clientVersion":"","connected":false,"inBytesTotal":10,)"
              R"("outBytesTotal":20,"paused":false,"type":""})");
}

TEST(ConfigChange, DocumentEmbedsBothConfigurations) {
    std::string oldText = "{\n  \"a\": 1,\n  \"b\": \"<x>\"\n}";
    std::string newText = "{\n  \"a\": 2,\n  \"b\": \"<x>\"\n}";
    std::string diff = configDiff(kDev, newText, oldText);
    EXPECT_EQ(diff, "--- " + kDev + ".json.old\n+++ " + kDev + ".json.new\n@@ -1,4 +1,4 @@\n {\n-  \"a\": 1,\n+  \"a\": 2,\n   \"b\": \"<x>\"\n }\n");
    auto doc = configChangeDocument(kDev, diff, newText, oldText, at("2020-11-21T22:09:57+01:00"));
    ASSERT_TRUE(doc) << doc.error().message();
    std::string d;
    appendJSONString(d, diff);
    EXPECT_EQ(*doc, R"({"at":"2020-11-21T22:09:57+01:00","device":")" + kDev + R"(","diff":)" + d +
                        R"(,"new":{"a":2,"b":"\u003cx\u003e"},"old":{"a":1,"b":"\u003cx\u003e"}})");

    auto bad = configChangeDocument(kDev, diff, "{not json", oldText, Time());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("json: error calling MarshalJSON for type json.RawMessage: ")) << bad.error().message();
    EXPECT_FALSE(configChangeDocument(kDev, diff, newText, "", Time()));
}

TEST(UnifiedDiff, SplitLinesKeepsLineEnds) {
    EXPECT_EQ(splitLines(""), std::vector<std::string>{});
    EXPECT_EQ(splitLines("a"), (std::vector<std::string>{"a\n"}));
    EXPECT_EQ(splitLines("a\n\nb"), (std::vector<std::string>{"a\n", "\n", "b\n"}));
    EXPECT_EQ(splitLines("a\n"), (std::vector<std::string>{"a\n"}));
}

// Cases answered by the reference unified diff (tools/fixtures/gen_diff.py):
// single and several hunks, empty sides, missing final line ends, repeated
// lines, and configurations long enough that frequent lines start no match.
TEST(UnifiedDiff, MatchesTheReference) {
    std::ifstream in(std::string(TAVRO_FIXTURES) + "/diff_cases.jsonl");
    ASSERT_TRUE(in) << "fixtures missing";
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        auto c = parseJSON(line);
        ASSERT_TRUE(c) << line;
        const std::string& name = c->find("name")->asString();
        std::string got = unifiedDiff(splitLines(c->find("old")->asString()), splitLines(c->find("new")->asString()),
                                      "D.json.old", "D.json.new", 2);
        EXPECT_EQ(got, c->find("text")->asString()) << name;
        ++n;
    }
    EXPECT_GT(n, 30);
}

}  // namespace
}  // namespace tavro::elastic
