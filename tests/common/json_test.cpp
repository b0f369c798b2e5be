#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <fstream>
#include <functional>

#include "common/json.hpp"

using namespace tavro;

// Every case of the fixture was written by the reference JSON writer.
TEST(Json, MatchesReferenceWriter) {
    std::ifstream in(std::string(TAVRO_FIXTURES) + "/json_cases.jsonl");
    ASSERT_TRUE(in.good());
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        auto c = parseJSON(line);
        ASSERT_TRUE(c.has_value()) << line;
        const std::string& input = c->find("input")->asString();
        auto v = parseJSON(input);
        ASSERT_TRUE(v.has_value()) << input << ": " << v.error().message();
        auto text = toJSON(*v, JsonWriteOptions{c->find("indent")->asString(), true});
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, c->find("text")->asString()) << "input " << input;
        ++n;
    }
    EXPECT_GT(n, 100);
}

TEST(Json, ParseErrors) {
    struct Case {
        const char* in;
        const char* err;
    } cases[] = {
        {"", "unexpected end of JSON input"},
        {"{\"a\":1", "unexpected end of JSON input"},
        {"{\"a\" 1}", "invalid character '1' after object key"},
        {"[1,]", "invalid character ']' looking for beginning of value"},
        {"tru", "unexpected end of JSON input"},
        {"trux", "invalid character 'x' in literal true (expecting 'e')"},
        {"01", "invalid character '1' after top-level value"},
        {"\"a\nb\"", "invalid character '\\n' in string literal"},
        {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
        {"{1:2}", "invalid character '1' looking for beginning of object key string"},
    };
    for (auto& c : cases) {
        auto v = parseJSON(c.in);
        ASSERT_FALSE(v.has_value()) << c.in;
        EXPECT_EQ(v.error().message(), c.err) << c.in;
    }
}

TEST(Json, ReadingDetails) {
    auto v = parseJSON(R"({"s":"\ud83d\ude00 \u00e9 \ud800x","n":9007199254740993,"d":1.5})", {.intNumbers = true});
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->find("s")->asString(), "\xF0\x9F\x98\x80 \xC3\xA9 \xEF\xBF\xBDx");
    EXPECT_EQ(v->find("n")->asInt(), 9007199254740993LL);
    EXPECT_TRUE(v->find("d")->isDouble());
    // Invalid UTF-8 in input becomes U+FFFD; in output \ufffd.
    auto bad = parseJSON("\"a\xff\"");
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->asString(), "a\xEF\xBF\xBD");
    std::string out;
    appendJSONString(out, "a\xff");
    EXPECT_EQ(out, "\"a\\ufffd\"");
    // Non-finite numbers cannot be written.
    auto nan = toJSON(Value(Value::Array{Value(std::nan(""))}));
    ASSERT_FALSE(nan.has_value());
    EXPECT_EQ(nan.error().message(), "json: unsupported value: NaN");
}

TEST(Json, WriterKeepsGivenKeyOrder) {
    JsonWriter w("    ");
    w.beginObject();
    w.key("z");
    w.integer(1);
    w.key("a");
    w.beginArray();
    w.endArray();
    w.key("m");
    w.beginObject();
    w.key("k");
    w.string("<v>");
    w.endObject();
    w.endObject();
    EXPECT_EQ(w.str(), "{\n    \"z\": 1,\n    \"a\": [],\n    \"m\": {\n        \"k\": \"\\u003cv\\u003e\"\n    }\n}");
}

// Runs `fn` on a thread with a stack of `bytes`.
static void onStack(size_t bytes, std::function<void()> fn) {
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

// Deep trees, shared nodes and cycles: read, written, copied, compared and
// destroyed on a small stack without recursion, cycles reported.
TEST(Json, DeepSharedAndCyclicTrees) {
    onStack(256 << 10, [] {
        std::string deep = std::string(9999, '[') + std::string(9999, ']');
        auto v = parseJSON(deep);
        ASSERT_TRUE(v.has_value()) << v.error().message();
        auto back = toJSON(*v);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, deep);
        EXPECT_EQ(v->clone(), *v);
        EXPECT_EQ(parseJSON(std::string(10001, '[') + std::string(10001, ']')).error().message(), "exceeded max depth");
        // A chain far deeper than any reader allows, built in place.
        Value chain = Value::array();
        for (int i = 0; i < 1000000; ++i) chain = Value(Value::Array{chain});
        EXPECT_TRUE(toJSON(chain).has_value());
    });
    // A container inside itself.
    Value cfg = *parseJSON(R"({"gui": {"theme": "x"}, "folders": [1]})");
    cfg.asObject()["me"] = cfg;
    auto r = toConfigJSON(cfg);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "json: unsupported value: encountered a cycle via map[string]interface {}");
    Value folders = *cfg.find("folders");
    folders.asArray().push_back(folders);
    cfg.asObject().erase("me");
    EXPECT_EQ(toJSON(cfg).error().message(), "json: unsupported value: encountered a cycle via []interface {}");
    // The copy has the cycle too: it is broken as the original's is.
    Value copy = cfg.clone();
    EXPECT_EQ(cfg, copy);
    copy.clearAll();
    EXPECT_TRUE(treeSize(cfg, 100, 1000).cycle);
    cfg.clearAll();
    EXPECT_TRUE(cfg.asObject().empty());
    // A node shared in many places is written each time: bounded output.
    Value shared = Value::array();
    for (int i = 0; i < 64; ++i) shared = Value(Value::Array{shared, shared});
    EXPECT_EQ(toJSON(shared, {.maxBytes = 1 << 20}).error().message(), "json: output exceeds the limit of 1048576 bytes");
    EXPECT_EQ(treeSize(shared, 1000, 5000).nodes, 5001u);
    EXPECT_EQ(shared, shared.clone());
}
