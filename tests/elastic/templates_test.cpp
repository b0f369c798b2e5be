// The index templates shipped in contrib/elasticsearch against the documents
// the server writes: every member is mapped, instants as dates, device IDs as
// keywords, and the two template forms (with and without mapping types)
// agree.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/json.hpp"
#include "elastic/documents.hpp"

namespace tavro::elastic {
namespace {

Value load(const std::string& rel) {
    std::ifstream in(std::string(TAVRO_CONTRIB) + "/" + rel);
    std::stringstream ss;
    ss << in.rdbuf();
    auto v = parseJSON(ss.str());
    if (!v) ADD_FAILURE() << rel << ": " << v.error().message();
    return v ? *v : Value();
}

TEST(IndexTemplates, MapEveryMemberOfTheDocuments) {
    DeviceStatus s;
    s.Sys = 1;
    s.Tilde = "~";
    s.Alloc = 1;
    s.Uptime = 1;
    DeviceConnections c;
    monitor::DeviceEvent e;
    Time now = localNow();
    struct Kind {
        const char* base;
        const char* type;
        std::string document;
        std::vector<const char*> dates, keywords;
    } kinds[] = {
        {"status", "status", statusDocument(s), {"createdAt", "updatedAt"}, {"myID"}},
        {"versions", "version", versionDocument("DEV", DeviceVersion{}), {"createdAt", "updatedAt"}, {"device"}},
        {"connections", "connections", connectionsDocument(c, now), {"at"}, {}},
        {"events", "event", eventDocument(e), {"time"}, {"device", "type"}},
        {"configs", "configChange", *configChangeDocument("DEV", "", "{}", "{}", now), {"at"}, {"device"}},
    };
    auto pipeline = load("pipeline.json");
    EXPECT_EQ(*toJSON(*pipeline.find("processors")), R"([{"set":{"field":"indexedAt","value":"{{_ingest.timestamp}}"}}])");
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.base);
        Value typeless = load(std::string("templates/") + k.base + ".json");
        Value typed = load(std::string("templates-6.x/") + k.base + ".json");
        ASSERT_TRUE(typeless.isObject() && typed.isObject());
        std::string pattern = std::string("[\"") + k.base + ".*\"]";
        EXPECT_EQ(*toJSON(*typeless.find("index_patterns")), pattern);
        EXPECT_EQ(*toJSON(*typed.find("index_patterns")), pattern);
        const Value* tmpl = typeless.find("template");
        ASSERT_TRUE(tmpl);
        const Value* props = tmpl->find("mappings")->find("properties");
        ASSERT_TRUE(props);
        // The 6.x form names the mapping type the requests use.
        const Value* typedMapping = typed.find("mappings")->find(k.type);
        ASSERT_TRUE(typedMapping) << "no mapping type " << k.type;
        EXPECT_EQ(*typedMapping->find("properties"), *props);
        for (const Value* settings : {tmpl->find("settings"), typed.find("settings")})
            EXPECT_EQ(settings->find("index")->find("default_pipeline")->asString(), "tavro-indexed-at");

        auto doc = parseJSON(k.document);
        ASSERT_TRUE(doc);
        for (const auto& [member, value] : doc->asObject()) EXPECT_TRUE(props->find(member)) << member << " is not mapped";
        for (const char* d : k.dates) EXPECT_EQ(props->find(d)->find("type")->asString(), "date") << d;
        for (const char* kw : k.keywords) EXPECT_EQ(props->find(kw)->find("type")->asString(), "keyword") << kw;
        EXPECT_EQ(props->find("indexedAt")->find("type")->asString(), "date");
    }
}

}  // namespace
}  // namespace tavro::elastic
