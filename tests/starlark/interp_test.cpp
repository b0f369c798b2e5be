// Behaviour of the interpreter's API: bounds on a run, freezing of a
// module's globals, predeclared values and host built-ins.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "common/budget.hpp"
#include "starlark/starlark.hpp"
#include "starlark/value.hpp"

namespace {

// Scripts make reference cycles (a function and the module whose globals
// hold it, a list appended to itself). The program runs every script under a
// heap that frees them at its end; the tests of this binary share one heap on
// the main thread, emptied after the last test, so that leak checks see only
// what is really lost.
class HeapEnvironment : public ::testing::Environment {
public:
    void SetUp() override { heap_.emplace(); }
    void TearDown() override { heap_.reset(); }

private:
    std::optional<starlark::Heap> heap_;
};
[[maybe_unused]] ::testing::Environment* const heapEnvironment = ::testing::AddGlobalTestEnvironment(new HeapEnvironment);

using starlark::Options;
using starlark::Value;

starlark::Outcome run(const std::string& src, Options opts = {}, const starlark::StringDict& pre = {}) {
    return starlark::exec("eval.sky", src, pre, opts);
}

const char* kForever = "def f():\n  while True:\n    pass\nf()\n";

TEST(StarlarkLimits, StepLimitEndsEndlessLoop) {
    Options o;
    o.maxSteps = 100000;
    auto out = run(kForever, o);
    ASSERT_FALSE(out.ok);
    EXPECT_EQ(out.error, "Starlark computation cancelled: too many steps");
    EXPECT_NE(out.backtrace.find("eval.sky:2:3: in f"), std::string::npos) << out.backtrace;
}

TEST(StarlarkLimits, StepLimitCountsComprehensionsAndCalls) {
    Options o;
    o.maxSteps = 1000;
    EXPECT_FALSE(run("x = [i for i in range(100000)]\n", o).ok);
    EXPECT_FALSE(run("def f(n):\n  return 0 if n == 0 else f(n - 1)\nx = [f(10) for i in range(200)]\n", o).ok);
    // The same scripts fit in the default bound.
    EXPECT_TRUE(run("x = [i for i in range(100000)]\n").ok);
}

TEST(StarlarkLimits, CancelRequestStopsRun) {
    std::atomic<bool> cancel{false};
    Options o;
    o.maxSteps = INT64_MAX;
    tavro::CancelScope scope([&] { return cancel.load(); }, "the client has gone away");
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancel = true;
    });
    auto out = run(kForever, o);
    t.join();
    ASSERT_FALSE(out.ok);
    EXPECT_EQ(out.error, "Starlark computation cancelled: the client has gone away");
}

TEST(StarlarkLimits, CPUTimeStopsRun) {
    Options o;
    o.maxSteps = INT64_MAX;
    o.maxCPU = std::chrono::milliseconds(30);
    auto out = run(kForever, o);
    ASSERT_FALSE(out.ok);
    EXPECT_EQ(out.error, "Starlark computation cancelled: CPU time limit of 30ms exceeded");
    // Also inside one long call of a built-in.
    out = run("x = sorted(list(range(2000000)) * 20)\n", o);
    EXPECT_EQ(out.error, "Starlark computation cancelled: CPU time limit of 30ms exceeded");
}

TEST(StarlarkLimits, MemoryLimit) {
    Options o;
    o.maxBytes = 8 << 20;
    auto out = run("def f():\n  l = []\n  for i in range(1000000):\n    l.append(\"x\" * 100 + str(i))\nf()\n", o);
    ASSERT_FALSE(out.ok);
    EXPECT_EQ(out.error, "Starlark computation cancelled: memory limit of 8 MiB exceeded");
    // Garbage that is released as it goes does not count.
    auto ok = run("def f():\n  for i in range(100000):\n    s = \"x\" * 1000\nf()\n", o);
    EXPECT_TRUE(ok.ok) << ok.error;
    // Huge repetitions fail before allocating.
    auto big = run("x = \"ab\" * 2000000000\n");
    EXPECT_EQ(big.error, "repeat count 2000000000 too large");
    EXPECT_EQ(run("x = \"a\" * 100000000\n", o).error, "Starlark computation cancelled: memory limit of 8 MiB exceeded");
    EXPECT_EQ(run("x = [1] * 10000000\n", o).error, "Starlark computation cancelled: memory limit of 8 MiB exceeded");
}

