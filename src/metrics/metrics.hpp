// A small Prometheus client: counters, gauges and histograms, unlabelled or
// in labelled vectors, collected by a Registry into the text exposition
// format. Updates are atomic (lock-free); looking up a labelled series takes
// a shared lock, creating one an exclusive lock. Series are never deleted,
// and references handed out by `with` stay valid for the vector's lifetime.
#pragma once

#include <atomic>
#include <boost/container/small_vector.hpp>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tavro::metrics {

// Name parts joined by "_", empty parts skipped ("tavro", "api", "requests_total").
struct Opts {
    std::string nameSpace;
    std::string subsystem;
    std::string name;
    std::string help;
    std::string fullName() const;
};

// Anything a Registry can expose: one or more metric families.
class Collector {
public:
    virtual ~Collector() = default;
    // The names of the families this collector writes.
    virtual std::vector<std::string> familyNames() const = 0;
    // Appends the families (HELP, TYPE and samples); writes nothing for a
    // family without series.
    virtual void expose(std::string& out) const = 0;
};

namespace detail {
// A double updated atomically (compare-and-swap on its bits).
class AtomicDouble {
public:
    void add(double v);
    void set(double v) { bits_.store(toBits(v), std::memory_order_relaxed); }
    double get() const { return fromBits(bits_.load(std::memory_order_relaxed)); }

private:
    static uint64_t toBits(double v);
    static double fromBits(uint64_t b);
    std::atomic<uint64_t> bits_{0};
};

struct Desc {
    std::string name;
    std::string help;
    std::string type;  // "counter", "gauge", "histogram"
    std::vector<std::string> labels;
};

// A series of a vector is made in place in the vector's map with this
// (the metric's own constructors that take none are private).
struct InVec {};

// The label values of a series of a vector: each value is kept once in
// the process, for all the series of all vectors that carry it (a
// device's ID labels seven series or more, for each of thousands of
// devices). Values stay as long as the series, which are never deleted.
using SeriesKey = boost::container::small_vector<const std::string*, 2>;

// Orders keys as their values would be ordered as strings, one after the
// other: the exposition lists series in that order.
struct SeriesKeyLess {
    using is_transparent = void;
    bool operator()(const SeriesKey& a, const SeriesKey& b) const;
    bool operator()(const SeriesKey& a, std::span<const std::string_view> b) const;
    bool operator()(std::span<const std::string_view> a, const SeriesKey& b) const;
};
}  // namespace detail

// A counter only goes up. A named counter (constructed with Opts) is a
// Collector; the counters of a vector are not.
class Counter : public Collector {
public:
    explicit Counter(Opts opts);
    explicit Counter(detail::InVec) {}
    Counter(const Counter&) = delete;
    Counter& operator=(const Counter&) = delete;

    void inc() { v_.add(1); }
    // Adds v; a negative v is ignored (a counter never decreases).
    void add(double v);
    double value() const { return v_.get(); }

    std::vector<std::string> familyNames() const override;
    void expose(std::string& out) const override;

private:
    template <class>
    friend class Vec;
    Counter() = default;
    void writeSamples(std::string& out, const std::string& name, std::string_view labels) const;
    std::shared_ptr<const detail::Desc> desc_;
    detail::AtomicDouble v_;
};

class Gauge : public Collector {
public:
    explicit Gauge(Opts opts);
    explicit Gauge(detail::InVec) {}
    Gauge(const Gauge&) = delete;
    Gauge& operator=(const Gauge&) = delete;

    void set(double v) { v_.set(v); }
    void inc() { v_.add(1); }
    void dec() { v_.add(-1); }
    void add(double v) { v_.add(v); }
    void sub(double v) { v_.add(-v); }
    double value() const { return v_.get(); }

