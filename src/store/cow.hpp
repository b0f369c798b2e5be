// Copy-on-write containers of the in-memory database. A snapshot for the
// periodic file write copies pointers only; the first change after it copies
// the part it changes.
//
// Copy-on-write by generation: taking a snapshot starts a new generation; a
// value stamped with an older generation may be seen by a snapshot and is
// copied before its first change, one stamped with the current generation was
// made after the last snapshot and is changed in place. Stamps are read and
// written under the database lock only.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::store {

// A record shared between the database and its snapshots; never changed once
// shared (a change stores a new one).
template <class T>
using Shared = std::shared_ptr<const T>;

// One value copied on its first change in a new generation.
template <class T>
struct Cow {
    std::shared_ptr<T> p = std::make_shared<T>();
    uint64_t gen = 0;
    const T& r() const { return *p; }
    T& w(uint64_t current) {
        if (gen != current) {
            p = std::make_shared<T>(*p);
            gen = current;
        }
        return *p;
    }
};

// A large map split by key hash into shards that are copied on write one by
// one, so that the first change after a snapshot copies 1/64 of it.
template <class V>
struct ShardedMap {
    static constexpr size_t kShards = 64;
    using Map = std::map<std::string, V, std::less<>>;
    using Entry = typename Map::value_type;
    std::array<Cow<Map>, kShards> shards;

    static size_t index(std::string_view k) { return std::hash<std::string_view>{}(k) % kShards; }
    // The shard holding `k`, for reading or for changing.
    const Map& r(std::string_view k) const { return shards[index(k)].r(); }
    Map& w(std::string_view k, uint64_t gen) { return shards[index(k)].w(gen); }

    const V* get(std::string_view k) const {
        auto& m = r(k);
        auto it = m.find(k);
        return it == m.end() ? nullptr : &it->second;
    }
    bool contains(std::string_view k) const { return get(k) != nullptr; }
    void erase(std::string_view k, uint64_t gen) {
        if (!contains(k)) return;
        auto& m = w(k, gen);
        m.erase(m.find(k));
    }
    size_t size() const {
        size_t n = 0;
        for (auto& s : shards) n += s.r().size();
        return n;
    }
    // Every entry, in no particular order.
    std::vector<const Entry*> entries() const {
        std::vector<const Entry*> out;
        out.reserve(size());
        for (auto& s : shards) {
            for (auto& e : s.r()) out.push_back(&e);
        }
        return out;
    }
    // Every entry in ascending key order.
    std::vector<const Entry*> sorted() const {
        auto out = entries();
        std::sort(out.begin(), out.end(), [](const Entry* a, const Entry* b) { return a->first < b->first; });
        return out;
    }
};

}  // namespace tavro::store
