/*
 * Tests the metric types, their registry and the text they produce. The tests build their own
 * collectors and registries as local objects, so nothing carries over between them and names can
 * be reused. Values are recorded through the collectors, then read back either directly or as
 * exposition text, which is compared literally or handed to promtool.
 */
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "promtool.hpp"

namespace m = tavro::metrics;

namespace {

TEST(Metrics, ExpositionOfEveryKind) {
    m::Registry reg;
    // The backslash and the newline in the help text must come out escaped, or the HELP line would
    // break in two. Empty name parts, as in the next collectors, leave no extra underscore:
    // app_temperature.
    m::Counter requests({"app", "http", "requests_total", "Requests\\served.\nSecond line."});
    m::GaugeVec temps({"app", "", "temperature", "Temperature."}, {"room", "floor"});
    m::HistogramVec lat({"app", "", "latency_seconds", "Latency."}, {"path"}, {0.5, 1, 2.5});
    // Registered but never given a series, so the expected text has no trace of it, not even a
    // HELP line.
    m::CounterVec unused({"app", "", "unused_total", "Never set."}, {"x"});
    m::Histogram plain({"app", "", "size_bytes", "Sizes."}, {1e6});
    // The element type is spelled out because the pointers have different types, from which none
    // could be deduced.
    for (m::Collector* c : std::initializer_list<m::Collector*>{&requests, &temps, &lat, &unused, &plain}) {
        ASSERT_TRUE(reg.add(*c));
    }

    requests.add(3);
    requests.inc();
    requests.add(-10);  // ignored
    // Label values have quotes escaped as well as backslashes and newlines. This series is made
    // first but listed second, since "attic" sorts before "kitchen".
    temps.with({"kitchen \"north\"", "1\\a\nb"}).set(-1.5);
    temps.with({"attic", "2"}).add(20);
    lat.with({"/x"}).observe(0.5);  // on a bound: counts in that bucket
    lat.with({"/x"}).observe(0.7);
    lat.with({"/x"}).observe(3);
    plain.observe(2e6);

    // Buckets are cumulative: 0.5, 0.7 and 3 against the bounds 0.5, 1 and 2.5 give 1, 2, 2 and
    // then 3 for +Inf, with a sum of 4.2. The counter shows 3 + 1 = 4.
    EXPECT_EQ(reg.expose(),
              "# HELP app_http_requests_total Requests\\\\served.\\nSecond line.\n"
              "# TYPE app_http_requests_total counter\n"
              "app_http_requests_total 4\n"
              "# HELP app_temperature Temperature.\n"
              "# TYPE app_temperature gauge\n"
              "app_temperature{room=\"attic\",floor=\"2\"} 20\n"
              "app_temperature{room=\"kitchen \\\"north\\\"\",floor=\"1\\\\a\\nb\"} -1.5\n"
              "# HELP app_latency_seconds Latency.\n"
              "# TYPE app_latency_seconds histogram\n"
              "app_latency_seconds_bucket{path=\"/x\",le=\"0.5\"} 1\n"
              "app_latency_seconds_bucket{path=\"/x\",le=\"1\"} 2\n"
              "app_latency_seconds_bucket{path=\"/x\",le=\"2.5\"} 2\n"
              "app_latency_seconds_bucket{path=\"/x\",le=\"+Inf\"} 3\n"
              "app_latency_seconds_sum{path=\"/x\"} 4.2\n"
              "app_latency_seconds_count{path=\"/x\"} 3\n"
              "# HELP app_size_bytes Sizes.\n"
              "# TYPE app_size_bytes histogram\n"
              "app_size_bytes_bucket{le=\"1e+06\"} 0\n"
              "app_size_bytes_bucket{le=\"+Inf\"} 1\n"
              "app_size_bytes_sum 2e+06\n"
              "app_size_bytes_count 1\n");
    auto check = promtoolCheck(reg.expose());
    // Status 0 means that promtool had no lint notes either.
    EXPECT_EQ(check.status, 0) << check.output;
}

// The pairs sit on both sides of the switch to exponent form: 123456 and 0.0001 stay plain, while
// 1e6 and 0.00001 do not. Exponents have at least two digits.
TEST(Metrics, FormatValue) {
    struct Case {
        double v;
        const char* want;
    } cases[] = {
        {0, "0"},         {1, "1"},           {-1, "-1"},          {0.1, "0.1"},
        {4.2, "4.2"},     {123456, "123456"}, {1e6, "1e+06"},      {1234567, "1.234567e+06"},
        {0.0001, "0.0001"}, {0.00001, "1e-05"}, {1.5e-7, "1.5e-07"}, {1e100, "1e+100"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    // Comparing text also lets NaN be checked, which as a number never equals itself.
    for (auto& c : cases) EXPECT_EQ(m::formatValue(c.v), c.want) << c.v;
}

TEST(Metrics, RegistryRejectsConflicts) {
    m::Registry reg;
    m::Counter a({"x", "", "a_total", "A."});
    // Differs from the first collector in kind and help text; the full name x_a_total alone makes
    // the conflict.
    m::Gauge sameName({"x", "", "a_total", "Another."});
    m::Gauge b({"x", "", "b", "B."});
    ASSERT_TRUE(reg.add(a));
    auto dup = reg.add(sameName);
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().message().find("x_a_total"), std::string::npos);
    EXPECT_FALSE(reg.add(a));  // the same collector twice
    ASSERT_TRUE(reg.add(b));
    // Registration order, not name order.
    EXPECT_LT(reg.expose().find("x_a_total"), reg.expose().find("x_b "));
    // A refused collector leaves nothing in the output.
    EXPECT_EQ(reg.expose().find("Another."), std::string::npos);
}

TEST(Metrics, InvalidDefinitionsAndLabelCounts) {
    // In turn: a character not allowed in names, a label with the reserved "__" prefix, the label
    // "le" that histograms need for their bounds, and bounds that do not ascend.
    EXPECT_THROW(m::Counter({"", "", "bad-name", "x"}), std::invalid_argument);
    EXPECT_THROW(m::CounterVec({"", "", "ok", "x"}, {"__reserved"}), std::invalid_argument);
    EXPECT_THROW(m::HistogramVec({"", "", "h", "x"}, {"le"}, {1}), std::invalid_argument);
    EXPECT_THROW(m::Histogram({"", "", "h", "x"}, {2, 1}), std::invalid_argument);
    m::CounterVec v({"", "", "c_total", "x"}, {"a", "b"});
    EXPECT_THROW(v.with({"only one"}), std::invalid_argument);
    EXPECT_THROW(v.with({"1", "2", "3"}), std::invalid_argument);
    // A call with the wrong number of values throws before it adds a series.
    EXPECT_EQ(v.size(), 0u);
}

TEST(Metrics, WithReturnsStableReferences) {
    m::CounterVec v({"", "", "c_total", "x"}, {"k"});
    // Callers may keep this reference, so adding series must not move existing ones. The thousand
    // insertions below would expose storage that relocates its elements.
    m::Counter& first = v.with({"a"});
    first.inc();
    for (int i = 0; i < 1000; ++i) v.with({std::to_string(i)}).inc();
    EXPECT_EQ(&v.with({"a"}), &first);
    EXPECT_EQ(&v.with(std::vector<std::string>{"a"}), &first);
    EXPECT_EQ(first.value(), 1);
    // The 1000 numbered series plus "a"; the repeated lookups added none.
    EXPECT_EQ(v.size(), 1001u);
}

// Series are listed in the order of their label values, compared value by
// value as strings (a value that is a prefix of another comes first, an
// empty one before all), whatever order they were made in; a label value
// carried by series of several vectors (each value is kept once) still
// names a series of its own in each.
TEST(Metrics, SeriesOrderAndValuesSharedAcrossVectors) {
    m::GaugeVec a({"", "", "a", "x"}, {"dev", "folder"});
    m::GaugeVec b({"", "", "b", "x"}, {"dev"});
    const std::vector<std::vector<std::string>> made = {
        {"ab", ""}, {"a", "z"}, {"a", ""}, {"b", "a"}, {"a", "za"}, {"", "q"}, {"ab", "a"}};
    double n = 0;
    // Each series gets its position in the creation order as its value, so the expected text shows
    // how they were rearranged: 6, 3, 2, 5, 1, 7, 4.
    for (const auto& v : made) a.with(v).set(++n);
    b.with({"a"}).set(100);
    b.with({"ab"}).set(200);
    EXPECT_EQ(a.with({"a", "z"}).value(), 2);  // not touched by b's series
    EXPECT_EQ(b.with(std::vector<std::string>{"a"}).value(), 100);
    std::string out;
    // Exposing appends to the string, so both vectors end up in one text.
    a.expose(out);
    b.expose(out);
    EXPECT_EQ(out,
              "# HELP a x\n# TYPE a gauge\n"
              "a{dev=\"\",folder=\"q\"} 6\n"
              "a{dev=\"a\",folder=\"\"} 3\n"
              "a{dev=\"a\",folder=\"z\"} 2\n"
              "a{dev=\"a\",folder=\"za\"} 5\n"
              "a{dev=\"ab\",folder=\"\"} 1\n"
              "a{dev=\"ab\",folder=\"a\"} 7\n"
              "a{dev=\"b\",folder=\"a\"} 4\n"
              "# HELP b x\n# TYPE b gauge\n"
              "b{dev=\"a\"} 100\n"
              "b{dev=\"ab\"} 200\n");
    // The lookup of {"a", "z"} above found the existing series and made no new one.
    EXPECT_EQ(a.size(), made.size());
}

TEST(Metrics, ConcurrentUpdatesAreNotLost) {
    m::CounterVec c({"", "", "c_total", "x"}, {"k"});
    m::Gauge g({"", "", "g", "x"});
    m::Histogram h({"", "", "h", "x"}, {0.5});
    constexpr int threads = 4, rounds = 20000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                // All threads ask for the same two series, so creating them is contended as well
                // as counting.
                c.with({(i % 2) ? "odd" : "even"}).inc();
                // Two threads add 1 and two subtract 1, which cancels out. What remains is 0.5 per
                // round: 80000 * 0.5 = 40000.
                g.add(t % 2 ? 1 : -1);
                g.add(0.5);
                h.observe(i % 2 ? 0.25 : 1);
            }
        });
    }
    for (auto& t : pool) t.join();
    EXPECT_EQ(c.with({"odd"}).value() + c.with({"even"}).value(), threads * rounds);
    EXPECT_EQ(c.with({"odd"}).value(), threads * rounds / 2);
    EXPECT_EQ(g.value(), threads * rounds * 0.5);
    EXPECT_EQ(h.count(), uint64_t(threads * rounds));
    EXPECT_EQ(h.cumulativeCount(0), uint64_t(threads * rounds / 2));
    // Each thread observes 0.25 and 1 equally often: 4 * 10000 * 1.25 = 50000. These values and
    // their sums are exact in binary, so the order of the additions cannot change the result.
    EXPECT_EQ(h.sum(), threads * (rounds / 2) * 1.25);
}

