// The dashboard summaries: per tag over devices, per folder over devices.
#include <algorithm>
#include <map>
#include <set>

#include "api/handlers.hpp"

namespace tavro::api {

namespace asio = boost::asio;

// Adds the counters field by field. Which device or folder the operands belong to is not carried
// over, so the caller must keep that itself, as the map key in getDevicesSummary does. A new
// counter has to be added here to appear in sums.
DeviceFolderSummary addFolderSums(const DeviceFolderSummary& a, const DeviceFolderSummary& b) {
    DeviceFolderSummary s;
    s.GlobalBytes = a.GlobalBytes + b.GlobalBytes;
    s.GlobalDeleted = a.GlobalDeleted + b.GlobalDeleted;
    s.GlobalDirectories = a.GlobalDirectories + b.GlobalDirectories;
    s.GlobalFiles = a.GlobalFiles + b.GlobalFiles;
    s.GlobalSymlinks = a.GlobalSymlinks + b.GlobalSymlinks;
    s.LocalBytes = a.LocalBytes + b.LocalBytes;
    s.LocalDeleted = a.LocalDeleted + b.LocalDeleted;
    s.LocalDirectories = a.LocalDirectories + b.LocalDirectories;
    s.LocalFiles = a.LocalFiles + b.LocalFiles;
    s.LocalSymlinks = a.LocalSymlinks + b.LocalSymlinks;
    s.InSyncBytes = a.InSyncBytes + b.InSyncBytes;
    s.InSyncFiles = a.InSyncFiles + b.InSyncFiles;
    s.NeedBytes = a.NeedBytes + b.NeedBytes;
    s.NeedDeletes = a.NeedDeletes + b.NeedDeletes;
    s.NeedDirectories = a.NeedDirectories + b.NeedDirectories;
    s.NeedFiles = a.NeedFiles + b.NeedFiles;
    s.NeedSymlinks = a.NeedSymlinks + b.NeedSymlinks;
    return s;
}

namespace {

// The counters of one tag. A device is either online or offline; among the online ones a device
// with folder errors is errored, and the others are inSync or syncing once they have folder
// summaries. cfgSynced is counted independently of these.
struct DeviceSummary {
    std::string tag;
    int64_t online = 0, offline = 0, inSync = 0, syncing = 0, errored = 0, cfgSynced = 0;
};

// The counters of one folder. Each online device falls into exactly one of inSync, syncing and
// errored, so those three add up to online.
struct FolderSummary {
    std::string folder;
    int64_t online = 0, offline = 0, inSync = 0, syncing = 0, errored = 0;
};

void writeDeviceSummary(JsonWriter& w, const DeviceSummary& s) {
    w.beginObject();
    // The empty tag is the entry over all devices that passed the filter; it is written without a
    // name.
    if (!s.tag.empty()) {
        w.key("tag");
        w.string(s.tag);
    }
    w.key("online"), w.integer(s.online);
    w.key("offline"), w.integer(s.offline);
    w.key("inSync"), w.integer(s.inSync);
    w.key("syncing"), w.integer(s.syncing);
    w.key("errored"), w.integer(s.errored);
    w.key("cfgSynced"), w.integer(s.cfgSynced);
    w.endObject();
}

void writeFolderSummary(JsonWriter& w, const FolderSummary& s) {
    w.beginObject();
    w.key("folder"), w.string(s.folder);
    w.key("online"), w.integer(s.online);
    w.key("offline"), w.integer(s.offline);
    w.key("inSync"), w.integer(s.inSync);
    w.key("syncing"), w.integer(s.syncing);
    w.key("errored"), w.integer(s.errored);
    w.endObject();
}

// Every filter word must be among the tags, so an empty filter accepts anything.
bool hasAll(const std::vector<std::string>& tags, const std::vector<std::string>& filter) {
    for (auto& f : filter)
        if (!in(f, tags)) return false;
    return true;
}

asio::awaitable<ServeResult> getDevicesSummary(std::shared_ptr<Deps> d, net::Request& r) {
    auto& db = d->db;
    auto filter = split(r.query("tags").value_or(""));

    auto devices = db->ListDevices();
    if (!devices) co_return fail(devices.error());
    std::map<std::string, std::vector<std::string>> tagsOf;
    for (auto& dev : *devices) {
        std::vector<std::string> t = dev.Tags;
        // The empty tag makes each device count toward the overall entry too. Sorting brings equal
        // tags together for unique, so that a repeated tag does not count a device twice: ["b",
        // "a", "b"] becomes ["", "a", "b"].
        t.push_back("");
        std::sort(t.begin(), t.end());
        t.erase(std::unique(t.begin(), t.end()), t.end());
        tagsOf[dev.DeviceID] = std::move(t);
    }

    auto folderErrors = db->CountDeviceFolderErrors();
    if (!folderErrors) co_return fail(folderErrors.error());
    auto deviceErrors = db->ListDeviceErrors();
    if (!deviceErrors) co_return fail(deviceErrors.error());

    std::map<std::string, DeviceSummary> byTag;
    // Online means that the device's error text is empty; clean means that no folder errors are
    // recorded for it. Both are filled before the counting, because the folder totals further down
    // need them again.
    std::map<std::string, bool> online, clean;
    for (auto& e : *deviceErrors) {
        online[e.DeviceID] = e.Error.empty();
        auto it = folderErrors->find(e.DeviceID);
        clean[e.DeviceID] = it == folderErrors->end() || it->second.empty();
    }
    for (auto& e : *deviceErrors) {
        auto t = tagsOf.find(e.DeviceID);
        if (t == tagsOf.end()) continue;
        if (!hasAll(t->second, filter)) continue;
        bool synced = true;
        // Asked once per device, before the loop over its tags, and only for online devices.
        // Without a statuser they count as synced.
        if (online[e.DeviceID] && d->statuser) synced = static_cast<bool>(d->statuser(e.DeviceID));
        for (auto& tag : t->second) {
            auto& s = byTag[tag];
            s.tag = tag;
            if (!online[e.DeviceID]) {
                ++s.offline;
                continue;
            }
            ++s.online;
            if (synced) ++s.cfgSynced;
            if (!clean[e.DeviceID]) ++s.errored;
        }
    }

    auto folders = db->ListFolders();
    if (!folders) co_return fail(folders.error());
    std::map<std::string, DeviceFolderSummary> sums;
    for (auto& f : *folders) {
        auto list = db->ListDeviceFolderSummaries(f.Folder);
        if (!list) co_return fail(list.error());
        // Adds up one total per device over all folders; the first use of a key starts from an
        // empty summary.
        for (auto& s : *list) sums[s.Device] = addFolderSums(sums[s.Device], s);
    }
    for (auto& [dev, s] : sums) {
        auto on = online.find(dev);
        // Offline devices and those with folder errors were counted above. Leaving them out here
        // keeps a device from being both errored and inSync.
        if (on == online.end() || !on->second || !clean[dev]) continue;
        auto t = tagsOf.find(dev);
        if (t == tagsOf.end() || !hasAll(t->second, filter)) continue;
        // Any outstanding item counts, not only bytes: with 0 bytes but 3 deletes needed, the
        // device is still syncing.
        bool needs = s.NeedBytes + s.NeedDeletes + s.NeedDirectories + s.NeedFiles + s.NeedSymlinks != 0;
        for (auto& tag : t->second) {
            auto& e = byTag[tag];
            e.tag = tag;
            ++(needs ? e.syncing : e.inSync);
        }
    }

    std::vector<DeviceSummary> out;
    // The empty tag sorts first, so the overall entry leads the answer.
    for (auto& [tag, s] : byTag) out.push_back(s);  // std::map keeps byte order
    co_return reply([out = std::move(out)](JsonWriter& w) {
        w.beginArray();
        for (auto& s : out) writeDeviceSummary(w, s);
        w.endArray();
    });
}

asio::awaitable<ServeResult> getFoldersSummary(std::shared_ptr<Deps> d, net::Request& r) {
    auto& db = d->db;
    std::string filter = r.query("filter").value_or("");
    auto folders = db->ListFolders();
    if (!folders) co_return fail(folders.error());
    auto deviceErrors = db->ListDeviceErrors();
    if (!deviceErrors) co_return fail(deviceErrors.error());
    auto folderErrors = db->CountDeviceFolderErrors();
    if (!folderErrors) co_return fail(folderErrors.error());
    std::set<std::string> online;
    for (auto& e : *deviceErrors)
        if (e.Error.empty()) online.insert(e.DeviceID);

    std::vector<FolderSummary> out;
    for (auto& f : *folders) {
        // A case-sensitive substring search in the ID and the label. An empty filter is found at
        // position 0, so it lets each folder through.
        if (f.Folder.find(filter) == std::string::npos && f.Label.find(filter) == std::string::npos) continue;
        FolderSummary s;
        s.folder = f.Folder;
        auto list = db->ListDeviceFolderSummaries(f.Folder);
        if (list) {
            for (auto& ds : *list) {
                // A device without a row in the error list counts as offline too, since only rows
                // with empty error text entered the set.
                if (!online.count(ds.Device)) {
                    ++s.offline;
                    continue;
                }
                ++s.online;
                int64_t errs = 0;
                if (auto de = folderErrors->find(ds.Device); de != folderErrors->end()) {
                    if (auto fe = de->second.find(f.Folder); fe != de->second.end()) errs = fe->second;
                }
                // Errors win over progress: a device with 100 of 100 bytes in sync and one folder
                // error is errored, not inSync.
                if (errs > 0) ++s.errored;
                else if (ds.GlobalBytes == ds.InSyncBytes) ++s.inSync;
                else ++s.syncing;
            }
        }
        out.push_back(std::move(s));
    }
    co_return reply([out = std::move(out)](JsonWriter& w) {
        // No matching folder gives null, whereas the devices summary writes an empty array.
        if (out.empty()) {
            w.null();
            return;
        }
        w.beginArray();
        for (auto& s : out) writeFolderSummary(w, s);
        w.endArray();
    });
}

}  // namespace

void registerSummaryAPI(RouteGroup& g, std::shared_ptr<Deps> d) {
    g.handle("getDevicesSummary", {"GET", "HEAD"}, "/devices",
             jsonHandler([d](net::Request& r) { return getDevicesSummary(d, r); }));
    g.handle("getFoldersSummary", {"GET", "HEAD"}, "/folders",
             jsonHandler([d](net::Request& r) { return getFoldersSummary(d, r); }));
}

}  // namespace tavro::api
