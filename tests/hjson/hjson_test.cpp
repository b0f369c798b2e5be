#include <gtest/gtest.h>

#include <fstream>

#include "common/hjson.hpp"
#include "common/json.hpp"

using namespace tavro;

namespace {

// The reference reader's answers: the value (as JSON) or the error text.
TEST(HJSON, ReaderMatchesReference) {
    std::ifstream in(std::string(TAVRO_FIXTURES) + "/hjson_cases.jsonl");
    ASSERT_TRUE(in) << "fixture table missing";
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        auto c = parseJSON(line);
        ASSERT_TRUE(c) << c.error().message();
        ++n;
        const std::string& text = c->find("text")->asString();
        auto got = parseHJSON(text);
        if (const Value* err = c->find("error")) {
            ASSERT_FALSE(got) << "text: " << text << "\nwant error: " << err->asString();
            EXPECT_EQ("unmarshal HJSON: " + got.error().message(), err->asString()) << "text: " << text;
        } else {
            ASSERT_TRUE(got) << "text: " << text << "\nerror: " << got.error().message();
            EXPECT_EQ(*got, *c->find("value")) << "text: " << text << "\ngot: " << toJSON(*got).value_or("?");
            // Numbers are always doubles, as the reference reads them.
            std::function<void(const Value&)> noInts = [&](const Value& v) {
                EXPECT_FALSE(v.isInt()) << "text: " << text;
                if (v.isArray())
                    for (auto& e : v.asArray()) noInts(e);
                if (v.isObject())
                    for (auto& [k, e] : v.asObject()) noInts(e);
            };
            noInts(*got);
        }
    }
    EXPECT_GE(n, 100);
}

// What the writer produces reads back as the same value, for the values a
// configuration file or a rendered fragment holds.
TEST(HJSON, WriterRoundTrips) {
    Value::Object o;
    o["url"] = Value("https://tavro.example:8443/");
    o["token"] = Value("abc.DEF_123-xyz");
    o["empty"] = Value("");
    o["spaces"] = Value("  padded  ");
    o["keyword"] = Value("true");
    o["numeric"] = Value("12.5");
    o["comment"] = Value("# not a comment");
    o["quote"] = Value("say \"hi\"\\now");
    o["newline"] = Value("a\nb\tc");
    o["braces"] = Value("{x}");
    o["unicode"] = Value("héllo ✓ \u2028");
    // A text starting with a wide space: written quoteless, it read back
    // trimmed ("\u00a0true/*" came back as "true/*"; found by fuzzing).
    o["wide space first"] = Value("\u00a0true/*");
    o["em space first"] = Value("\u2003x");
    o["key with space"] = Value(1.5);
    o["n"] = Value(-0.0);
    o["big"] = Value(1e21);
    o["tiny"] = Value(1e-7);
    o["int"] = Value(int64_t(42));
    o["list"] = Value(Value::Array{Value("dynamic"), Value(), Value(true), Value(Value::Array{}), Value(Value::Object{})});
    o["nested"] = Value(Value::Object{{"a:b", Value("c")}, {"", Value(false)}});
    Value v(std::move(o));
    std::string text = toHJSON(v);
    auto back = parseHJSON(text);
    ASSERT_TRUE(back) << back.error().message() << "\n" << text;
    EXPECT_EQ(*back, v) << text;
    EXPECT_EQ(toHJSON(Value(Value::Object{{"token", Value("t")}, {"url", Value("https://h/")}})), "{\n  token: t\n  url: https://h/\n}");
}

TEST(HJSON, DeepNestingIsAnErrorNotACrash) {
    std::string deep(200000, '[');
    auto r = parseHJSON(deep);
    EXPECT_FALSE(r);
}

}  // namespace
