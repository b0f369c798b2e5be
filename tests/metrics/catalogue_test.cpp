/*
 * Compares the text exposition of the process-wide default registry with a table of the families
 * it must hold. One test runs the whole sequence, because the registry is shared state: it first
 * exposes the untouched registry, then makes one series in every labelled family and exposes
 * again. Both texts go through the same small parser, which gives the families by name and their
 * order. The second text is also checked by promtool. A test that created a labelled series
 * earlier in the same process would break the first half.
 */
#include "metrics/catalogue.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "promtool.hpp"

namespace m = tavro::metrics;

namespace {

// What one family must look like in the exposition. An empty label list also means that the family
// must show a zero sample before anything is recorded, while a labelled one must be absent until a
// series is made.
struct Row {
    const char* name;
    const char* type;
    const char* help;
    // Compared as a sequence, so the names must stand in the order in which they are exposed.
    std::vector<std::string> labels;
};

// The catalogue in registration order.
const std::vector<Row> rows = {
    {"tavro_api_requests_total", "counter", "Number of API requests.", {"service", "method", "code"}},
    {"tavro_api_new_sessions_total", "counter", "Number of API sessions created.", {}},
    {"tavro_api_session_auths_failed_total", "counter", "Number of API sessions failed to create (authentication failure).", {}},
    {"tavro_api_request_duration_seconds", "histogram", "A histogram of latencies for requests.", {"service", "method", "code"}},
    {"tavro_config_check_interval_seconds", "gauge", "Configured check interval.", {}},
    {"tavro_config_concurrency", "gauge", "Configured concurrency.", {}},
    {"tavro_config_configurator_enabled", "gauge", "Configured configurator enableness.", {}},
    {"tavro_config_v4disco_enabled", "gauge", "Configured v4 discovery enabledness.", {}},
    {"tavro_config_v6disco_enabled", "gauge", "Configured v6 discovery enabledness.", {}},
    {"tavro_db_operations_total", "counter", "Number of database operations.", {"op"}},
    {"tavro_db_operations_duration_seconds", "histogram", "A histogram of latencies for database operations.", {"op"}},
    {"tavro_discovery_requests_total", "counter", "Number of discovery requests.", {"result"}},
    {"tavro_client_dials_total", "counter", "Number of HTTP client dials.", {"result"}},
    {"tavro_client_bytes_out_total", "counter", "Number of HTTP client bytes sent.", {}},
    {"tavro_client_bytes_in_total", "counter", "Number of HTTP client bytes received.", {}},
    {"tavro_client_open_connections", "gauge", "Number of open HTTP client connections.", {}},
    {"tavro_worker_instances", "gauge", "Number of HTTP worker instances.", {}},
    {"tavro_worker_requests_total", "counter", "Number of HTTP worker requests.", {"method", "code"}},
    {"tavro_worker_request_duration_seconds", "histogram", "A histogram of latencies for worker requests.", {"method", "code"}},
    {"tavro_poller_num_devices", "gauge", "Number of devices in the poller.", {}},
    {"tavro_poller_devices_added_total", "counter", "Number of devices added to the poller.", {}},
    {"tavro_poller_starts_total", "counter", "Number of times the poller started.", {}},
    {"tavro_syncthing_cpu_percent", "gauge", "CPU usage in percent.", {"device"}},
    {"tavro_syncthing_alloc_bytes", "gauge", "Allocated bytes.", {"device"}},
    {"tavro_syncthing_goroutines", "gauge", "Number of goroutines.", {"device"}},
    {"tavro_syncthing_configured_devices", "gauge", "Number of configured devices.", {"device"}},
    {"tavro_syncthing_connected_devices", "gauge", "Number of connected devices.", {"device"}},
    {"tavro_syncthing_in_bytes_total", "gauge", "Total bytes in.", {"device"}},
    {"tavro_syncthing_out_bytes_total", "gauge", "Total bytes out.", {"device"}},
    {"tavro_syncthing_folder_global_bytes", "gauge", "Total bytes in folder.", {"device", "folder"}},
    {"tavro_syncthing_folder_global_files", "gauge", "Total files in folder.", {"device", "folder"}},
    {"tavro_syncthing_folder_insync_bytes", "gauge", "Total bytes in sync.", {"device", "folder"}},
    {"tavro_syncthing_folder_insync_files", "gauge", "Total files in sync.", {"device", "folder"}},
};

// These come ahead of the rows in both expected orders. Only their presence and position are
// checked here, not their help, type or values.
const std::vector<std::string> processFamilies = {
    "process_cpu_seconds_total",     "process_open_fds",           "process_max_fds", "process_virtual_memory_bytes",
    "process_resident_memory_bytes", "process_start_time_seconds"};

// The sample lines are kept as raw text. For a histogram they hold the bucket lines, the sum and
// the count together, in the order they were exposed.
struct Family {
    std::string help, type;
    std::vector<std::string> sampleLines;
};

// Families by name, plus their order of appearance.
std::map<std::string, Family> parse(const std::string& text, std::vector<std::string>& order) {
    // Only a HELP line changes the current family; TYPE and sample lines are filed under whichever
    // HELP came last. That is how name_bucket, name_sum and name_count end up under the plain
    // histogram name.
    std::map<std::string, Family> out;
    std::istringstream in(text);
    std::string current;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("# HELP ", 0) == 0) {
            // The prefix "# HELP " is 7 characters long, so the name runs from index 7 to the next
            // space and the help text is all that follows that space.
            auto sp = line.find(' ', 7);
            current = line.substr(7, sp - 7);
            // A family announced twice is pushed twice, so the order comparison fails even though
            // the map would merge the two.
            order.push_back(current);
            out[current].help = line.substr(sp + 1);
        } else if (line.rfind("# TYPE ", 0) == 0) {
            // The type is the last word of the line: "# TYPE tavro_worker_instances gauge" gives
            // "gauge".
            out[current].type = line.substr(line.rfind(' ') + 1);
        } else {
            out[current].sampleLines.push_back(line);
        }
    }
    return out;
}

