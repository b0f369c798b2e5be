// The front's request metrics in the process-wide catalogue.
#include "api/metrics_seam.hpp"

#include "metrics/catalogue.hpp"

namespace tavro::api {

void observeAPIRequest(const std::string& service, const std::string& method, int code, double seconds) {
    std::string c = std::to_string(code);
    metrics::apiRequestsTotal.with({service, method, c}).inc();
    metrics::apiRequestDurationSeconds.with({service, method, c}).observe(seconds);
}

std::string metricsExposition() { return metrics::defaultRegistry().expose(); }

uint64_t apiRequestCount(const std::string& service, const std::string& method, const std::string& code) {
    return static_cast<uint64_t>(metrics::apiRequestsTotal.with({service, method, code}).value());
}

}  // namespace tavro::api
