// Every script of the reference table must print the same lines and end with
// the same globals, or fail with the same error text and backtrace.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "common/json.hpp"
#include "starlark/starlark.hpp"

namespace {

// Expected outcome of one script; globals maps each name to the printed form of its value.
struct Case {
    std::string script;
    std::vector<std::string> print;
    bool failed = false;
    std::string error, backtrace;
    std::map<std::string, std::string> globals;
};

std::vector<Case> loadCases() {
    std::vector<Case> out;
    std::ifstream in(std::string(TAVRO_FIXTURES) + "/star_cases.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        auto v = tavro::parseJSON(line);
        // Lines that do not parse are skipped, and a missing file gives no cases at all; the
        // minimum count in the test catches a large loss.
        if (!v) continue;
        Case c;
        // script and print must be present in each object, since they are read without a check;
        // the other keys are optional.
        c.script = v->find("script")->asString();
        for (auto& p : v->find("print")->asArray()) c.print.push_back(p.asString());
        // The presence of the key, not its text, marks a script that must fail.
        if (auto* e = v->find("error")) {
            c.failed = true;
            c.error = e->asString();
            if (auto* b = v->find("backtrace")) c.backtrace = b->asString();
        }
        if (auto* g = v->find("globals"))
            for (auto& [k, x] : g->asObject()) c.globals[k] = x.asString();
        out.push_back(std::move(c));
    }
    return out;
}

TEST(StarlarkFixtures, MatchReference) {
    auto cases = loadCases();
    ASSERT_GE(cases.size(), 400u);
    for (auto& c : cases) {
        SCOPED_TRACE(c.script);
        std::vector<std::string> printed;
        starlark::Options opts;
        opts.print = [&](const std::string& s) { printed.push_back(s); };
        // The file name appears in backtraces, so it must be the one used in the table.
        auto out = starlark::exec("eval.sky", c.script, {}, opts);
        // Checked for failing scripts too: lines printed before the error count.
        EXPECT_EQ(printed, c.print);
        if (c.failed) {
            EXPECT_FALSE(out.ok);
            EXPECT_EQ(out.error, c.error);
            EXPECT_EQ(out.backtrace, c.backtrace);
            continue;
        }
        ASSERT_TRUE(out.ok) << out.error;
        // Sorted by name, so the order of definition does not matter.
        std::map<std::string, std::string> globals;
        for (auto& [k, v] : out.globals) globals[k] = starlark::repr(v);
        EXPECT_EQ(globals, c.globals);
    }
}

}  // namespace