// Formatting makes far more text than its inputs hold: one "%s" per element
// of a tuple of references to one string. The text counts against the limit
// as it grows and the run fails before it holds much more than the limit.
TEST(StarlarkLimits, FormattedTextCountsAgainstMemoryLimit) {
    const char* cases[] = {
        "s = 'x' * 1000\nt = (s,) * 200000\ny = ('%s' * len(t)) % t\n",
        "s = 'x' * 1000\nt = (s,) * 200000\ny = ('{}' * len(t)).format(*t)\n",
        "s = 'x' * 1000\nt = (s,) * 200000\ny = '%r' % (t,)\n",
    };
    for (const char* src : cases) {
        SCOPED_TRACE(src);
        tavro::Budget budget(tavro::BudgetLimits{.maxBytes = int64_t(16) << 20});
        auto out = run(src);
        EXPECT_EQ(out.error, "Starlark computation cancelled: memory limit of 16 MiB exceeded");
        EXPECT_LT(budget.peak(), int64_t(20) << 20);
    }
    // Formatting within the limit is unchanged.
    auto ok = run("y = '%s-%d-%r' % ('a', 1, 'b') + '{}{!r}'.format(2, 'c')\n");
    ASSERT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(starlark::repr(ok.globals[0].second), "\"a-1-\\\"b\\\"2\\\"c\\\"\"");
}

TEST(StarlarkLimits, RecursionDepth) {
    auto out = run("def f():\n  return f()\nf()\n");
    ASSERT_FALSE(out.ok);
    EXPECT_EQ(out.error, "maximum recursion depth exceeded");
    // Deep but bounded recursion is fine.
    EXPECT_TRUE(run("def f(n):\n  return 0 if n == 0 else 1 + f(n - 1)\nx = f(300)\n").ok);
}

TEST(StarlarkFreeze, GlobalsAreFrozenAfterTheModule) {
    auto mod = run("x = [1]\nd = {\"a\": 1}\ns = set([1])\n"
                   "def add():\n  x.append(2)\n"
                   "def put():\n  d[\"b\"] = 2\n"
                   "def nested():\n  y = [x]\n  y[0].append(3)\n"
                   "def local():\n  l = [1]\n  l.append(2)\n  return l\n");
    ASSERT_TRUE(mod.ok) << mod.error;
    starlark::StringDict pre(mod.globals.begin(), mod.globals.end());
    struct Case {
        const char* src;
        const char* error;
    } cases[] = {
        {"add()", "append: cannot append to frozen list"},
        {"put()", "cannot insert into frozen hash table"},
        {"nested()", "append: cannot append to frozen list"},
        {"x[0] = 5", "cannot assign to element of frozen list"},
        {"d.update(c=1)", "update: cannot insert into frozen hash table"},
        {"d.pop(\"a\")", "pop: cannot delete from frozen hash table"},
        {"x.clear()", "clear: cannot clear frozen list"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.src);
        auto out = run(c.src, {}, pre);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.error, c.error);
    }
    // A function's own new values are not frozen.
    auto out = run("y = local()\n", {}, pre);
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(starlark::repr(out.globals[0].second), "[1, 2]");
}

TEST(StarlarkApi, PredeclaredHostBuiltinsAndPrint) {
    std::vector<std::string> lines;
    Options o;
    o.print = [&](const std::string& s) { lines.push_back(s); };
    starlark::StringDict pre;
    pre.emplace_back("greeting", starlark::mkstr("hi"));
    pre.emplace_back("twice", starlark::makeBuiltin("twice", [](starlark::Args& a, starlark::Kwargs& k) {
                         if (a.size() != 1 || !a[0].isSmallInt()) starlark::throwError("twice: want one int");
                         return Value::integer(a[0].i() * 2 + int64_t(k.size()));
                     }));
    auto out = run("print(greeting, twice(21))\nz = twice(1, k=1)\na = 1\n", o, pre);
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(lines, std::vector<std::string>{"hi 42"});
    ASSERT_EQ(out.globals.size(), 2u);
    EXPECT_EQ(out.globals[0].first, "z");
    EXPECT_EQ(starlark::repr(out.globals[0].second), "3");
    auto bad = run("twice(\"x\")\n", o, pre);
    EXPECT_EQ(bad.error, "twice: want one int");
    EXPECT_NE(bad.backtrace.find("Error in twice: twice: want one int"), std::string::npos) << bad.backtrace;
    // Printing without a handler is dropped, not an error.
    EXPECT_TRUE(run("print(1)\n").ok);
}

