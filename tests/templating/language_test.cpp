// Bounds that keep one template from exhausting memory or stalling a
// poller, and the language API on its own.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "templating/device_list_db.hpp"
#include "templating/engine.hpp"
#include "templating/text_template.hpp"

using namespace tavro;
using namespace tavro::tmpl;

namespace {

Result<std::string> run(std::string_view body, const Limits& limits = {}, const Value& data = Value(Value::Object{})) {
    auto t = tmpl::Template::parse("template", body, nullptr);
    if (!t) return fail(t.error());
    std::string out;
    auto st = t->execute(out, Val::fromValue(data).concrete(), limits);
    if (!st) return fail(st.error());
    return out;
}

TEST(Limits, StepsBoundNestedRanges) {
    Value::Array big(1000, Value(1.0));
    Value data(Value::Object{{"l", Value(big)}});
    Limits lim;
    lim.maxSteps = 100000;
    // 1000 x 1000 iterations would be a million steps.
    auto r = run("{{range .l}}{{range $.l}}{{end}}{{end}}", lim, data);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("evaluation exceeds the limit of 100000 steps"), std::string::npos) << r.error().message();
    // A loop within the bound runs to the end.
    auto ok = run("{{range .l}}x{{end}}", lim, data);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->size(), 1000u);
}

TEST(Limits, OutputAndTextSize) {
    Limits lim;
    lim.maxOutput = 1000;
    auto r = run("{{range $i, $e := .l}}0123456789{{end}}", lim, Value(Value::Object{{"l", Value(Value::Array(200, Value(1.0)))}}));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("output exceeds the limit of 1000 bytes"), std::string::npos) << r.error().message();
    // A text value that doubles in a loop is stopped before it grows past the bound,
    // even though it is never written.
    Value data(Value::Object{{"l", Value(Value::Array(64, Value(1.0)))}});
    auto d = run("{{$s := \"ab\"}}{{range .l}}{{$s = print $s $s}}{{end}}", lim, data);
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().message().find("exceeds the limit of 1000 bytes"), std::string::npos) << d.error().message();
    // Large texts made and dropped in a loop exhaust the text budget.
    Value many(Value::Object{{"l", Value(Value::Array(100, Value(1.0)))}});
    auto w = run("{{range .l}}{{$s := printf \"%900d\" 1}}{{end}}", lim, many);
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().message().find("evaluation produced more than 16000 bytes of text"), std::string::npos) << w.error().message();
    // Output written before an error is not returned by the engine.
    DeviceListDB db({});
    auto e = renderText("partial{{.Nope}}", Value(Value::Object{}), &db, "X");
    ASSERT_FALSE(e);
}

TEST(Limits, TemplateRecursionAndNesting) {
    auto r = run("{{define \"loop\"}}{{template \"loop\" .}}{{end}}{{template \"loop\" 1}}");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("exceeded maximum template depth (1000)"), std::string::npos) << r.error().message();
    // Deeply nested parentheses and blocks are a parse error, not a stack overflow.
    std::string parens = "{{" + std::string(100000, '(') + "1" + std::string(100000, ')') + "}}";
    auto p = run(parens);
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().message().find("nesting too deep"), std::string::npos) << p.error().message();
    std::string ifs;
    for (int i = 0; i < 100000; ++i) ifs += "{{if 1}}";
    auto q = run(ifs);
    ASSERT_FALSE(q);
    EXPECT_NE(q.error().message().find("nesting too deep"), std::string::npos) << q.error().message();
    // Moderate nesting is fine.
    EXPECT_EQ(run("{{" + std::string(50, '(') + "1" + std::string(50, ')') + "}}").value_or("?"), "1");
}

TEST(Limits, DeepValuesAreNotPrinted) {
    Value v = Value(1.0);
    for (int i = 0; i < 5000; ++i) v = Value(Value::Array{v});
    Limits lim;
    auto r = run("{{print .l}}", lim, Value(Value::Object{{"l", v}}));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("nested deeper than 1000 levels"), std::string::npos) << r.error().message();
}

TEST(Language, BreakAndContinueAndScopes) {
    Value data(Value::Object{{"l", Value(Value::Array{Value(1.0), Value(2.0), Value(3.0), Value(4.0)})}});
    struct Case {
        const char* body;
        const char* want;
    } cases[] = {
        {"{{range .l}}{{if eq . 3.0}}{{break}}{{end}}{{.}}{{end}}", "12"},
        {"{{range .l}}{{if eq . 2.0}}{{continue}}{{end}}{{.}}{{end}}", "134"},
        {"{{range .l}}{{range $.l}}{{break}}{{end}}{{.}}{{end}}", "1234"},
        {"{{range $i, $v := .l}}{{if $i}},{{end}}{{$v}}{{else}}none{{end}}", "1,2,3,4"},
        {"{{$x := 0}}{{range .l}}{{$x = .}}{{end}}{{$x}}", "4"},
        {"{{with $y := 5}}{{$y}}{{end}}", "5"},
    };
    for (auto& c : cases) EXPECT_EQ(run(c.body, {}, data).value_or("error"), c.want) << c.body;
}

}  // namespace