    std::vector<std::string> familyNames() const override;
    void expose(std::string& out) const override;

private:
    template <class>
    friend class Vec;
    Gauge() = default;
    void writeSamples(std::string& out, const std::string& name, std::string_view labels) const;
    std::shared_ptr<const detail::Desc> desc_;
    detail::AtomicDouble v_;
};

class Histogram : public Collector {
public:
    // `buckets`: increasing upper bounds; the open-ended bucket is implicit.
    Histogram(Opts opts, std::vector<double> buckets);
    Histogram(detail::InVec, std::shared_ptr<const std::vector<double>> bounds) : Histogram(std::move(bounds)) {}
    Histogram(const Histogram&) = delete;
    Histogram& operator=(const Histogram&) = delete;

    void observe(double v);
    uint64_t count() const { return count_.load(std::memory_order_relaxed); }
    double sum() const { return sum_.get(); }
    const std::vector<double>& buckets() const { return *bounds_; }
    // Cumulative count of observations <= buckets()[i].
    uint64_t cumulativeCount(size_t i) const;

    std::vector<std::string> familyNames() const override;
    void expose(std::string& out) const override;

private:
    template <class>
    friend class Vec;
    explicit Histogram(std::shared_ptr<const std::vector<double>> bounds);
    void writeSamples(std::string& out, const std::string& name, std::string_view labels) const;
    std::shared_ptr<const detail::Desc> desc_;
    std::shared_ptr<const std::vector<double>> bounds_;
    std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket (not cumulative), last = +Inf
    std::atomic<uint64_t> count_{0};
    detail::AtomicDouble sum_;
};

// A labelled family of M (Counter, Gauge or Histogram).
template <class M>
class Vec : public Collector {
public:
    Vec(Opts opts, std::vector<std::string> labels);
    // Histogram vectors only.
    Vec(Opts opts, std::vector<std::string> labels, std::vector<double> buckets);
    Vec(const Vec&) = delete;
    Vec& operator=(const Vec&) = delete;

    // The series with these label values (in label order), created on first
    // use. A wrong number of values is a programming error (throws
    // std::invalid_argument).
    M& with(std::initializer_list<std::string_view> values);
    M& with(const std::vector<std::string>& values);
    // The number of series.
    size_t size() const;

    const std::vector<std::string>& labels() const { return desc_->labels; }

    std::vector<std::string> familyNames() const override { return {desc_->name}; }
    void expose(std::string& out) const override;

private:
    M& lookup(std::span<const std::string_view> values);
    std::shared_ptr<const detail::Desc> desc_;
    std::shared_ptr<const std::vector<double>> bounds_;
    mutable std::shared_mutex mu_;
    // The series made in place: a node each.
    std::map<detail::SeriesKey, M, detail::SeriesKeyLess> series_;
};

using CounterVec = Vec<Counter>;
using GaugeVec = Vec<Gauge>;
using HistogramVec = Vec<Histogram>;

// Collectors exposed in the order they were registered.
class Registry {
public:
    // Fails when a family name is already registered or the collector
    // already is.
    Status add(Collector& c);
    // add, or ends the program with a message: a conflict is a programming error.
    void mustRegister(Collector& c);
    // The text exposition format (version 0.0.4).
    std::string expose() const;

private:
    mutable std::mutex mu_;
    std::vector<Collector*> collectors_;
    std::vector<std::string> names_;
};

// Metrics of the process from /proc: process_cpu_seconds_total,
// process_open_fds, process_max_fds, process_virtual_memory_bytes,
// process_resident_memory_bytes, process_start_time_seconds.
class ProcessCollector : public Collector {
public:
    std::vector<std::string> familyNames() const override;
    void expose(std::string& out) const override;
};

// Number text as the exposition writes it: shortest round-trip form, Go's %g
// layout ("1e+06", "0.001"), "+Inf", "-Inf", "NaN".
std::string formatValue(double v);
// Label value escaping: backslash, double quote and newline.
std::string escapeLabelValue(std::string_view v);

}  // namespace tavro::metrics
