// Bounds that keep one template from exhausting memory or stalling a
// poller, and the language API on its own.
#include <gtest/gtest.h>

#include "common/budget.hpp"
#include "common/json.hpp"
#include "templating/device_list.hpp"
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
    // A width pads every element of a list: printf stops building its text
    // at the output limit instead of making it whole first (here 100 MB).
    {
        Budget budget(BudgetLimits{.maxBytes = int64_t(64) << 20});
        auto p = run("{{printf \"%1000000d\" .l}}", lim, many);
        ASSERT_FALSE(p);
        EXPECT_NE(p.error().message().find("exceeds the limit of 1000 bytes"), std::string::npos) << p.error().message();
        EXPECT_LT(budget.peak(), int64_t(1) << 20);
    }
    // Output written before an error is not returned by the engine.
    DeviceList db({});
    auto e = renderText("partial{{.Nope}}", Value(Value::Object{}), &db, "X");
    ASSERT_FALSE(e);
}

TEST(Limits, TemplateRecursionAndNesting) {
    auto r = run("{{define \"loop\"}}{{template \"loop\" .}}{{end}}{{template \"loop\" 1}}");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("exceeded maximum template depth (500)"), std::string::npos) << r.error().message();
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
    // Nested blocks inside recursive templates are bounded as a whole.
    std::string body = "{{define \"a\"}}" + std::string();
    for (int i = 0; i < 200; ++i) body += "{{if 1}}";
    body += "{{template \"a\" .}}";
    for (int i = 0; i < 200; ++i) body += "{{end}}";
    body += "{{end}}{{template \"a\" 1}}";
    auto n = run(body);
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().message().find("exceeded maximum nesting depth (1500)"), std::string::npos) << n.error().message();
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

TEST(Language, NumbersAtTheEndsOfTheIntegerRange) {
    // Float constants just outside int64 (and uint64) are floats only; the
    // check must not convert them (that is undefined, and the sanitized
    // build stops on it).
    struct Case {
        const char* body;
        const char* want;
    } cases[] = {
        {"{{ 9.25e18 }}", "9.25e+18"},
        {"{{ -9.25e18 }}", "-9.25e+18"},
        {"{{ 9.223372036854775807e18 }}", "9.223372036854776e+18"},
        {"{{ 1.84e19 }}", "1.84e+19"},
        {"{{ 1.9e19 }}", "1.9e+19"},
        {"{{ -9.223372036854775808e18 }}", "-9.223372036854776e+18"},
    };
    for (auto& c : cases) EXPECT_EQ(run(c.body).value_or("error"), c.want) << c.body;
}

}  // namespace

namespace {

// The printf core on composite values, as the template printf and error
// texts use it.
TEST(FormatValues, CompositesAndFlags) {
    Value tree(Value::Object{{"b", Value(Value::Array{Value(1.0), Value(), Value("x")})}, {"a", Value(2.5)}});
    FmtArg dev = FmtArg::structure("main.Device", {"DeviceID", "APIPort"}, {FmtArg("AAA"), FmtArg::withType(FmtArg(int64_t(8384)), "int")});
    struct Case {
        std::string got, want;
    } cases[] = {
        {strprintf("%v", {fmtValue(tree)}), "map[a:2.5 b:[1 <nil> x]]"},
        {strprintf("%d", {fmtValue(tree)}), "map[%!d(string=a):%!d(float64=2.5) %!d(string=b):[%!d(float64=1) <nil> %!d(string=x)]]"},
        {strprintf("%5v|", {fmtValue(Value(Value::Array{Value(1.0), Value("ab")}))}), "[    1    ab]|"},
        {strprintf("%#v", {fmtValue(tree)}), "map[string]interface {}{\"a\":2.5, \"b\":[]interface {}{1, interface {}(nil), \"x\"}}"},
        {strprintf("%q", {fmtValue(Value(Value::Array{Value("a b")}))}), "[\"a b\"]"},
        {strprintf("%v|%+v|%#v", {dev, dev, dev}), "{AAA 8384}|{DeviceID:AAA APIPort:8384}|main.Device{DeviceID:\"AAA\", APIPort:8384}"},
        {strprintf("%T %T", {fmtValue(tree), dev}), "map[string]interface {} main.Device"},
        {strprintf("%+v %+d", {FmtArg(5), FmtArg(5)}), "5 +5"},
        {strprintf("%#08x|%x|%.3x", {FmtArg(255), FmtArg(3.5), FmtArg(1.0)}), "0x000000ff|0x1.cp+01|0x1.000p+00"},
        {strprintf("%[2]d %[1]d|%[3]d", {FmtArg(1), FmtArg(2)}), "2 1|%!d(BADINDEX)"},
        {strprintf("%v %.2f", {FmtArg::complex(1, -2), FmtArg::complex(0.5, 0.25)}), "(1-2i) (0.50+0.25i)"},
        {strprintf("%012.3f|%+.0e|% g", {FmtArg(-3.14159), FmtArg(15.0), FmtArg(1e-7)}), "-0000003.142|+2e+01| 1e-07"},
        {strprintf("%6.2f%%", {FmtArg(99.5)}), " 99.50%"},
        {strprintf("%.300f", {FmtArg(0.1)}).substr(0, 22), "0.10000000000000000555"},
        {strprintf("%!|%z", {FmtArg(1), FmtArg("s")}), "%!!(int=1)|%!z(string=s)"},
        {sprintValues({FmtArg(1), FmtArg(2), FmtArg("a"), FmtArg(3)}, false), "1 2a3"},
        {sprintValues({FmtArg(1), FmtArg("a")}, true), "1 a\n"},
    };
    for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
