// Micro-benchmark of the device list answer: the database listing, and the
// ordering and JSON encoding of N devices, each timed on its own.
//
//   bench_apilist [devices] [rounds] [tag] [changes]
//
// Before each answer `changes` devices (default 1) are stored again, as a
// status poll does; the first answer, with nothing kept, is timed apart.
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

#include "api/device_list.hpp"
#include "api/handlers.hpp"
#include "store/ramdb.hpp"

using namespace tavro;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    int devices = argc > 1 ? std::atoi(argv[1]) : 1000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
    std::string tag = argc > 3 ? argv[3] : "";
    int changes = argc > 4 ? std::atoi(argv[4]) : 1;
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
    // Each round first stores `changes` device records again, as status polls
    // do, so the list as a whole is new every round while most devices are not.
    std::vector<std::string> ids;
    auto listed = (*db)->ListDevices();
    for (auto& d : *listed) ids.push_back(d.DeviceID);
    std::vector<std::string> filter;
    if (!tag.empty()) filter.push_back(tag);
    api::DeviceListEncoder encoder;
    double list = 0, encode = 0, cold = 0;
    size_t bytes = 0;
    for (int r = 0; r <= rounds; ++r) {
        for (int k = 0; k < changes && r > 0; ++k) {
            auto d = (*db)->GetDevice(ids[rng() % ids.size()]);
            (void)(*db)->SetDevice(*d);
        }
        auto t0 = Clock::now();
        auto shared = (*db)->ListSharedDevices(filter);
        auto t1 = Clock::now();
        std::string body = encoder.encode(*shared);
        body.push_back('\n');
        auto t2 = Clock::now();
        bytes = body.size();
        if (r == 0) continue;  // the first answer warms up the allocator and the kept encodings
        list += std::chrono::duration<double, std::micro>(t1 - t0).count();
        encode += std::chrono::duration<double, std::micro>(t2 - t1).count();
    }
    // Answers with nothing kept, each by a new encoder: every device is encoded.
    const int coldRounds = 5;
    for (int r = 0; r < coldRounds; ++r) {
        api::DeviceListEncoder fresh;
        auto t0 = Clock::now();
        auto shared = (*db)->ListSharedDevices(filter);
        std::string body = fresh.encode(*shared);
        cold += std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / coldRounds;
    }
    std::printf("%d devices, %zu bytes, %d changed per answer: list %.0f us, order and encode %.0f us, total %.0f us per answer"
                " (%.0f us with nothing kept)\n",
                devices, bytes, changes, list / rounds, encode / rounds, (list + encode) / rounds, cold);
    std::filesystem::remove_all(dir);
}