TEST(Metrics, ProcessCollectorReadsProc) {
    m::Registry reg;
    m::ProcessCollector p;
    ASSERT_TRUE(reg.add(p));
    std::string text = reg.expose();
    for (const char* fam : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                            "process_virtual_memory_bytes", "process_resident_memory_bytes",
                            "process_start_time_seconds"}) {
        // The leading newline selects the sample line; in HELP and TYPE lines the name follows a
        // space.
        auto at = text.find(std::string("\n") + fam + " ");
        ASSERT_NE(at, std::string::npos) << fam << "\n" << text;
        // Skips the newline, the name and the space to reach the number.
        double v = std::strtod(text.c_str() + at + std::strlen(fam) + 2, nullptr);
        // A process that has just started may have used no measurable CPU time, so zero is
        // accepted here alone.
        if (std::string_view(fam) == "process_cpu_seconds_total") {
            EXPECT_GE(v, 0);
        } else {
            EXPECT_GT(v, 0) << fam;
        }
    }
    // Start time: within a day of now (the process started moments ago).
    auto at = text.find("\nprocess_start_time_seconds ");
    // 28 is the length of the search text: 26 characters of name, the newline and the space.
    double start = std::strtod(text.c_str() + at + 28, nullptr);
    EXPECT_NEAR(start, double(time(nullptr)), 86400);
    auto check = promtoolCheck(text);
    EXPECT_EQ(check.status, 0) << check.output;
}

}  // namespace
