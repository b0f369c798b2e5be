// What the database keeps in memory for each device, section by section,
// and the CPU of the periodic file write, measured on a database file (for
// example the one a fleet benchmark run leaves with KEEP=1).
//
//   bench_dbmem <database file> [rounds]
//
// Memory is the allocator's bytes in use (jemalloc's "allocated", size
// classes included, as the fleet benchmark's live heap) and the blocks made
// through operator new, as the difference before and after dropping or
// making one part. The write's CPU is that of the writing thread: the first write
// after loading (every piece made), then rounds of the fleet's steady write:
// between two writes (15 s) a quarter of the devices (polled every 60 s)
// has a new status and version record.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "store/content.hpp"
#include "store/dbfile.hpp"

extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen) __attribute__((weak));

namespace {

std::atomic<int64_t> allocations{0};

}  // namespace

// Counts the blocks made through operator new.
void* operator new(size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    ++allocations;
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    --allocations;
    std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void* operator new[](size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

using namespace tavro;
using namespace tavro::store;

namespace {

struct Mark {
    int64_t allocated = 0;  // jemalloc's, size classes included
    int64_t count = 0;      // blocks
};

Mark mark() {
    Mark m;
    m.count = allocations;
    if (mallctl) {
        uint64_t epoch = 1;
        size_t len = sizeof epoch;
        mallctl("epoch", &epoch, &len, &epoch, len);
        size_t v = 0;
        len = sizeof v;
        if (mallctl("stats.allocated", &v, &len, nullptr, 0) == 0) m.allocated = static_cast<int64_t>(v);
    }
    return m;
}

double threadCPU() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int devices = 1;

void row(const char* what, const Mark& before, const Mark& after) {
    double a = static_cast<double>(after.allocated - before.allocated);
    double c = static_cast<double>(after.count - before.count);
    std::printf("%-60s %9.0f %7.1f\n", what, a / devices, c / devices);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_dbmem <database file> [rounds]\n");
        return 2;
    }
    int rounds = argc > 2 ? std::atoi(argv[2]) : 8;
    char tmpl[] = "/tmp/tavro_dbmem_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string out = dir + "/tavro.db";

    Mark m0 = mark();
    Content c;
    if (auto st = readDatabaseFile(argv[1], c); !st) {
        std::fprintf(stderr, "%s\n", st.error().message().c_str());
        return 1;
    }
    Mark m1 = mark();
    devices = std::max<int>(1, static_cast<int>(c.devices.size()));
    std::printf("%d devices, %zu statuses, %zu versions, %zu configurations, %zu folders\n", devices,
                c.deviceStatus.size(), c.deviceVersion.size(), c.deviceConfig.size(), c.folders.size());
    std::printf("%-60s %9s %7s\n", "per device", "bytes", "blocks");
    row("loaded database", m0, m1);

    // Configuration texts: what their compact forms hold (shared between
    // equal stages of a device).
    {
        size_t stored = 0, plain = 0, stages = 0;
        for (auto* e : c.deviceConfig.entries()) {
            std::vector<const CompactText*> seen;
            for (auto& [stage, cfg] : e->second) {
                ++stages;
                plain += cfg->Configuration.size();
                bool dup = false;
                for (auto* s : seen) dup = dup || s->sameAs(cfg->Configuration);
                if (!dup) stored += cfg->Configuration.storedSize();
                seen.push_back(&cfg->Configuration);
            }
        }
        std::printf("configuration stages %.2f a device, text %.0f bytes a stage, kept %.0f bytes a device\n",
                    static_cast<double>(stages) / devices, static_cast<double>(plain) / std::max<size_t>(stages, 1),
                    static_cast<double>(stored) / devices);
        // What a configuration stage costs to keep (compress) and to read.
        std::vector<std::string> texts;
        for (auto* e : c.deviceConfig.entries()) {
            if (texts.size() == 2000) break;
            if (!e->second.empty()) texts.push_back(e->second.begin()->second->Configuration.str());
        }
        double t0 = threadCPU();
        std::vector<CompactText> kept(texts.begin(), texts.end());
        double t1 = threadCPU();
        size_t n = 0;
        for (auto& k : kept) n += k.str().size();
        double t2 = threadCPU();
        if (!texts.empty())
            std::printf("configuration text: compress %.1f us, read %.1f us (%zu texts, %zu bytes read)\n",
                        (t1 - t0) / texts.size() * 1e6, (t2 - t1) / texts.size() * 1e6, texts.size(), n);
    }

    // The write cache section by section: a write of a content holding
    // that section only, into a cache of its own.
    bool cpuOnly = std::getenv("DBMEM_CPU_ONLY") != nullptr;  // for profiles of the write
    if (!cpuOnly) {
        Content warm;
        WriteCache wc;
        (void)writeDatabaseFile(out, warm, wc);  // the per-thread compressor, set up once
    }
    struct Sec {
        const char* name;
        void (*only)(const Content&, Content&);
    };
    const Sec secs[] = {
        {"write cache: devices", [](const Content& s, Content& d) { d.devices = s.devices; }},
        {"write cache: folders", [](const Content& s, Content& d) { d.folders = s.folders; }},
        {"write cache: deviceConfig", [](const Content& s, Content& d) { d.deviceConfig = s.deviceConfig; }},
        {"write cache: deviceStatus", [](const Content& s, Content& d) { d.deviceStatus = s.deviceStatus; }},
        {"write cache: deviceVersion", [](const Content& s, Content& d) { d.deviceVersion = s.deviceVersion; }},
    };
    for (auto& sec : cpuOnly ? std::span<const Sec>() : std::span<const Sec>(secs)) {
        Content only;
        sec.only(c, only);
        WriteCache wc;
        Mark a = mark();
        if (auto st = writeDatabaseFile(out, only, wc); !st) return 1;
        Mark b = mark();
        char label[96];
        std::snprintf(label, sizeof label, "%s (pieces %.0f)", sec.name, static_cast<double>(wc.bytes()) / devices);
        row(label, a, b);
    }

    // The records, section by section, as dropping them frees them (the
    // write caches above are gone; nothing else holds them).
    if (!cpuOnly) {
        Mark before = mark();
        auto drop = [&](const char* name, auto& records) {
            records = {};
            Mark after = mark();
            row(name, after, before);
            before = after;
        };
        drop("records: deviceStatus", c.deviceStatus);
        drop("records: deviceVersion", c.deviceVersion);
        drop("records: deviceError", c.deviceError);
        drop("records: devices", c.devices);
        drop("records: deviceConfig (texts included)", c.deviceConfig);
        drop("records: folders", c.folders);
    }

    // The write's CPU, on a fresh load.
    Content s;
    if (auto st = readDatabaseFile(argv[1], s); !st) return 1;
    WriteCache cache;
    double t0 = threadCPU();
    if (auto st = writeDatabaseFile(out, s, cache); !st) return 1;
    double first = threadCPU() - t0;
    std::vector<std::string> keys;
    for (auto* e : s.deviceStatus.sorted()) keys.push_back(e->first);
    std::vector<double> steady;
    Mark cacheBefore = mark();
    for (int r = 0; r < rounds; ++r) {
        ++s.gen;
        for (size_t n = r % 4; n < keys.size(); n += 4) {
            auto& k = keys[n];
            if (auto* st = s.deviceStatus.get(k)) {
                auto rec = std::make_shared<DeviceStatus>(**st);
                rec->UpdatedAt = rec->UpdatedAt.addSeconds(60);
                rec->Uptime += 60;
                s.deviceStatus.w(k, s.gen)[k] = std::move(rec);
            }
            if (auto* v = s.deviceVersion.get(k)) {
                auto rec = std::make_shared<DeviceVersion>(**v);
                rec->UpdatedAt = rec->UpdatedAt.addSeconds(60);
                s.deviceVersion.w(k, s.gen)[k] = std::move(rec);
            }
        }
        Content snap = s;
        ++s.gen;
        double c0 = threadCPU();
        if (auto st = writeDatabaseFile(out, snap, cache); !st) return 1;
        steady.push_back(threadCPU() - c0);
    }
    Mark cacheAfter = mark();
    std::sort(steady.begin(), steady.end());
    std::printf("write CPU: first after loading %.1f ms; steady (a quarter of statuses and versions new) median %.1f ms, "
                "best %.1f ms of %d; at one write per 15 s: %.4f of a core\n",
                first * 1e3, steady[steady.size() / 2] * 1e3, steady[0] * 1e3, rounds,
                steady[steady.size() / 2] / 15);
    std::printf("file %.1f MB; cache %.0f bytes of pieces a device (drift over the rounds %.0f bytes a device)\n",
                static_cast<double>(std::filesystem::file_size(out)) / 1e6, static_cast<double>(cache.bytes()) / devices,
                static_cast<double>(cacheAfter.allocated - cacheBefore.allocated) / devices);
    std::filesystem::remove_all(dir);
    return 0;
}
