// Where the front records its request metrics and finds the exposition text.
#pragma once

#include <cstdint>
#include <string>

namespace tavro::api {

// One request: tavro_api_requests_total and tavro_api_request_duration_seconds
// with the labels service, method and code; a method other than HTTP's
// standard ones is labelled "other".
void observeAPIRequest(const std::string& service, const std::string& method, int code, double seconds);
// The Prometheus text exposition of every registered metric.
std::string metricsExposition();
// The counter's current value for one label set (for checks).
uint64_t apiRequestCount(const std::string& service, const std::string& method, const std::string& code);

}  // namespace tavro::api
