/*
 * Builds log names from a type name and an address, remembering under one lock which names were
 * given out, and draws random integers from one engine per thread.
 */
#include "monitor/names.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <random>

#include "common/format.hpp"

namespace tavro::monitor {

namespace {
std::mutex nameMut;
std::map<std::string, int, std::less<>> nameUsage;
std::map<std::string, std::chrono::system_clock::time_point, std::less<>> fullNameUsage;
}  // namespace

std::string nameOf(std::string_view typeName, const void* instance) {
    std::string_view shortName = typeName;
    if (shortName.starts_with("*")) shortName.remove_prefix(1);
    if (shortName.starts_with("main.")) shortName.remove_prefix(5);
    std::string full = strprintf("%s@%p", shortName, instance);
    int n;
    bool seen;
    {
        std::lock_guard l(nameMut);
        seen = fullNameUsage.count(full) > 0;
        // Counts distinct instances, not calls: naming A twice leaves 1, so the second call gives
        // the short form; once B is named the count is 2 and both get the full form.
        if (!seen) nameUsage[std::string(shortName)]++;
        fullNameUsage[full] = std::chrono::system_clock::now();
        n = nameUsage[std::string(shortName)];
    }
    if (n == 1 && seen) return "[" + std::string(shortName) + "]";
    return "[" + full + "]";
}

int64_t randomBetween(int64_t lo, int64_t hi) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // The distribution requires lo <= hi, so a reversed range gives lo.
    if (hi <= lo) return lo;
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
}

}  // namespace tavro::monitor
