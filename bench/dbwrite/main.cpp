// The database file write and load against plain gzip / zcat of the same
// bytes, in one run. A synthetic fleet: 10,000 devices with status, version
// and a polled configuration of about 20 KB each, 50,000 folder summaries
// and 200 templates.
//
//   bench_dbwrite [devices] [rounds]     (best of the rounds is printed)
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file.hpp"
#include "common/format.hpp"
#include "common/json.hpp"
#include "store/gzip.hpp"
#include "store/ramdb.hpp"

using namespace tavro;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// CPU time of the calling thread only. A caller has to read it before and after on the thread that
// does the work; what other threads spend is not in the difference.
double threadCPU() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Derives the same ID from the same n on each call, so the parts of the benchmark can name a
// device without keeping a list. 63 characters: eight groups of seven letters or digits with seven
// dashes between them.
std::string deviceID(int n) {
    static const char alpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string s;
    // The + 1 keeps the state from being zero for n = 0; the shifts and XORs below would leave a
    // zero state at zero and repeat one letter. The multiplier is odd, so different n start from
    // different states.
    uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(n + 1);
    for (int k = 0; k < 63; ++k) {
        if (k % 8 == 7) {
            s.push_back('-');
            continue;
        }
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s.push_back(alpha[x & 31]);
    }
    return s;
}

// A configuration shaped like a Syncthing one: folders with their devices,
// the device list, options and GUI settings; about 20 KB.
std::string configuration(int n, int devices) {
    // The text depends only on n and devices, so a call with another n gives a real change to
    // store. It lists 12 devices and 6 folders, with the IDs taken modulo devices to stay inside
    // the fleet.
    std::string c = "{\n  \"devices\": [\n";
    for (int k = 0; k < 12; ++k) {
        c += strprintf(
            "    {\n      \"addresses\": [\n        \"dynamic\"\n      ],\n      \"allowedNetworks\": [],\n"
            "      \"autoAcceptFolders\": false,\n      \"certName\": \"\",\n      \"compression\": \"metadata\",\n"
            "      \"deviceID\": \"%s\",\n      \"ignoredFolders\": [],\n      \"introducedBy\": \"\",\n"
            "      \"introducer\": false,\n      \"maxRecvKbps\": 0,\n      \"maxRequestKiB\": 0,\n      \"maxSendKbps\": 0,\n"
            "      \"name\": \"device-%d\",\n      \"numConnections\": 0,\n      \"paused\": false,\n"
            "      \"remoteGUIPort\": 0,\n      \"skipIntroductionRemovals\": false,\n      \"untrusted\": false\n    },\n",
            deviceID((n + k * 7919) % devices), (n + k) % devices);
    }
    // Cuts the comma and newline after the last device, since JSON allows no trailing comma.
    c.resize(c.size() - 2);
    c += "\n  ],\n  \"folders\": [\n";
    for (int k = 0; k < 6; ++k) {
        // Folder ids advance by five per device while six are listed, so neighbours overlap:
        // device 0 has folder-00000 to folder-00005, device 1 starts at folder-00005. Past 10,000
        // the ids wrap, and device 2000 is back at folder-00000. The doubled percent sign prints
        // as one.
        c += strprintf(
            "    {\n      \"autoNormalize\": true,\n      \"blockPullOrder\": \"standard\",\n      \"caseSensitiveFS\": false,\n"
            "      \"copiers\": 0,\n      \"copyOwnershipFromParent\": false,\n      \"copyRangeMethod\": \"standard\",\n"
            "      \"devices\": [\n        {\n          \"deviceID\": \"%s\",\n          \"encryptionPassword\": \"\",\n"
            "          \"introducedBy\": \"\"\n        },\n        {\n          \"deviceID\": \"%s\",\n"
            "          \"encryptionPassword\": \"\",\n          \"introducedBy\": \"\"\n        }\n      ],\n"
            "      \"disableFsync\": false,\n      \"disableSparseFiles\": false,\n      \"disableTempIndexes\": false,\n"
            "      \"filesystemType\": \"basic\",\n      \"fsWatcherDelayS\": 10,\n      \"fsWatcherEnabled\": true,\n"
            "      \"hashers\": 0,\n      \"id\": \"folder-%05d\",\n      \"ignoreDelete\": false,\n      \"ignorePerms\": false,\n"
            "      \"junctionsAsDirs\": false,\n      \"label\": \"Folder %d\",\n      \"markerName\": \".stfolder\",\n"
            "      \"maxConcurrentWrites\": 2,\n      \"maxConflicts\": 10,\n      \"minDiskFree\": {\n        \"unit\": \"%%\",\n"
            "        \"value\": 1\n      },\n      \"modTimeWindowS\": 0,\n      \"order\": \"random\",\n      \"path\": \"/srv/data/%d/%d\",\n"
            "      \"paused\": false,\n      \"pullerMaxPendingKiB\": 0,\n      \"pullerPauseS\": 0,\n      \"rescanIntervalS\": 3600,\n"
            "      \"scanProgressIntervalS\": 0,\n      \"type\": \"sendreceive\",\n      \"versioning\": {\n"
            "        \"cleanupIntervalS\": 3600,\n        \"fsPath\": \"\",\n        \"fsType\": \"basic\",\n        \"params\": {},\n"
            "        \"type\": \"\"\n      },\n      \"weakHashThresholdPct\": 25\n    },\n",
            deviceID(n), deviceID((n + k + 1) % devices), (n * 5 + k) % 10000, k, n, k);
    }
    c.resize(c.size() - 2);
    c += strprintf(
        "\n  ],\n  \"gui\": {\n    \"address\": \"127.0.0.1:8384\",\n    \"apiKey\": \"key-%08d\",\n    \"enabled\": true,\n"
        "    \"insecureAdminAccess\": false,\n    \"theme\": \"default\",\n    \"useTLS\": false,\n    \"user\": \"\"\n  },\n"
        "  \"options\": {\n    \"announceLANAddresses\": true,\n    \"autoUpgradeIntervalH\": 12,\n"
        "    \"globalAnnounceEnabled\": true,\n    \"globalAnnounceServers\": [\n      \"default\"\n    ],\n"
        "    \"listenAddresses\": [\n      \"default\"\n    ],\n    \"localAnnounceEnabled\": true,\n    \"localAnnouncePort\": 21027,\n"
        "    \"maxRecvKbps\": 0,\n    \"maxSendKbps\": 0,\n    \"natEnabled\": true,\n    \"relaysEnabled\": true,\n"
        "    \"urAccepted\": -1,\n    \"urUniqueId\": \"u%07d\"\n  },\n  \"version\": 37\n}",
        n, n);
    return c;
}

