#include "monitor/mmetrics.hpp"

#include <map>
#include <mutex>
#include <string>

namespace tavro::monitor::metrics {

namespace {

struct Series {
    double value = 0;
    uint64_t count = 0;
};

std::mutex mu;
std::map<std::string, Series, std::less<>>& table() {
    static std::map<std::string, Series, std::less<>> t;
    return t;
}

std::string key(std::string_view name, Labels labels) {
    std::string k(name);
    for (auto l : labels) {
        k += '\x1f';
        k += l;
    }
    return k;
}

}  // namespace

void counterAdd(std::string_view name, Labels labels, double v) {
    std::lock_guard l(mu);
    table()[key(name, labels)].value += v;
}

void gaugeSet(std::string_view name, Labels labels, double v) {
    std::lock_guard l(mu);
    table()[key(name, labels)].value = v;
}

void gaugeAdd(std::string_view name, Labels labels, double v) {
    std::lock_guard l(mu);
    table()[key(name, labels)].value += v;
}

void observe(std::string_view name, Labels labels, double v) {
    std::lock_guard l(mu);
    auto& s = table()[key(name, labels)];
    s.value += v;
    s.count++;
}

double value(std::string_view name, Labels labels) {
    std::lock_guard l(mu);
    auto it = table().find(key(name, labels));
    return it == table().end() ? 0 : it->second.value;
}

uint64_t count(std::string_view name, Labels labels) {
    std::lock_guard l(mu);
    auto it = table().find(key(name, labels));
    return it == table().end() ? 0 : it->second.count;
}

}  // namespace tavro::monitor::metrics
