// The metrics that device monitoring updates (the catalogue objects), by
// full name and label values, so that callers and tests read as the
// exposition does.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace tavro::monitor::metrics {

using Labels = std::initializer_list<std::string_view>;

void counterAdd(std::string_view name, Labels labels, double v = 1);
void gaugeSet(std::string_view name, Labels labels, double v);
void gaugeAdd(std::string_view name, Labels labels, double v);
void observe(std::string_view name, Labels labels, double v);

// Current value of a counter or gauge series (0 when never touched), and the
// number of observations of a histogram series.
double value(std::string_view name, Labels labels);
uint64_t count(std::string_view name, Labels labels);

}  // namespace tavro::monitor::metrics