// Runs a shell command and returns its wall time.
double timeCommand(const std::string& cmd) {
    auto t = Clock::now();
    // The shell's start-up is part of the time. A failed command ends the benchmark, because its
    // time would not be comparable.
    int rc = std::system(cmd.c_str());
    if (rc != 0) {
        std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
        std::exit(1);
    }
    return since(t);
}

// The best of the rounds: the machine is shared, the fastest run is the
// least disturbed one.
double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
    int devices = argc > 1 ? std::atoi(argv[1]) : 10000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    // mkdtemp writes the final name over the X's, so the template has to be a writable array. The
    // directory is new, so the store below starts without a file.
    char tmpl[] = "/tmp/tavro_bench_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string path = dir + "/tavro.db";

    auto opened = newRAMDB(path, "");
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().message().c_str());
        return 1;
    }
    auto db = *opened;
    auto t = Clock::now();
    size_t configBytes = 0;
    for (int n = 0; n < devices; ++n) {
        std::string id = deviceID(n);
        (void)db->SetDevice(Device{id, strprintf("key-%08d", n), 8384, strprintf("10.%d.%d.%d", n >> 16, (n >> 8) & 255, n & 255),
                                   n % 10 == 0, strprintf("Device %d", n), {}, Time{}, Time{}});
        (void)db->SetDeviceTag(id, strprintf("site-%d", n % 50));
        (void)db->SetDeviceStatus(DeviceStatus{id, 50000000 + n, 0.25 * (n % 7), true, 2, 40 + n % 20, "/", 90000000, "/home/st", 3600 + n});
        (void)db->SetDeviceVersion(DeviceVersion{id, "amd64", "Fermium Flea", "syncthing v1.27.2 \"Fermium Flea\" (go1.21 linux-amd64)", "linux", "v1.27.2"});
        (void)db->SetDeviceError(id, n % 13 == 0 ? std::optional<std::string>("connection refused") : std::nullopt);
        std::string cfg = configuration(n, devices);
        configBytes += cfg.size();
        (void)db->SetDeviceConfig(id, "polled", cfg, false);
        for (int k = 0; k < 5; ++k) {
            DeviceFolderSummary s;
            s.Device = id;
            // The same ids as the first five folders of the device's configuration. Across 10,000
            // devices each of the 10,000 folders gets five summaries, from devices 2000 apart.
            s.Folder = strprintf("folder-%05d", (n * 5 + k) % 10000);
            // The LL constant makes the product 64-bit: device 9999 with k = 4 gives
            // 10,003,000,000, too large for 32 bits.
            s.GlobalBytes = 1000000LL * (n + k);
            s.GlobalFiles = 1000 + n;
            s.GlobalDirectories = 100 + k;
            s.LocalBytes = s.GlobalBytes;
            s.LocalFiles = s.GlobalFiles;
            s.InSyncBytes = s.GlobalBytes;
            s.InSyncFiles = s.GlobalFiles;
            s.NeedFiles = n % 3;
            s.Sequence = 100000 + n;
            s.Version = 100000 + n;
            (void)db->SetDeviceFolderSummary(s);
        }
    }
    for (int k = 0; k < 200; ++k) {
        // Tags are dealt out over 50 sites, as for the devices, so each site has four templates: k
        // = 3, 53, 103 and 153 carry site-3. Priorities run from 0 to 9.
        auto id = db->SetTemplate(Template{0, strprintf("template %d", k), k % 10, "options", "set",
                                           strprintf("{ \"relaysEnabled\": %s, \"note\": \"{{ .Device.Label }} %d\" }", k % 2 ? "true" : "false", k),
                                           {}, Time{}, Time{}});
        (void)db->SetTemplateTag(*id, strprintf("site-%d", k % 50));
    }
    std::printf("built %d devices (%.1f MB of configurations), %d summaries, 200 templates in %.2f s\n", devices,
                configBytes / 1e6, devices * 5, since(t));

    std::vector<double> ours, theirs, loads, zcats, parses;
    // This write takes a snapshot of the built store, so the first changes timed below are the
    // ones that pay for copying the maps.
    if (auto st = db->WriteNow(); !st) {
        std::fprintf(stderr, "write: %s\n", st.error().message().c_str());
        return 1;
    }
    // The first change of each map after a snapshot copies that map (its
    // pointers); later changes do not.
    double firstOps[3], laterOps[3];
    for (int pass = 0; pass < 2; ++pass) {
        double* out = pass == 0 ? firstOps : laterOps;
        // Pass 1 changes another device than pass 0, so it measures a change to a record not yet
        // touched in maps that are already copied.
        std::string id = deviceID(pass);
        // Built before the clock starts. The offset of 7 makes the text differ from the one stored
        // for this device, so the store gets a changed configuration.
        std::string cfg = configuration(pass + 7, devices);
        DeviceFolderSummary s;
        s.Device = id;
        s.Folder = strprintf("folder-%05d", (pass * 5) % 10000);
        auto t0 = Clock::now();
        (void)db->SetDevice(Device{id, "k", 8384, "10.0.0.1", false, "changed", {}, Time{}, Time{}});
        out[0] = since(t0);
        t0 = Clock::now();
        (void)db->SetDeviceFolderSummary(s);
        out[1] = since(t0);
        t0 = Clock::now();
        (void)db->SetDeviceConfig(id, "polled", cfg, false);
        out[2] = since(t0);
    }

    // Changes made while a write runs: the write holds no lock while it
    // serialises and compresses, so an operation waits at most for a
    // copy-on-write of the maps it touches.
    double worst[3] = {0, 0, 0};
    int ops = 0;
    {
        // Cleared by the writer thread after WriteNow returns; the loop below keeps changing
        // records until it sees that. It is atomic because two threads use it.
        std::atomic<bool> writing{true};
        std::thread w([&] {
            (void)db->WriteNow();
            writing = false;
        });
        while (writing) {
            int n = ops % devices;
            std::string id = deviceID(n);
            std::string cfg = configuration(n + 1, devices);
            DeviceFolderSummary s;
            s.Device = id;
            s.Folder = strprintf("folder-%05d", (n * 5) % 10000);
            auto t0 = Clock::now();
            (void)db->SetDevice(Device{id, "k", 8384, "10.0.0.1", false, "changed", {}, Time{}, Time{}});
            // Keeps the slowest call, not an average: a single wait for a map copy would vanish
            // among many quick calls.
            worst[0] = std::max(worst[0], since(t0));
            t0 = Clock::now();
            (void)db->SetDeviceFolderSummary(s);
            worst[1] = std::max(worst[1], since(t0));
            t0 = Clock::now();
            (void)db->SetDeviceConfig(id, "polled", cfg, false);
            worst[2] = std::max(worst[2], since(t0));
            ++ops;
        }
        // The thread refers to writing, a local of this block, so it must have ended before the
        // block does. The write measured next then has no other one beside it.
        w.join();
    }

    // Our write (snapshot, serialise, compress, sync, rename) beside the
    // very same JSON bytes through gzip -6 and a sync, taking turns.
    if (auto st = db->WriteNow(); !st) return 1;  // nothing changes from here on
    auto raw = readFile(path);
    // gzip and later the parser work on the store's own output, unpacked, rather than on a
    // separately made text.
    auto json = gunzip(*raw);
    std::string jsonPath = dir + "/same.json";
    {
        std::FILE* f = std::fopen(jsonPath.c_str(), "wb");
        std::fwrite(json->data(), 1, json->size(), f);
        std::fclose(f);
    }
    for (int r = 0; r < rounds; ++r) {
        t = Clock::now();
        if (auto st = db->WriteNow(); !st) return 1;
        ours.push_back(since(t));
        // sync on the output file makes gzip pay for reaching the disk, as the store's write does.
        theirs.push_back(timeCommand("gzip -6 -c " + jsonPath + " > " + dir + "/same.json.gz && sync " + dir + "/same.json.gz"));
    }
    raw = readFile(path);

    // The periodic write in a monitored fleet: between two writes (15 s) a
    // quarter of the devices (polled every 60 s) has a new status. CPU time
    // of the writing thread; the first write after loading compresses every
    // record, later ones only what changed.
    std::vector<double> steadyCPU;
    for (int r = 0; r < rounds; ++r) {
        // Round r takes devices r % 4, r % 4 + 4 and so on: round 0 changes 0, 4, 8, round 1
        // changes 1, 5, 9. Each round thus writes a different quarter until the fifth.
        for (int n = r % 4; n < devices; n += 4) {
            std::string id = deviceID(n);
            (void)db->SetDeviceStatus(DeviceStatus{id, 60000000 + r, 0.5, true, 2, 41, "/", 90000000, "/home/st", 7200 + r});
        }
        double c0 = threadCPU();
        if (auto st = db->WriteNow(); !st) return 1;
        steadyCPU.push_back(threadCPU() - c0);
    }
    double firstCPU;
    {
        // A second store loaded from the same file has no compressed records kept from earlier
        // writes, so its first write shows the full cost. Loading comes before the clock is read
        // and is not counted.
        auto reopened = newRAMDB(path, "");
        if (!reopened) return 1;
        double c0 = threadCPU();
        if (auto st = (*reopened)->WriteNow(); !st) return 1;
        firstCPU = threadCPU() - c0;
    }

    // Load: ours against zcat plus a JSON parse of the same bytes.
    db.reset();
    for (int r = 0; r < rounds; ++r) {
        t = Clock::now();
        auto again = newRAMDB(path, "");
        // Taken before the result is checked or destroyed; again goes away at the end of the
        // round, outside the timed span.
        loads.push_back(since(t));
        if (!again) {
            std::fprintf(stderr, "load: %s\n", again.error().message().c_str());
            return 1;
        }
        zcats.push_back(timeCommand("zcat " + path + " > /dev/null"));
        t = Clock::now();
        // Parses the text held in memory, so reading and unpacking are left to the zcat figure;
        // the two are added for the comparison with a load.
        auto v = parseJSON(*json, JsonReadOptions{.intNumbers = true});
        parses.push_back(since(t));
        if (!v) return 1;
    }

    // Each kind keeps its own best round, so the ratios may join times from different rounds. With
    // a load of 0.9 s, zcat 0.4 s and parse 0.3 s, the load ratio is 0.9 / 0.7 = 1.29.
    double w = best(ours), g = best(theirs), l = best(loads), z = best(zcats), p = best(parses);
    std::printf("file: %.1f MB JSON, %.1f MB gzip\n", json->size() / 1e6, raw->size() / 1e6);
    std::printf("write of an unchanged store: ours %.3f s, gzip -6 %.3f s, ratio %.2f (goal <= 1.30)\n", w, g, w / g);
    std::printf("write CPU: first after loading %.3f s; with a quarter of the statuses changed %.3f s (best of %d)\n",
                firstCPU, best(steadyCPU), rounds);
    std::printf("first change after a snapshot: SetDevice %.2f ms, SetDeviceFolderSummary %.2f ms, SetDeviceConfig %.2f ms "
                "(later changes: %.3f / %.3f / %.3f ms)\n",
                firstOps[0] * 1e3, firstOps[1] * 1e3, firstOps[2] * 1e3, laterOps[0] * 1e3, laterOps[1] * 1e3,
                laterOps[2] * 1e3);
    std::printf("during a write: %d rounds of changes; slowest SetDevice %.1f ms, SetDeviceFolderSummary %.1f ms, "
                "SetDeviceConfig (20 KB) %.1f ms\n",
                ops, worst[0] * 1e3, worst[1] * 1e3, worst[2] * 1e3);
    std::printf("load:  ours %.3f s, zcat %.3f s + parse %.3f s = %.3f s, ratio %.2f (goal <= 2.00)\n", l, z, p, z + p,
                l / (z + p));
    fs::remove_all(dir);
    return 0;
}