TEST(StarlarkApi, ErrorsCarryTheFileName) {
    auto r = starlark::execFile("cfg.star", "x = 1\nx = 2\n", {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cfg.star:2:1: cannot reassign global x declared at cfg.star:1:1");
    auto ok = starlark::execFile("cfg.star", "x = 1 << 100\n", {}, {});
    ASSERT_TRUE(ok);
    EXPECT_EQ(starlark::repr((*ok)[0].second), "1267650600228229401496703205376");
}

}  // namespace

namespace {

// Nesting is up to the script; none of it may exhaust the stack.
TEST(StarlarkLimits, DeepNestingFailsOrWorksWithoutCrashing) {
    std::string parens = "x = " + std::string(100000, '(') + "1" + std::string(100000, ')') + "\n";
    auto p = run(parens);
    ASSERT_FALSE(p.ok);
    EXPECT_EQ(p.error, "eval.sky:1:504: expression nested too deeply");
    auto u = run("x = " + std::string(100000, '-') + "1\n");
    EXPECT_FALSE(u.ok);
    // Deep values built at run time are frozen and released without recursion.
    auto deep = run("def f():\n  x = []\n  for i in range(200000):\n    x = [x]\n  return x\ny = f()\n"
                    "def g():\n  t = ()\n  for i in range(200000):\n    t = (t,)\n  return t\nz = len(g())\n");
    ASSERT_TRUE(deep.ok) << deep.error;
    auto h = run("def g():\n  t = ()\n  for i in range(1000):\n    t = (t,)\n  return {t: 1}\nz = g()\n");
    EXPECT_EQ(h.error, "hash exceeded maximum recursion depth");
}

}  // namespace

namespace {

// Ranges with bounds anywhere in int64 and slices with extreme indices:
// lengths and distances wrap around as in the reference (outcomes taken
// from it), nothing overflows (the sanitized build stops on that), and
// slice steps and indices are 32-bit.
TEST(StarlarkRanges, ExtremeBoundsAndSliceIndices) {
    struct Case {
        const char* src;
        const char* x;      // repr of x, or null
        const char* error;  // or null
    } cases[] = {
        {"x = 6 in range(0, 10, 3)", "True", nullptr},
        {"x = -3 in range(0, -10, -3)", "True", nullptr},
        {"x = 10 in range(0, 10, 3)", "False", nullptr},
        {"x = 3000000000 in range(0, 4000000000)", "False", nullptr},
        {"x = 2 in range(-9223372036854775807, 9223372036854775807, 2)", "False", nullptr},
        {"x = len(range(-9223372036854775807, 9223372036854775807))", nullptr, "len: value of type range has no len"},
        {"x = [i for i in range(-9223372036854775807, 9223372036854775807, 3)]", "[]", nullptr},
        {"x = list(range(9223372036854775800, 9223372036854775807, 5))", "[9223372036854775800, 9223372036854775805]", nullptr},
        {"x = range(-9223372036854775807, 9223372036854775807, 4611686018427387904)[1:]",
         "range(-4611686018427387903, -4611686018427387903, 4611686018427387904)", nullptr},
        {"x = len(range(0, -9223372036854775808, -9223372036854775808))", "1", nullptr},
        {"x = len(range(9223372036854775807, -9223372036854775808, -9223372036854775808))", "1", nullptr},
        {"x = \"abc\"[2::9223372036854775807]", nullptr, "invalid slice step: 9223372036854775807 out of range"},
        {"x = \"abc\"[2::2147483647]", "\"c\"", nullptr},
        {"x = \"abc\"[1:99999999999]", nullptr, "invalid end index: 99999999999 out of range"},
        {"x = \"abc\"[-99999999999:]", nullptr, "invalid start index: -99999999999 out of range"},
        {"x = [1, 2][\"a\":]", nullptr, "invalid start index: got string, want int"},
        {"x = [1, 2][::\"a\"]", nullptr, "invalid slice step: got string, want int"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.src);
        auto out = run(c.src);
        if (c.error) {
            EXPECT_FALSE(out.ok);
            EXPECT_EQ(out.error, c.error);
            continue;
        }
        ASSERT_TRUE(out.ok) << out.error;
        ASSERT_EQ(out.globals.size(), 1u);
        EXPECT_EQ(starlark::repr(out.globals[0].second), c.x);
    }
}

}  // namespace
