// Micro-benchmark of the device list answer: the database listing, the sort
// by label and the JSON encoding of N devices, each timed on its own.
//
//   bench_apilist [devices] [rounds] [tag]
//
// With a tag, every device also carries it and the listing is the one of
// that tag (the answer to GET /api/v1/devices?tags=...).
//
// Run it with MALLOC_TRIM_THRESHOLD_=33554432 MALLOC_MMAP_THRESHOLD_=16777216
// to see it with the allocator settings tavrosrv uses.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "api/handlers.hpp"
#include "store/ramdb.hpp"

using namespace tavro;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    int devices = argc > 1 ? std::atoi(argv[1]) : 1000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
    std::string tag = argc > 3 ? argv[3] : "";
    auto dir = std::filesystem::temp_directory_path() / ("bench-apilist-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto db = newRAMDB((dir / "tavro.db").string(), "");
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().message().c_str());
        return 1;
    }
    std::mt19937 rng(1);
    for (int i = 0; i < devices; ++i) {
        Device d;
        // Device IDs look random: 56 base32 characters in groups of seven.
        std::string id;
        for (int k = 0; k < 56; ++k) {
            if (k > 0 && k % 7 == 0) id.push_back('-');
            id.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"[rng() % 32]);
        }
        d.DeviceID = id;
        d.APIKey = "key-" + std::to_string(i);
        d.APIPort = 8384;
        d.APIReverseHTTP = true;
        d.Label = "bench device " + std::to_string((i * 7919) % devices);
        (void)(*db)->SetDevice(d);
        if (i % 3 == 0) (void)(*db)->SetDeviceTag(d.DeviceID, "tag" + std::to_string(i % 10));
        if (!tag.empty()) (void)(*db)->SetDeviceTag(d.DeviceID, tag);
    }
    double list = 0, sort = 0, json = 0;
    size_t bytes = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        auto all = tag.empty() ? (*db)->ListDevices() : (*db)->ListDevicesWithTag(tag);
        auto t1 = Clock::now();
        api::sortDeviceSlice(*all);
        auto t2 = Clock::now();
        JsonWriter w("    ");
        api::writeList(w, *all, false);
        std::string body = w.take();
        body.push_back('\n');
        auto t3 = Clock::now();
        bytes = body.size();
        list += std::chrono::duration<double, std::micro>(t1 - t0).count();
        sort += std::chrono::duration<double, std::micro>(t2 - t1).count();
        json += std::chrono::duration<double, std::micro>(t3 - t2).count();
    }
    std::printf("%d devices, %zu bytes: list %.0f us, sort %.0f us, json %.0f us, total %.0f us per answer\n", devices,
                bytes, list / rounds, sort / rounds, json / rounds, (list + sort + json) / rounds);
    std::filesystem::remove_all(dir);
}
