/*
 * Holds the metric values, their text exposition, and the collector that reads process figures
 * from /proc. A named metric validates its name when constructed and owns its descriptor, while a
 * vector keeps one descriptor for the whole family and builds unlabelled-looking series inside its
 * map. Updates are relaxed atomic operations, so an exposition taken meanwhile is not one
 * consistent instant. A scrape runs from Registry::expose through each collector's expose, which
 * writes the header and then the samples. Label values are interned process-wide, so series keys
 * are small lists of pointers.
 */
#include "metrics/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>

#include "common/format.hpp"

namespace tavro::metrics {

std::string Opts::fullName() const {
    std::string out;
    for (const std::string* p : {&nameSpace, &subsystem, &name}) {
        if (p->empty()) continue;
        if (!out.empty()) out += '_';
        out += *p;
    }
    return out;
}

namespace detail {

namespace {
// These two overloads let keyLess compare a stored key (pointers to interned strings) with the
// plain views of a lookup, without building a key first.
std::string_view value(const std::string* v) { return *v; }
std::string_view value(std::string_view v) { return v; }

// The label values of all series, one copy of each.
const std::string* internValue(std::string_view v) {
    // A std::set never moves its nodes and nothing is erased here, so a returned pointer stays
    // valid. Lookup callers already hold a vector's lock when they take this mutex, so no vector
    // lock may be taken while it is held.
    static std::mutex mu;
    static std::set<std::string, std::less<>> values;
    std::lock_guard lock(mu);
    auto it = values.find(v);
    if (it == values.end()) it = values.emplace(v).first;
    return &*it;
}

template <class A, class B>
bool keyLess(const A& a, const B& b) {
    // Compares the texts position by position and lets a shorter key go first when it is a prefix:
    // {"a"} sorts before {"a","b"}, and that before {"b"}. It must not compare the pointers, which
    // would make the series order depend on memory addresses.
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        std::string_view x = value(a[i]), y = value(b[i]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}
}  // namespace

bool SeriesKeyLess::operator()(const SeriesKey& a, const SeriesKey& b) const { return keyLess(a, b); }
bool SeriesKeyLess::operator()(const SeriesKey& a, std::span<const std::string_view> b) const { return keyLess(a, b); }
bool SeriesKeyLess::operator()(std::span<const std::string_view> a, const SeriesKey& b) const { return keyLess(a, b); }

uint64_t AtomicDouble::toBits(double v) { return std::bit_cast<uint64_t>(v); }
double AtomicDouble::fromBits(uint64_t b) { return std::bit_cast<double>(b); }
// There is no lock: a failed exchange reloads `old` with the current bits, so the next round adds
// v to the fresh value and no concurrent update is lost. The weak form may also fail for no
// reason, which the loop absorbs.
void AtomicDouble::add(double v) {
    uint64_t old = bits_.load(std::memory_order_relaxed);
    while (!bits_.compare_exchange_weak(old, toBits(fromBits(old) + v), std::memory_order_relaxed)) {
    }
}
}  // namespace detail

namespace {

// Letters, digits, "_" and ":" are accepted, with no digit in first place: "http2_total" passes,
// "2xx_total" does not.
bool validMetricName(std::string_view n) {
    if (n.empty()) return false;
    for (size_t i = 0; i < n.size(); ++i) {
        char c = n[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (i > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

// Stricter than metric names: no colon, and a leading "__" is refused because Prometheus reserves
// it for internal labels.
bool validLabelName(std::string_view n) {
    if (n.empty() || n.starts_with("__")) return false;
    for (size_t i = 0; i < n.size(); ++i) {
        char c = n[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

// Throws std::invalid_argument on a bad name, so a metric that got constructed has names that can
// be written without escaping.
std::shared_ptr<const detail::Desc> makeDesc(const Opts& opts, std::string type, std::vector<std::string> labels) {
    auto d = std::make_shared<detail::Desc>();
    d->name = opts.fullName();
    d->help = opts.help;
    d->type = std::move(type);
    d->labels = std::move(labels);
    if (!validMetricName(d->name)) throw std::invalid_argument("invalid metric name \"" + d->name + "\"");
    for (auto& l : d->labels) {
        // A histogram writes its own "le" label on each bucket line, so a family label of that
        // name would appear twice.
        if (!validLabelName(l) || (d->type == "histogram" && l == "le")) {
            throw std::invalid_argument("invalid label name \"" + l + "\" in " + d->name);
        }
    }
    return d;
}

std::shared_ptr<const std::vector<double>> makeBounds(std::vector<double> b) {
    for (size_t i = 0; i < b.size(); ++i) {
        // Written as a negated "greater than" so that equal neighbours are refused too: {1, 1}
        // throws.
        if (std::isnan(b[i]) || (i > 0 && !(b[i] > b[i - 1]))) {
            throw std::invalid_argument("histogram buckets must be in increasing order");
        }
    }
    // The order check comes first, so +Inf can only be the last element: {1, 2, +Inf} becomes {1,
    // 2}. An empty list is allowed and leaves just the implicit bucket.
    if (!b.empty() && std::isinf(b.back()) && b.back() > 0) b.pop_back();  // +Inf is implicit
    return std::make_shared<const std::vector<double>>(std::move(b));
}

// Double quotes stay as they are, since help text is not written inside quotes; a raw newline
// would end the comment line early.
std::string escapeHelp(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

void writeHeader(std::string& out, const detail::Desc& d) {
    out += "# HELP ";
    out += d.name;
    out += ' ';
    out += escapeHelp(d.help);
    out += "\n# TYPE ";
    out += d.name;
    out += ' ';
    out += d.type;
    out += '\n';
}

// `labels` is the inner text of the braces ("a=\"x\",b=\"y\"") or empty.
void writeSample(std::string& out, std::string_view name, std::string_view labels, double v) {
    out += name;
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += ' ';
    out += formatValue(v);
    out += '\n';
}

// Pairs names and values by position, which relies on lookup having checked that their counts
// match.
std::string labelText(const std::vector<std::string>& names, const detail::SeriesKey& values) {
    std::string s;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) s += ',';
        s += names[i];
        s += "=\"";
        s += escapeLabelValue(*values[i]);
        s += '"';
    }
    return s;
}

}  // namespace

std::string formatValue(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    if (v == 0) return std::signbit(v) ? "-0" : "0";
    char buf[64];
    // Without a precision, to_chars gives the shortest text that reads back as the same double.
    // The scientific form is made first because its exponent decides the layout.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    auto e = sci.find('e');
    int exp = std::atoi(sci.c_str() + e + 1);
    // 100000 has exponent 5 and stays "100000", while 1000000 becomes "1e+06"; 0.0001 stays fixed
    // and 0.00001 becomes "1e-05".
    if (exp < -4 || exp >= 6) {
        // Go's layout: mantissa, "e", sign and at least two exponent digits.
        std::string mant = sci.substr(0, e);
        int a = std::abs(exp);
        return mant + (exp < 0 ? "e-" : "e+") + (a < 10 ? "0" : "") + std::to_string(a);
    }
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::string escapeLabelValue(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// ---- Counter ----

Counter::Counter(Opts opts) : desc_(makeDesc(opts, "counter", {})) {}

void Counter::add(double v) {
    // The comparison is also false for NaN, which would otherwise stick in the total for good.
    if (v > 0) v_.add(v);
}

std::vector<std::string> Counter::familyNames() const { return {desc_->name}; }

void Counter::writeSamples(std::string& out, const std::string& name, std::string_view labels) const {
    writeSample(out, name, labels, value());
}

// For named counters only: a vector's series has no descriptor, so the vector calls writeSamples
// directly with its own name and label text. Gauge and Histogram are split the same way.
void Counter::expose(std::string& out) const {
    writeHeader(out, *desc_);
    writeSamples(out, desc_->name, {});
}

// ---- Gauge ----

Gauge::Gauge(Opts opts) : desc_(makeDesc(opts, "gauge", {})) {}

std::vector<std::string> Gauge::familyNames() const { return {desc_->name}; }

void Gauge::writeSamples(std::string& out, const std::string& name, std::string_view labels) const {
    writeSample(out, name, labels, value());
}

void Gauge::expose(std::string& out) const {
    writeHeader(out, *desc_);
    writeSamples(out, desc_->name, {});
}

// ---- Histogram ----

Histogram::Histogram(std::shared_ptr<const std::vector<double>> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_->size() + 1]) {
    // There is one slot more than there are bounds; the last one takes values above the highest
    // bound.
    for (size_t i = 0; i <= bounds_->size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

Histogram::Histogram(Opts opts, std::vector<double> buckets) : Histogram(makeBounds(std::move(buckets))) {
    // Assigned in the body because a delegating constructor cannot initialise members itself.
    desc_ = makeDesc(opts, "histogram", {});
}

void Histogram::observe(double v) {
    const auto& b = *bounds_;
    // Bounds are inclusive: with {0.1, 0.5}, a value of 0.5 goes to slot 1 and 0.7 to slot 2, the
    // open-ended one.
    size_t i = std::lower_bound(b.begin(), b.end(), v) - b.begin();  // first bound >= v
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    sum_.add(v);
    count_.fetch_add(1, std::memory_order_relaxed);
}

// Slots hold separate counts, so they are summed on each call: with {2, 3, 1}, index 1 gives 5. An
// index past the last slot gives the sum of them all.
uint64_t Histogram::cumulativeCount(size_t i) const {
    uint64_t n = 0;
    for (size_t k = 0; k <= i && k <= bounds_->size(); ++k) n += counts_[k].load(std::memory_order_relaxed);
    return n;
}

std::vector<std::string> Histogram::familyNames() const { return {desc_->name}; }

void Histogram::writeSamples(std::string& out, const std::string& name, std::string_view labels) const {
    std::string prefix(labels);
    // The comma is added only when the series has labels, as "le" follows in the same braces.
    if (!prefix.empty()) prefix += ',';
    const auto& b = *bounds_;
    uint64_t cum = 0;
    for (size_t i = 0; i < b.size(); ++i) {
        // The format wants cumulative buckets: slots {2, 3, 1} are written as 2, 5 and 6.
        cum += counts_[i].load(std::memory_order_relaxed);
        writeSample(out, name + "_bucket", prefix + "le=\"" + formatValue(b[i]) + "\"", static_cast<double>(cum));
    }
    cum += counts_[b.size()].load(std::memory_order_relaxed);
    // Count at least the buckets' total so that the exposition stays consistent
    // while observations race with it.
    uint64_t total = std::max(cum, count());
    writeSample(out, name + "_bucket", prefix + "le=\"+Inf\"", static_cast<double>(total));
    writeSample(out, name + "_sum", labels, sum());
    writeSample(out, name + "_count", labels, static_cast<double>(total));
}

void Histogram::expose(std::string& out) const {
    writeHeader(out, *desc_);
    writeSamples(out, desc_->name, {});
}

// ---- Vec ----

template <class M>
Vec<M>::Vec(Opts opts, std::vector<std::string> labels) {
    if constexpr (std::is_same_v<M, Counter>) {
        desc_ = makeDesc(opts, "counter", std::move(labels));
    } else if constexpr (std::is_same_v<M, Gauge>) {
        desc_ = makeDesc(opts, "gauge", std::move(labels));
    } else {
        // Thrown at run time because the explicit instantiations below compile each constructor
        // for all three metric types; a static_assert here would break the build.
        throw std::invalid_argument("a histogram vector needs buckets");
    }
}

template <class M>
Vec<M>::Vec(Opts opts, std::vector<std::string> labels, std::vector<double> buckets) {
    if constexpr (!std::is_same_v<M, Histogram>) {
        throw std::invalid_argument("buckets given for a vector that is not a histogram");
    } else {
        desc_ = makeDesc(opts, "histogram", std::move(labels));
        bounds_ = makeBounds(std::move(buckets));
    }
}

template <class M>
M& Vec<M>::lookup(std::span<const std::string_view> values) {
    if (values.size() != desc_->labels.size()) {
        throw std::invalid_argument(strprintf("%s: %d label values given, %d expected", desc_->name, values.size(),
                                              desc_->labels.size()));
    }
    {
        std::shared_lock lock(mu_);
        // Searches with the caller's views through the transparent comparator, so finding an
        // existing series builds no key and interns nothing.
        auto it = series_.find(values);
        if (it != series_.end()) return it->second;
    }
    std::unique_lock lock(mu_);
    // Another thread may have created the series between the release of the shared lock and this
    // one, so it is looked up again before inserting.
    auto it = series_.find(values);
    if (it != series_.end()) return it->second;
    detail::SeriesKey key;
    for (auto v : values) key.push_back(detail::internValue(v));
    if constexpr (std::is_same_v<M, Histogram>) {
        // Metrics can be neither copied nor moved, so the object is constructed inside the map
        // node. Map nodes stay put, which keeps the returned reference valid after the lock is
        // gone. All series of a histogram vector share one bounds list.
        it = series_.emplace(std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                             std::forward_as_tuple(detail::InVec{}, bounds_)).first;
    } else {
        it = series_.emplace(std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                             std::forward_as_tuple(detail::InVec{})).first;
    }
    return it->second;
}

template <class M>
M& Vec<M>::with(std::initializer_list<std::string_view> values) {
    return lookup(std::span<const std::string_view>(values.begin(), values.size()));
}

template <class M>
M& Vec<M>::with(const std::vector<std::string>& values) {
    // The views point into the caller's strings and are needed only during the lookup; new values
    // are copied when interned.
    std::vector<std::string_view> v(values.begin(), values.end());
    return lookup(v);
}

template <class M>
size_t Vec<M>::size() const {
    std::shared_lock lock(mu_);
    return series_.size();
}

template <class M>
void Vec<M>::expose(std::string& out) const {
    // Held while all samples are written: existing series can still be updated through their
    // references, but creating one waits.
    std::shared_lock lock(mu_);
    if (series_.empty()) return;
    writeHeader(out, *desc_);
    for (const auto& [values, m] : series_) m.writeSamples(out, desc_->name, labelText(desc_->labels, values));
}

// The template bodies live in this source file, so other sources can use only the types
// instantiated here.
template class Vec<Counter>;
template class Vec<Gauge>;
template class Vec<Histogram>;

// ---- Registry ----

Status Registry::add(Collector& c) {
    std::lock_guard lock(mu_);
    if (std::find(collectors_.begin(), collectors_.end(), &c) != collectors_.end()) {
        return fail("duplicate metrics collector registration attempted");
    }
    auto names = c.familyNames();
    // Names are all checked before either list changes, so a refused collector leaves the registry
    // as it was.
    for (auto& n : names) {
        if (std::find(names_.begin(), names_.end(), n) != names_.end()) {
            return fail(strprintf("duplicate metrics collector registration attempted: %q", n));
        }
    }
    // Only the address is kept and there is no way to unregister, so the collector must outlive
    // every later call of expose.
    collectors_.push_back(&c);
    names_.insert(names_.end(), names.begin(), names.end());
    return {};
}

void Registry::mustRegister(Collector& c) {
    if (auto st = add(c); !st) {
        std::fprintf(stderr, "metrics: %s\n", st.error().message().c_str());
        std::abort();
    }
}

std::string Registry::expose() const {
    // The lock is held while collectors write, so a collector must not call back into the same
    // registry from its expose.
    std::lock_guard lock(mu_);
    std::string out;
    for (auto* c : collectors_) c->expose(out);
    return out;
}

// ---- ProcessCollector ----

namespace {

struct ProcStat {
    // Becomes true only at the end of readProcStat; until then the figures must not be exposed.
    bool ok = false;
    double cpuSeconds = 0;
    double virtualBytes = 0;
    double residentBytes = 0;
    double startTime = 0;
};

ProcStat readProcStat() {
    ProcStat ps;
    std::ifstream f("/proc/self/stat");
    std::string line;
    if (!std::getline(f, line)) return ps;
    // The command name (field 2) may hold blanks and parentheses: skip to its last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) return ps;
    // Skips the parenthesis and the blank after it. Since the first word is then field 3, field n
    // sits at index n - 3.
    std::istringstream in(line.substr(close + 2));
    std::vector<std::string> fields;  // fields[0] is field 3 (state)
    for (std::string w; in >> w;) fields.push_back(w);
    // Index 21, the resident size, is the highest one read below.
    if (fields.size() < 22) return ps;
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    double pageSize = static_cast<double>(sysconf(_SC_PAGESIZE));
    double utime = std::strtod(fields[11].c_str(), nullptr);  // field 14
    double stime = std::strtod(fields[12].c_str(), nullptr);  // field 15
    double start = std::strtod(fields[19].c_str(), nullptr);  // field 22
    ps.virtualBytes = std::strtod(fields[20].c_str(), nullptr);
    // The kernel gives this one in pages, unlike the virtual size, which is already in bytes.
    ps.residentBytes = std::strtod(fields[21].c_str(), nullptr) * pageSize;
    // Both times are in clock ticks: 250 user and 50 system ticks at 100 per second make 3
    // seconds.
    ps.cpuSeconds = (utime + stime) / ticks;
    double btime = 0;
    std::ifstream sf("/proc/stat");
    for (std::string l; std::getline(sf, l);) {
        if (l.rfind("btime ", 0) == 0) {
            btime = std::strtod(l.c_str() + 6, nullptr);
            break;
        }
    }
    // The start is counted in ticks since boot and btime is the boot's Unix time: 1700000000 plus
    // 12345 ticks at 100 per second gives 1700000123.45.
    ps.startTime = btime + start / ticks;
    ps.ok = true;
    return ps;
}

int countOpenFDs() {
    DIR* d = opendir("/proc/self/fd");
    // -1 tells the caller that the count is unknown, so that the family is left out and not shown
    // as zero.
    if (!d) return -1;
    int n = 0;
    while (auto* e = readdir(d)) {
        // Leaves out "." and ".."; the other entries are named by descriptor number.
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n - 1;  // the directory stream's own descriptor
}

// Writes a complete family with a single unlabelled sample, using a descriptor that lives only for
// this call.
void family(std::string& out, const char* name, const char* help, const char* type, double v) {
    detail::Desc d{name, help, type, {}};
    writeHeader(out, d);
    writeSample(out, name, {}, v);
}

}  // namespace

std::vector<std::string> ProcessCollector::familyNames() const {
    // Must list the same names as expose writes, because the registry detects conflicts from this
    // list alone. A name stays claimed even when its family is left out of a scrape.
    return {"process_cpu_seconds_total", "process_open_fds", "process_max_fds", "process_virtual_memory_bytes",
            "process_resident_memory_bytes", "process_start_time_seconds"};
}

void ProcessCollector::expose(std::string& out) const {
    // Figures are read anew for each scrape. A source that cannot be read drops its own families
    // and leaves the others.
    ProcStat ps = readProcStat();
    if (ps.ok) family(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter", ps.cpuSeconds);
    int fds = countOpenFDs();
    if (fds >= 0) family(out, "process_open_fds", "Number of open file descriptors.", "gauge", fds);
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        // The soft limit is the one reported; an unlimited one is written as "+Inf", not as the
        // huge integer that stands for it.
        double max = rl.rlim_cur == RLIM_INFINITY ? std::numeric_limits<double>::infinity() : static_cast<double>(rl.rlim_cur);
        family(out, "process_max_fds", "Maximum number of open file descriptors.", "gauge", max);
    }
    if (ps.ok) {
        family(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge", ps.virtualBytes);
        family(out, "process_resident_memory_bytes", "Resident memory size in bytes.", "gauge", ps.residentBytes);
        family(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.", "gauge",
               ps.startTime);
    }
}

}  // namespace tavro::metrics
