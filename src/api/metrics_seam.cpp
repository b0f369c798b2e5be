// Request metrics kept here until the shared metrics catalogue takes them over.
#include "api/metrics_seam.hpp"

#include <array>
#include <map>
#include <mutex>
#include <tuple>

#include "common/format.hpp"
#include "common/json.hpp"

namespace tavro::api {

namespace {

constexpr std::array<double, 11> kBuckets = {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};

struct Hist {
    std::array<uint64_t, kBuckets.size()> counts{};
    uint64_t count = 0;
    double sum = 0;
};

using Key = std::tuple<std::string, std::string, std::string>;  // code, method, service (label order)

struct State {
    std::mutex mu;
    std::map<Key, uint64_t> requests;
    std::map<Key, Hist> durations;
};

State& state() {
    static State s;
    return s;
}

std::string labelValue(const std::string& v) {
    std::string out;
    for (char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out.push_back(c);
    }
    return out;
}

std::string labels(const Key& k, const std::string& extra = {}) {
    std::string s = strprintf("code=\"%s\",method=\"%s\",service=\"%s\"", labelValue(std::get<0>(k)),
                              labelValue(std::get<1>(k)), labelValue(std::get<2>(k)));
    if (!extra.empty()) s += "," + extra;
    return "{" + s + "}";
}

std::string num(double d) {
    std::string s;
    appendJSONNumber(s, d);
    return s;
}

}  // namespace

void observeAPIRequest(const std::string& service, const std::string& method, int code, double seconds) {
    auto& s = state();
    Key k{std::to_string(code), method, service};
    std::lock_guard lk(s.mu);
    ++s.requests[k];
    auto& h = s.durations[k];
    ++h.count;
    h.sum += seconds;
    for (size_t i = 0; i < kBuckets.size(); ++i)
        if (seconds <= kBuckets[i]) ++h.counts[i];
}

uint64_t apiRequestCount(const std::string& service, const std::string& method, const std::string& code) {
    auto& s = state();
    std::lock_guard lk(s.mu);
    auto it = s.requests.find(Key{code, method, service});
    return it == s.requests.end() ? 0 : it->second;
}

std::string metricsExposition() {
    auto& s = state();
    std::lock_guard lk(s.mu);
    std::string out;
    out += "# HELP tavro_api_request_duration_seconds A histogram of latencies for requests.\n";
    out += "# TYPE tavro_api_request_duration_seconds histogram\n";
    for (auto& [k, h] : s.durations) {
        for (size_t i = 0; i < kBuckets.size(); ++i)
            out += strprintf("tavro_api_request_duration_seconds_bucket%s %d\n", labels(k, "le=\"" + num(kBuckets[i]) + "\""), h.counts[i]);
        out += strprintf("tavro_api_request_duration_seconds_bucket%s %d\n", labels(k, "le=\"+Inf\""), h.count);
        out += strprintf("tavro_api_request_duration_seconds_sum%s %s\n", labels(k), num(h.sum));
        out += strprintf("tavro_api_request_duration_seconds_count%s %d\n", labels(k), h.count);
    }
    out += "# HELP tavro_api_requests_total Number of API requests.\n";
    out += "# TYPE tavro_api_requests_total counter\n";
    for (auto& [k, n] : s.requests) out += strprintf("tavro_api_requests_total%s %d\n", labels(k), n);
    return out;
}

}  // namespace tavro::api
