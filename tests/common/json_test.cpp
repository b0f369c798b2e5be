#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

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
