// The front's request metrics in the process-wide catalogue.
#include "api/metrics_seam.hpp"

#include "metrics/catalogue.hpp"

namespace tavro::api {

namespace {

// The method label: the request's method when it is one of HTTP's standard
// ones, else "other". A method is any token the client sends, and labelled
// series are never deleted: a series per made-up method would let any
// client, logged in or not, grow the server's memory and its exposition
// without bound.
std::string methodLabel(const std::string& method) {
    static const char* const standard[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "CONNECT", "TRACE"};
    for (const char* m : standard)
        if (method == m) return method;
    return "other";
}

}  // namespace

void observeAPIRequest(const std::string& service, const std::string& method, int code, double seconds) {
    std::string c = std::to_string(code);
    std::string m = methodLabel(method);
    metrics::apiRequestsTotal.with({service, m, c}).inc();
    metrics::apiRequestDurationSeconds.with({service, m, c}).observe(seconds);
}

std::string metricsExposition() { return metrics::defaultRegistry().expose(); }

uint64_t apiRequestCount(const std::string& service, const std::string& method, const std::string& code) {
    return static_cast<uint64_t>(metrics::apiRequestsTotal.with({service, method, code}).value());
}

}  // namespace tavro::api