// Label names of a sample line, in order.
std::vector<std::string> labelNames(const std::string& sample) {
    // Walks the label block one name="value" pair at a time. For x{op="get",le="4"} it gives op
    // and le; a sample without braces gives an empty list.
    std::vector<std::string> names;
    auto open = sample.find('{');
    if (open == std::string::npos) return names;
    size_t i = open + 1;
    while (i < sample.size() && sample[i] != '}') {
        auto eq = sample.find('=', i);
        names.push_back(sample.substr(i, eq - i));
        // From here the value is skipped up to its closing quote. A backslash takes the character
        // after it along, so an escaped quote inside a value does not end it early.
        i = eq + 2;  // past ="
        while (sample[i] != '"') i += sample[i] == '\\' ? 2 : 1;
        i += 1;
        if (sample[i] == ',') ++i;
    }
    return names;
}

// The test runs in this order: the fresh exposition first.
TEST(Catalogue, FreshExpositionAndThenEveryFamily) {
    std::vector<std::string> order;
    auto fams = parse(m::defaultRegistry().expose(), order);

    // Fresh: the process families and the unlabelled rows, all zero.
    std::vector<std::string> want = processFamilies;
    // A labelled family without series is left out of the exposition altogether, HELP line
    // included, so just the unlabelled rows are expected here.
    for (auto& r : rows) {
        if (r.labels.empty()) want.push_back(r.name);
    }
    EXPECT_EQ(order, want);
    for (auto& r : rows) {
        if (!r.labels.empty()) continue;
        // Must stop the test on failure, since the next line indexes the first sample. A missing
        // family also ends up here, because the map lookup creates an empty entry. All histograms
        // in the table are labelled, so one line per family is right.
        ASSERT_EQ(fams[r.name].sampleLines.size(), 1u) << r.name;
        EXPECT_EQ(fams[r.name].sampleLines[0], std::string(r.name) + " 0");
    }

    // One series in every labelled family.
    m::apiRequestsTotal.with({"listDevices", "GET", "200"}).inc();
    m::apiRequestDurationSeconds.with({"listDevices", "GET", "200"}).observe(0.003);
    m::dbOperationsTotal.with({"get"}).inc();
    // Above the largest bound of 4, so this observation may count only in the +Inf bucket.
    m::dbOperationsDurationSeconds.with({"get"}).observe(5);
    m::discoveryRequestsTotal.with({"noAddresses"}).inc();
    m::clientDialsTotal.with({"success"}).inc();
    m::workerRequestsTotal.with({"GET", "reqError"}).inc();
    m::workerRequestDurationSeconds.with({"GET", "reqError"}).observe(0.5);
    // These gauges take the device label alone; the folder gauges in the next loop take device and
    // folder.
    for (auto* g : {&m::syncthingCpuPercent, &m::syncthingAllocBytes, &m::syncthingGoroutines,
                    &m::syncthingConfiguredDevices, &m::syncthingConnectedDevices, &m::syncthingInBytesTotal,
                    &m::syncthingOutBytesTotal}) {
        g->with({"AAAAAAA-BBBBBBB"}).set(1.5);
    }
    for (auto* g : {&m::syncthingFolderGlobalFiles, &m::syncthingFolderInsyncFiles, &m::syncthingFolderGlobalBytes,
                    &m::syncthingFolderInsyncBytes}) {
        g->with({"AAAAAAA-BBBBBBB", "default"}).set(7);
    }
    m::configCheckIntervalSeconds.set(90);

    std::string text = m::defaultRegistry().expose();
    // The parser appends to the order it is given, so the names of the first pass have to go.
    order.clear();
    fams = parse(text, order);
    want = processFamilies;
    for (auto& r : rows) want.push_back(r.name);
    EXPECT_EQ(order, want);

    // The 13 latency bounds as they are printed, plus the +Inf bucket that the exposition adds.
    const std::vector<std::string> les = {"0.001", "0.002", "0.004", "0.008", "0.016", "0.032", "0.064",
                                          "0.128", "0.256", "0.512", "1",     "2",     "4",     "+Inf"};
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto& f = fams[r.name];
        EXPECT_EQ(f.help, r.help);
        EXPECT_EQ(f.type, r.type);
        ASSERT_FALSE(f.sampleLines.empty());
        // Exactly one series was made per labelled family, so a counter or gauge has a single
        // sample line.
        if (std::string(r.type) != "histogram") {
            ASSERT_EQ(f.sampleLines.size(), 1u);
            EXPECT_EQ(labelNames(f.sampleLines[0]), r.labels);
            continue;
        }
        // One histogram series takes 14 bucket lines, then a sum and a count: 16 lines. The
        // indexing below relies on this.
        ASSERT_EQ(f.sampleLines.size(), les.size() + 2);
        for (size_t i = 0; i < les.size(); ++i) {
            auto names = labelNames(f.sampleLines[i]);
            // The bucket bound is expected as the last label, after the family's own.
            auto withLe = r.labels;
            withLe.push_back("le");
            EXPECT_EQ(names, withLe);
            EXPECT_NE(f.sampleLines[i].find("le=\"" + les[i] + "\"}"), std::string::npos) << f.sampleLines[i];
            EXPECT_EQ(f.sampleLines[i].rfind(std::string(r.name) + "_bucket{", 0), 0u);
        }
        EXPECT_EQ(f.sampleLines[les.size()].rfind(std::string(r.name) + "_sum{", 0), 0u);
        EXPECT_EQ(f.sampleLines[les.size() + 1].rfind(std::string(r.name) + "_count{", 0), 0u);
    }
    // The newlines on both sides pin the whole line, so a value such as 900 would not match.
    EXPECT_NE(text.find("\ntavro_config_check_interval_seconds 90\n"), std::string::npos);
    // 0.003 falls in the 0.004 bucket and every one above it.
    EXPECT_NE(text.find("code=\"200\",le=\"0.002\"} 0\n"), std::string::npos);
    EXPECT_NE(text.find("code=\"200\",le=\"0.004\"} 1\n"), std::string::npos);
    // The observation of 5 is missing from the le="4" bucket and appears in +Inf, which counts
    // everything.
    EXPECT_NE(text.find("tavro_db_operations_duration_seconds_bucket{op=\"get\",le=\"4\"} 0\n"), std::string::npos);
    EXPECT_NE(text.find("tavro_db_operations_duration_seconds_bucket{op=\"get\",le=\"+Inf\"} 1\n"), std::string::npos);

    // promtool parses it; its only notes are about the two device gauges
    // whose names end in "_total" (they mirror the device's own totals).
    auto check = promtoolCheck(text);
    EXPECT_EQ(check.status, 3) << check.output;
    // The output is compared in full, so any further note from promtool fails the test.
    EXPECT_EQ(check.output,
              "tavro_syncthing_in_bytes_total non-counter metrics should not have \"_total\" suffix\n"
              "tavro_syncthing_out_bytes_total non-counter metrics should not have \"_total\" suffix\n");
}

// The bounds double at each step up to 0.512 and again from 1 to 4. +Inf is not part of the list.
TEST(Catalogue, LatencyBuckets) {
    EXPECT_EQ(m::latencyBuckets, (std::vector<double>{0.001, 0.002, 0.004, 0.008, 0.016, 0.032, 0.064, 0.128, 0.256,
                                                      0.512, 1, 2, 4}));
}

}  // namespace
