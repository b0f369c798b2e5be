#include "store/ramdb.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <fcntl.h>
#include <unistd.h>
#include <unordered_map>

#include "common/format.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/workers.hpp"
#include "store/bcrypt.hpp"
#include "store/codec.hpp"
#include "common/oserror.hpp"
#include "store/gzip.hpp"
#include "store/record_tables.hpp"
#include "store/records_json.hpp"

namespace tavro {

const Error errUnknownOp = Error::sentinel("unknown operation; valid operations are `remove` and `set`");
const Error errNoTemplateID = Error::sentinel("no template ID left: the highest, 9223372036854775807, is taken");

namespace {

namespace asio = boost::asio;

template <class T>
using P = std::shared_ptr<const T>;

// Copy-on-write by generation: taking a snapshot starts a new generation;
// a value stamped with an older generation may be seen by a snapshot and is
// copied before its first change, one stamped with the current generation
// was made after the last snapshot and is changed in place. Stamps are read
// and written under the database lock only.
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

// A large map split by key hash into shards that are copied on write one
// by one, so that the first change after a snapshot copies 1/64 of it.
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

// A folder container whose summaries and error lists are shared records.
struct Folder {
    uint64_t gen = 0;
    std::string FolderID;
    std::string Label;
    std::map<std::string, P<DeviceFolderSummary>> Summaries;
    std::map<std::string, P<DeviceFolderErrors>> Errors;
    Time CreatedAt;
    Time UpdatedAt;
};

struct Content {
    uint64_t gen = 1;  // the current generation
    ShardedMap<P<Device>> devices;
    ShardedMap<std::shared_ptr<Folder>> folders;
    Cow<std::vector<std::string>> tags;
    Cow<std::map<std::string, std::vector<std::string>>> tagDevices;
    Cow<std::map<std::string, std::vector<int64_t>>> tagTemplates;
    ShardedMap<std::map<std::string, P<DeviceConfiguration>>> deviceConfig;
    ShardedMap<std::optional<std::string>> deviceError;
    ShardedMap<P<DeviceStatus>> deviceStatus;
    ShardedMap<P<DeviceVersion>> deviceVersion;
    int64_t nextTemplateID = 0;
    Cow<std::map<int64_t, P<Template>>> templates;
    Cow<std::map<std::string, P<User>>> users;
    Cow<std::vector<ResetToken>> resetTokens;
};

constexpr int64_t kFolderWindowSeconds = 7 * 24 * 3600;
constexpr auto kWriteInterval = std::chrono::seconds(15);

Time keepOrNow(const Time& existing, const Time& now) { return existing.isZero() ? now : existing; }

bool recent(const Time& updated, const Time& now) { return updated > now.addSeconds(-kFolderWindowSeconds); }

std::string sha256Hex(std::string_view s) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char c : md) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

void insertSorted(std::vector<std::string>& v, std::string_view s) {
    auto it = std::lower_bound(v.begin(), v.end(), s);
    if (it == v.end() || *it != s) v.insert(it, std::string(s));
}

Folder toFolder(FolderContainer&& c) {
    Folder f;
    f.FolderID = std::move(c.Folder);
    f.Label = std::move(c.Label);
    for (auto& [k, s] : c.Summaries) f.Summaries.emplace(k, std::make_shared<const DeviceFolderSummary>(std::move(s)));
    for (auto& [k, e] : c.Errors) f.Errors.emplace(k, std::make_shared<const DeviceFolderErrors>(std::move(e)));
    f.CreatedAt = c.CreatedAt;
    f.UpdatedAt = c.UpdatedAt;
    return f;
}

}  // namespace

// Lower-cases a user ID (letters of the Latin, Greek and Cyrillic scripts).
std::string lowerUserID(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
            ++i;
            continue;
        }
        auto [r, n] = utf8::decode(s.substr(i));
        if (r == utf8::kError && n == 1) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        uint32_t l = r;
        if ((r >= 0xC0 && r <= 0xDE && r != 0xD7) || (r >= 0x391 && r <= 0x3AB && r != 0x3A2) ||
            (r >= 0x410 && r <= 0x42F))
            l = r + 0x20;
        else if (r >= 0x400 && r <= 0x40F)
            l = r + 0x50;
        else if (((r >= 0x100 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) && r % 2 == 0)
            l = r + 1;
        else if (((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) && r % 2 == 1)
            l = r + 1;
        utf8::append(out, l);
        i += n;
    }
    return out;
}

Result<std::string> tokenString() {
    unsigned char b[32];
    if (RAND_bytes(b, sizeof b) != 1) return fail(Error("read failure"));
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789xy";  // "-" as "x", "_" as "y"
    std::string out;
    size_t i = 0;
    for (; i + 3 <= sizeof b; i += 3) {
        uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    // 32 = 30 + 2: the last two bytes give three characters.
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    return out;
}

struct RamDB::Impl {
    std::string path;
    mutable std::shared_mutex mu;  // guards `c`
    // Bumped, under the write lock, by every change to devices or their tags.
    std::atomic<uint64_t> devicesRev{1};
    Content c;

    std::mutex fileMu;  // one file write at a time

    using StopChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    std::mutex serveMu;  // guards the three below
    bool stopRequested = false;
    bool serving = false;
    std::shared_ptr<StopChannel> stopCh;

    // --- helpers, called with `mu` held -----------------------------------

    std::vector<std::string> deviceTags(std::string_view id) const {
        std::vector<std::string> out;
        for (auto& [tag, ids] : c.tagDevices.r()) {
            if (std::binary_search(ids.begin(), ids.end(), id)) out.push_back(tag);
        }
        return out;
    }
    std::vector<std::string> templateTags(int64_t id) const {
        std::vector<std::string> out;
        for (auto& [tag, ids] : c.tagTemplates.r()) {
            if (std::find(ids.begin(), ids.end(), id) != ids.end()) out.push_back(tag);
        }
        return out;
    }
    // The devices (all, or those carrying any of `anyOf`) with their tags,
    // in no particular order: one walk over the tag index for all of them (a
    // walk per device made a large tag quadratic).
    std::vector<SharedDevice> sharedDevices(const std::vector<std::string>* anyOf) const {
        std::vector<SharedDevice> out;
        std::vector<std::string_view> keys;  // the map key of each entry of `out`
        auto& td = c.tagDevices.r();
        if (!anyOf) {
            auto entries = c.devices.entries();
            out.reserve(entries.size());
            keys.reserve(entries.size());
            for (auto* e : entries) {
                out.push_back({e->second, {}});
                keys.push_back(e->first);
            }
        } else {
            for (auto& tag : *anyOf) {
                auto it = td.find(tag);
                if (it != td.end()) keys.insert(keys.end(), it->second.begin(), it->second.end());
            }
            std::sort(keys.begin(), keys.end());
            keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
            out.reserve(keys.size());
            size_t kept = 0;
            for (auto id : keys) {
                if (auto* d = c.devices.get(id)) {
                    out.push_back({*d, {}});
                    keys[kept++] = id;
                }
            }
            keys.resize(kept);
        }
        if (td.empty() || out.empty()) return out;
        std::unordered_map<std::string_view, size_t> at;
        at.reserve(keys.size());
        for (size_t i = 0; i < keys.size(); ++i) at.emplace(keys[i], i);
        for (auto& [tag, ids] : td) {  // in tag order, so each device's tags come sorted
            for (auto& id : ids) {
                auto it = at.find(id);
                if (it != at.end()) out[it->second].tags.push_back(tag);
            }
        }
        return out;
    }
    // Full copies in device ID order, as the listing operations give them.
    static std::vector<Device> copiesByID(std::vector<SharedDevice>& shared) {
        std::sort(shared.begin(), shared.end(),
                  [](const SharedDevice& a, const SharedDevice& b) { return a.record->DeviceID < b.record->DeviceID; });
        std::vector<Device> out;
        out.reserve(shared.size());
        for (auto& sd : shared) {
            out.push_back(*sd.record);
            out.back().Tags = std::move(sd.tags);
        }
        return out;
    }
    std::map<int64_t, std::vector<std::string>> allTemplateTags() const {
        std::map<int64_t, std::vector<std::string>> out;
        for (auto& [tag, ids] : c.tagTemplates.r()) {
            for (auto id : ids) out[id].push_back(tag);
        }
        return out;
    }
    static void sortTemplates(std::vector<Template>& v) {
        std::stable_sort(v.begin(), v.end(), [](const Template& a, const Template& b) {
            if (a.Priority != b.Priority) return a.Priority < b.Priority;
            return a.Label < b.Label;
        });
    }

    // Makes a container safe to change (see Cow).
    void own(std::shared_ptr<Folder>& f) const {
        if (f->gen != c.gen) {
            f = std::make_shared<Folder>(*f);
            f->gen = c.gen;
        }
    }

    // The container of a folder, created when missing, ready to be changed.
    Folder& folder(std::string_view id, const Time& now) {
        auto& m = c.folders.w(id, c.gen);
        auto it = m.find(id);
        if (it == m.end()) {
            auto f = std::make_shared<Folder>();
            f->gen = c.gen;
            f->FolderID = std::string(id);
            f->CreatedAt = now;
            f->UpdatedAt = now;
            it = m.emplace(std::string(id), std::move(f)).first;
        } else {
            own(it->second);
        }
        return *it->second;
    }
    // The container for reading; created (and thus changed) when missing.
    const Folder& folderForRead(std::string_view id) {
        if (auto* f = c.folders.get(id)) return **f;
        return folder(id, truncNow());
    }

    // --- the file ---------------------------------------------------------

    Status write();
    Status writeContent(const Content& s);
};

namespace {

// Serialises the persisted content, handing full chunks to `sink`.
template <class Sink>
void serialise(const Content& s, Sink&& sink) {
    JsonWriter w;
    w.buffer().reserve(1 << 20);
    auto flush = [&](bool force) {
        if (force || w.buffer().size() >= (1 << 19)) {
            sink(std::string_view(w.buffer()));
            w.buffer().clear();
        }
    };
    w.beginObject();

    w.key("devices");
    w.beginObject();
    for (auto* e : s.devices.sorted()) {
        auto& [id, d] = *e;
        w.key(id);
        writeRecordJSON(w, *d);
        flush(false);
    }
    w.endObject();

    w.key("folders_v2");
    w.beginObject();
    for (auto* e : s.folders.sorted()) {
        auto& [id, f] = *e;
        w.key(id);
        w.beginObject();
        if (!f->FolderID.empty()) {
            w.key("folder");
            w.string(f->FolderID);
        }
        if (!f->Label.empty()) {
            w.key("label");
            w.string(f->Label);
        }
        w.key("summaries");
        w.beginObject();
        for (auto& [dev, sum] : f->Summaries) {
            w.key(dev);
            writeRecordJSON(w, *sum);
            flush(false);
        }
        w.endObject();
        w.key("errors");
        w.beginObject();
        for (auto& [dev, e] : f->Errors) {
            w.key(dev);
            writeRecordJSON(w, *e);
        }
        w.endObject();
        w.key("createdAt");
        codec::jwrite(w, f->CreatedAt);
        w.key("updatedAt");
        codec::jwrite(w, f->UpdatedAt);
        w.endObject();
        flush(false);
    }
    w.endObject();

    w.key("tags");
    codec::jwrite(w, s.tags.r());

    w.key("tagDevices");
    codec::jwrite(w, s.tagDevices.r());

    w.key("tagTemplates");
    w.beginObject();
    for (auto& [tag, ids] : s.tagTemplates.r()) {
        w.key(tag);
        w.beginArray();
        for (auto id : ids) w.integer(id);
        w.endArray();
    }
    w.endObject();
    flush(false);

    w.key("deviceConfig");
    w.beginObject();
    for (auto* e : s.deviceConfig.sorted()) {
        auto& [id, stages] = *e;
        w.key(id);
        w.beginObject();
        for (auto& [stage, cfg] : stages) {
            w.key(stage);
            writeRecordJSON(w, *cfg);
            flush(false);
        }
        w.endObject();
    }
    w.endObject();

    w.key("deviceError");
    w.beginObject();
    for (auto* entry : s.deviceError.sorted()) {
        auto& [id, e] = *entry;
        w.key(id);
        if (e) w.string(*e);
        else w.null();
    }
    w.endObject();
    flush(false);

    w.key("deviceStatus");
    w.beginObject();
    for (auto* e : s.deviceStatus.sorted()) {
        auto& [id, st] = *e;
        w.key(id);
        writeRecordJSON(w, *st);
        flush(false);
    }
    w.endObject();

    w.key("deviceVersion");
    w.beginObject();
    for (auto* e : s.deviceVersion.sorted()) {
        auto& [id, v] = *e;
        w.key(id);
        writeRecordJSON(w, *v);
        flush(false);
    }
    w.endObject();

    w.key("nextTemplateID");
    w.integer(s.nextTemplateID);

    // Integer map keys are written as decimal text, in the order of that text.
    w.key("templates");
    w.beginObject();
    {
        std::vector<std::pair<std::string, const Template*>> keyed;
        keyed.reserve(s.templates.r().size());
        for (auto& [id, t] : s.templates.r()) keyed.emplace_back(std::to_string(id), t.get());
        std::sort(keyed.begin(), keyed.end(), [](auto& a, auto& b) { return a.first < b.first; });
        for (auto& [k, t] : keyed) {
            w.key(k);
            writeRecordJSON(w, *t);
            flush(false);
        }
    }
    w.endObject();

    w.key("users");
    w.beginObject();
    for (auto& [id, u] : s.users.r()) {
        w.key(id);
        writeRecordJSON(w, *u);
    }
    w.endObject();

    w.key("resetTokens");
    codec::jwrite(w, s.resetTokens.r());

    w.key("folders");
    w.null();
    w.key("folderDeviceSummary");
    w.null();
    w.key("deviceFolderErrors");
    w.null();
    w.endObject();
    w.buffer().push_back('\n');
    flush(true);
}

// Makes the renames in the file's directory durable; best effort, as a file
// system may not support syncing a directory.
void syncDirectoryOf(const std::string& path) {
    auto dir = std::filesystem::path(path).parent_path();
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

Status RamDB::Impl::writeContent(const Content& s) {
    std::string tmp = path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return fail(Error("open " + tmp + ": " + osErrorText(errno)));
    Status st;
    {
        GzipFileWriter gz(f);
        serialise(s, [&](std::string_view chunk) {
            if (st) st = gz.write(chunk);
        });
        if (st) st = gz.close();
    }
    if (st && ::fsync(fileno(f)) != 0) st = fail(Error("sync " + tmp + ": " + osErrorText(errno)));
    if (std::fclose(f) != 0 && st) st = fail(Error("close " + tmp + ": " + osErrorText(errno)));
    if (!st) return st;
    // The current file becomes ".0" through a second name, and the new file
    // then replaces it in one rename: the database path names a complete file
    // at every moment, so a crash between the steps cannot leave the next
    // start without a database (it would begin empty, and its first writes
    // would push the real data out through ".0").
    std::string prev = path + ".0";
    ::unlink(prev.c_str());
    if (::link(path.c_str(), prev.c_str()) != 0 && errno != ENOENT)
        std::rename(path.c_str(), prev.c_str());  // a file system without hard links
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        return fail(Error("rename " + tmp + " " + path + ": " + osErrorText(errno)));
    syncDirectoryOf(path);
    return {};
}

Status RamDB::Impl::write() {
    std::lock_guard file(fileMu);
    Content snapshot;
    {
        std::unique_lock lock(mu);
        snapshot = c;
        ++c.gen;
    }
    auto st = writeContent(snapshot);
    if (!st) logf("Warning: database write: %v", st.error());
    return st;
}

// ---------------------------------------------------------------------------
// Loading.

namespace {

struct Loaded {
    std::map<std::string, Device> devices;
    std::map<std::string, FolderContainer> folders;
    std::vector<std::string> tags;
    std::map<std::string, std::vector<std::string>> tagDevices;
    std::map<std::string, std::vector<int64_t>> tagTemplates;
    std::map<std::string, std::map<std::string, DeviceConfiguration>> deviceConfig;
    std::map<std::string, std::optional<std::string>> deviceError;
    std::map<std::string, DeviceStatus> deviceStatus;
    std::map<std::string, DeviceVersion> deviceVersion;
    int64_t nextTemplateID = 0;
    std::map<std::string, Template> templates;
    std::map<std::string, User> users;
    std::vector<ResetToken> resetTokens;
    std::map<std::string, std::string> legacyFolders;
    std::map<std::string, std::map<std::string, DeviceFolderSummary>> legacySummaries;
    std::map<std::string, std::map<std::string, std::vector<FolderError>>> legacyErrors;
};

Status decodeContent(Value& top, Loaded& l) {
    codec::Ctx root;
    if (!top.isObject() && !top.isNull()) return fail(codec::typeError(jsonKind(top), "main.ramDB", root));
    if (top.isNull()) return {};
    static const std::string_view keys[] = {"devices",       "folders_v2",    "tags",           "tagDevices",
                                            "tagTemplates",  "deviceConfig",  "deviceError",    "deviceStatus",
                                            "deviceVersion", "nextTemplateID", "templates",     "users",
                                            "resetTokens",   "folders",       "folderDeviceSummary", "deviceFolderErrors"};
    for (auto& [k, v] : top.asObject()) {
        int idx = -1;
        for (int n = 0; n < 16; ++n) {
            if (keys[n] == k) {
                idx = n;
                break;
            }
        }
        if (idx < 0) {
            for (int n = 0; n < 16; ++n) {
                if (utf8::equalFold(keys[n], k)) {
                    idx = n;
                    break;
                }
            }
        }
        if (idx < 0) continue;
        codec::Ctx ctx{&root, "ramDB", keys[idx]};
        Status st;
        switch (idx) {
            case 0: st = codec::jread(l.devices, v, ctx); break;
            case 1: st = codec::jread(l.folders, v, ctx); break;
            case 2: st = codec::jread(l.tags, v, ctx); break;
            case 3: st = codec::jread(l.tagDevices, v, ctx); break;
            case 4: st = codec::jread(l.tagTemplates, v, ctx); break;
            case 5: st = codec::jread(l.deviceConfig, v, ctx); break;
            case 6: st = codec::jread(l.deviceError, v, ctx); break;
            case 7: st = codec::jread(l.deviceStatus, v, ctx); break;
            case 8: st = codec::jread(l.deviceVersion, v, ctx); break;
            case 9: st = codec::jread(l.nextTemplateID, v, ctx); break;
            case 10: st = codec::jread(l.templates, v, ctx); break;
            case 11: st = codec::jread(l.users, v, ctx); break;
            case 12: st = codec::jread(l.resetTokens, v, ctx); break;
            case 13: st = codec::jread(l.legacyFolders, v, ctx); break;
            case 14: st = codec::jread(l.legacySummaries, v, ctx); break;
            case 15: st = codec::jread(l.legacyErrors, v, ctx); break;
        }
        if (!st) return st;
    }
    return {};
}

}  // namespace

Result<std::shared_ptr<RamDB>> newRAMDB(std::string path, std::string initialAdminPassword) {
    auto d = std::make_unique<RamDB::Impl>();
    d->path = path;
    Content& c = d->c;

    auto cause = [&](const Error& e) { return Error::wrap("database " + path + ": " + e.message(), e); };

    std::FILE* probe = std::fopen(path.c_str(), "rb");
    if (!probe && errno != ENOENT) return fail(cause(Error(osErrorText(errno))));
    if (probe) {
        std::fclose(probe);
        auto raw = readFile(path);
        if (!raw) return fail(cause(raw.error()));
        auto text = gunzip(*raw);
        if (!text) return fail(cause(text.error()));
        std::string().swap(*raw);
        auto top = parseJSON(*text, JsonReadOptions{.intNumbers = true});
        if (!top) return fail(cause(top.error()));
        std::string().swap(*text);
        Loaded l;
        if (auto st = decodeContent(*top, l); !st) return fail(cause(st.error()));
        *top = Value();

        for (auto& [k, v] : l.devices) c.devices.w(k, c.gen).emplace(k, std::make_shared<const Device>(std::move(v)));
        for (auto& [k, v] : l.folders) {
            auto f = std::make_shared<Folder>(toFolder(std::move(v)));
            f->gen = c.gen;
            c.folders.w(k, c.gen).emplace(k, std::move(f));
        }
        c.tags.w(c.gen) = std::move(l.tags);
        // Each tag's device list is kept sorted, for binary searches.
        for (auto& [tag, ids] : l.tagDevices) {
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        }
        c.tagDevices.w(c.gen) = std::move(l.tagDevices);
        c.tagTemplates.w(c.gen) = std::move(l.tagTemplates);
        for (auto& [k, stages] : l.deviceConfig) {
            auto& m = c.deviceConfig.w(k, c.gen)[k];
            for (auto& [s, cfg] : stages) m.emplace(s, std::make_shared<const DeviceConfiguration>(std::move(cfg)));
        }
        for (auto& [k, v] : l.deviceError) c.deviceError.w(k, c.gen).emplace(k, std::move(v));
        for (auto& [k, v] : l.deviceStatus)
            c.deviceStatus.w(k, c.gen).emplace(k, std::make_shared<const DeviceStatus>(std::move(v)));
        for (auto& [k, v] : l.deviceVersion)
            c.deviceVersion.w(k, c.gen).emplace(k, std::make_shared<const DeviceVersion>(std::move(v)));
        c.nextTemplateID = l.nextTemplateID;
        auto& templates = c.templates.w(c.gen);
        for (auto& [k, v] : l.templates) {
            int64_t id = 0;
            auto r = std::from_chars(k.data(), k.data() + k.size(), id);
            if (r.ec != std::errc() || r.ptr != k.data() + k.size())
                return fail(cause(Error("json: cannot unmarshal number " + k + " into Go value of type int64")));
            templates.emplace(id, std::make_shared<const Template>(std::move(v)));
        }
        // Users: the map key is the user ID; the legacy administrator flag
        // becomes all three permissions.
        auto& users = c.users.w(c.gen);
        for (auto& [k, v] : l.users) {
            v.UserID = k;
            if (v.DeprecatedAdmin) {
                v.DeprecatedAdmin = false;
                v.Permissions = Permissions{true, true, true};
            }
            users.emplace(k, std::make_shared<const User>(std::move(v)));
        }
        c.resetTokens.w(c.gen) = std::move(l.resetTokens);

        // Legacy folder data moves into the containers.
        if (!l.legacyFolders.empty() || !l.legacySummaries.empty() || !l.legacyErrors.empty()) {
            Time now = truncNow();
            for (auto& [id, label] : l.legacyFolders) d->folder(id, now).Label = label;
            for (auto& [id, sums] : l.legacySummaries) {
                Folder& f = d->folder(id, now);
                f.Summaries.clear();
                for (auto& [dev, s] : sums) {
                    if (f.CreatedAt.isZero() || s.CreatedAt < f.CreatedAt) f.CreatedAt = s.CreatedAt;
                    if (f.UpdatedAt.isZero() || s.UpdatedAt > f.UpdatedAt) f.UpdatedAt = s.UpdatedAt;
                    f.Summaries.emplace(dev, std::make_shared<const DeviceFolderSummary>(std::move(s)));
                }
            }
            for (auto& [dev, byFolder] : l.legacyErrors) {
                for (auto& [id, errs] : byFolder) {
                    Folder& f = d->folder(id, now);
                    f.Errors[dev] = std::make_shared<const DeviceFolderErrors>(DeviceFolderErrors{dev, id, std::move(errs)});
                }
            }
        }
    }

    std::shared_ptr<RamDB> db(new RamDB(std::move(d)));

    // The initial administrator of a database without users.
    if (db->d_->c.users.r().empty() && !initialAdminPassword.empty()) {
        auto hash = bcryptHash(initialAdminPassword, kBcryptDefaultCost);
        if (!hash) return fail(Error::wrap("initial administrator: " + hash.error().message(), hash.error()));
        User admin;
        admin.UserID = "admin";
        admin.Name = "Admin Istrator";
        admin.Email = "admin@localhost.localdomain";
        admin.Hash = *hash;
        admin.Permissions = Permissions{true, true, true};
        (void)db->SetUser(admin);
    }
    return db;
}

// ---------------------------------------------------------------------------
// Service.

RamDB::RamDB(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}
RamDB::~RamDB() = default;

const std::string& RamDB::path() const { return d_->path; }

Status RamDB::WriteNow() { return d_->write(); }

asio::awaitable<void> RamDB::Serve() {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto ch = std::make_shared<Impl::StopChannel>(ex, 1);
    bool stop;
    {
        std::lock_guard lock(d_->serveMu);
        stop = d_->stopRequested;
        d_->serving = true;
        d_->stopCh = ch;
    }
    struct Done {
        Impl* d;
        ~Done() {
            std::lock_guard lock(d->serveMu);
            d->serving = false;
            d->stopCh.reset();
        }
    } done{d_.get()};
    Impl* d = d_.get();
    while (!stop) {
        asio::steady_timer timer(ex);
        timer.expires_after(kWriteInterval);
        auto which = co_await (timer.async_wait(asio::use_awaitable) || ch->async_receive(asio::use_awaitable));
        if (which.index() == 1) break;
        co_await offload([d] { (void)d->write(); });
        std::lock_guard lock(d_->serveMu);
        stop = d_->stopRequested;
    }
    co_await offload([d] { (void)d->write(); });
}

void RamDB::Stop() {
    bool writeHere = false;
    {
        std::lock_guard lock(d_->serveMu);
        d_->stopRequested = true;
        if (d_->stopCh) d_->stopCh->try_send(boost::system::error_code{});
        else if (!d_->serving) writeHere = true;
    }
    if (writeHere) (void)d_->write();
}

// ---------------------------------------------------------------------------
// Devices.

Status RamDB::SetDevice(const Device& dev) {
    std::unique_lock lock(d_->mu);
    d_->devicesRev.fetch_add(1, std::memory_order_release);
    Time now = truncNow();
    auto& m = d_->c.devices.w(dev.DeviceID, d_->c.gen);
    auto rec = std::make_shared<Device>(dev);
    auto it = m.find(dev.DeviceID);
    rec->CreatedAt = it != m.end() ? keepOrNow(it->second->CreatedAt, now) : now;
    rec->UpdatedAt = now;
    m[dev.DeviceID] = std::move(rec);
    return {};
}

Result<Device> RamDB::GetDevice(std::string_view id) {
    std::shared_lock lock(d_->mu);
    auto* dev = d_->c.devices.get(id);
    if (!dev) return fail(errorf("device: %w", errNotFound));
    Device out = **dev;
    out.Tags = d_->deviceTags(id);
    return out;
}

Result<std::vector<Device>> RamDB::ListDevices() {
    std::vector<SharedDevice> all;
    {
        std::shared_lock lock(d_->mu);
        all = d_->sharedDevices(nullptr);
    }
    return d_->copiesByID(all);
}

Result<std::vector<Device>> RamDB::ListDevicesWithTag(std::string_view tag) {
    std::vector<std::string> one{std::string(tag)};
    std::vector<SharedDevice> tagged;
    {
        std::shared_lock lock(d_->mu);
        tagged = d_->sharedDevices(&one);
    }
    return d_->copiesByID(tagged);
}

Result<std::vector<SharedDevice>> RamDB::ListSharedDevices(const std::vector<std::string>& anyOfTags) {
    std::shared_lock lock(d_->mu);
    return d_->sharedDevices(anyOfTags.empty() ? nullptr : &anyOfTags);
}

Result<int64_t> RamDB::NumDevices() {
    std::shared_lock lock(d_->mu);
    return static_cast<int64_t>(d_->c.devices.size());
}

uint64_t RamDB::DevicesRevision() { return d_->devicesRev.load(std::memory_order_acquire); }

Status RamDB::DeleteDevice(std::string_view idv) {
    std::string id(idv);
    std::unique_lock lock(d_->mu);
    d_->devicesRev.fetch_add(1, std::memory_order_release);
    auto& c = d_->c;
    c.devices.erase(id, c.gen);
    bool tagged = false;
    for (auto& [tag, ids] : c.tagDevices.r()) {
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) tagged = true;
    }
    if (tagged) {
        for (auto& [tag, ids] : c.tagDevices.w(c.gen)) std::erase(ids, id);
    }
    c.deviceConfig.erase(id, c.gen);
    c.deviceError.erase(id, c.gen);
    c.deviceStatus.erase(id, c.gen);
    c.deviceVersion.erase(id, c.gen);
    // Drop the device from every folder, then every folder nobody summarises.
    for (auto& shard : c.folders.shards) {
        bool touch = false;
        for (auto& [fid, f] : shard.r()) {
            if (f->Summaries.empty() || f->Summaries.contains(id) || f->Errors.contains(id)) {
                touch = true;
                break;
            }
        }
        if (!touch) continue;
        auto& folders = shard.w(c.gen);
        for (auto it = folders.begin(); it != folders.end();) {
            if (it->second->Summaries.contains(id) || it->second->Errors.contains(id)) {
                d_->own(it->second);
                it->second->Summaries.erase(id);
                it->second->Errors.erase(id);
            }
            if (it->second->Summaries.empty()) it = folders.erase(it);
            else ++it;
        }
    }
    return {};
}

// ---------------------------------------------------------------------------
// Tags.

Status RamDB::SetDeviceTag(std::string_view id, std::string_view tag) {
    std::unique_lock lock(d_->mu);
    d_->devicesRev.fetch_add(1, std::memory_order_release);
    auto& c = d_->c;
    insertSorted(c.tagDevices.w(c.gen)[std::string(tag)], id);
    auto& tags = c.tags.r();
    if (!std::binary_search(tags.begin(), tags.end(), tag)) insertSorted(c.tags.w(c.gen), tag);
    return {};
}

Status RamDB::DeleteDeviceTag(std::string_view id, std::string_view tag) {
    std::unique_lock lock(d_->mu);
    d_->devicesRev.fetch_add(1, std::memory_order_release);
    auto& c = d_->c;
    auto it = c.tagDevices.r().find(std::string(tag));
    if (it == c.tagDevices.r().end() || !std::binary_search(it->second.begin(), it->second.end(), id)) return {};
    auto& ids = c.tagDevices.w(c.gen)[std::string(tag)];
    ids.erase(std::lower_bound(ids.begin(), ids.end(), id));
    return {};
}

Result<std::vector<std::string>> RamDB::ListDeviceTags(std::string_view id) {
    std::shared_lock lock(d_->mu);
    return d_->deviceTags(id);
}

Status RamDB::SetTemplateTag(int64_t id, std::string_view tag) {
    std::unique_lock lock(d_->mu);
    auto& c = d_->c;
    Time now = truncNow();
    auto& ids = c.tagTemplates.w(c.gen)[std::string(tag)];
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    auto& tags = c.tags.r();
    if (!std::binary_search(tags.begin(), tags.end(), tag)) insertSorted(c.tags.w(c.gen), tag);
    auto t = c.templates.r().find(id);
    if (t != c.templates.r().end()) {
        auto rec = std::make_shared<Template>(*t->second);
        rec->UpdatedAt = now;
        c.templates.w(c.gen)[id] = std::move(rec);
    }
    return {};
}

Status RamDB::DeleteTemplateTag(int64_t id, std::string_view tag) {
    std::unique_lock lock(d_->mu);
    auto& c = d_->c;
    auto it = c.tagTemplates.r().find(std::string(tag));
    if (it == c.tagTemplates.r().end() || std::find(it->second.begin(), it->second.end(), id) == it->second.end())
        return {};
    std::erase(c.tagTemplates.w(c.gen)[std::string(tag)], id);
    return {};
}

Result<std::vector<std::string>> RamDB::ListTemplateTags(int64_t id) {
    std::shared_lock lock(d_->mu);
    return d_->templateTags(id);
}

Result<std::vector<std::string>> RamDB::ListTags() {
    std::shared_lock lock(d_->mu);
    return d_->c.tags.r();
}

Status RamDB::DeleteTag(std::string_view tagv) {
    std::string tag(tagv);
    std::unique_lock lock(d_->mu);
    d_->devicesRev.fetch_add(1, std::memory_order_release);
    auto& c = d_->c;
    auto& tags = c.tags.r();
    if (std::find(tags.begin(), tags.end(), tag) != tags.end()) std::erase(c.tags.w(c.gen), tag);
    if (c.tagDevices.r().contains(tag)) c.tagDevices.w(c.gen).erase(tag);
    if (c.tagTemplates.r().contains(tag)) c.tagTemplates.w(c.gen).erase(tag);
    return {};
}

// ---------------------------------------------------------------------------
// Templates.

Result<int64_t> RamDB::SetTemplate(const Template& t) {
    if (t.Op != "set" && t.Op != "remove" && t.Op != "python") return fail(errorf("set template: %w", errUnknownOp));
    std::unique_lock lock(d_->mu);
    auto& c = d_->c;
    Time now = truncNow();
    auto rec = std::make_shared<Template>(t);
    if (rec->ID == 0) {
        // Template IDs are never reused, so once the highest one has been
        // given out (by a PUT under that ID) there is no new one to hand out.
        if (c.nextTemplateID == std::numeric_limits<int64_t>::max()) return fail(errorf("set template: %w", errNoTemplateID));
        rec->ID = ++c.nextTemplateID;
        rec->CreatedAt = now;
    } else if (c.nextTemplateID < rec->ID) {
        c.nextTemplateID = rec->ID;
    }
    rec->UpdatedAt = now;
    int64_t id = rec->ID;
    c.templates.w(c.gen)[id] = std::move(rec);
    return id;
}

Result<Template> RamDB::GetTemplate(int64_t id) {
    std::shared_lock lock(d_->mu);
    auto& m = d_->c.templates.r();
    auto it = m.find(id);
    if (it == m.end()) return fail(errorf("template: %w", errNotFound));
    Template out = *it->second;
    out.Tags = d_->templateTags(id);
    return out;
}

Result<std::vector<Template>> RamDB::ListTemplates() {
    std::shared_lock lock(d_->mu);
    auto tags = d_->allTemplateTags();
    std::vector<Template> out;
    out.reserve(d_->c.templates.r().size());
    for (auto& [id, t] : d_->c.templates.r()) {
        out.push_back(*t);
        auto x = tags.find(id);
        out.back().Tags = x != tags.end() ? x->second : std::vector<std::string>{};
    }
    Impl::sortTemplates(out);
    return out;
}

Result<std::vector<Template>> RamDB::ListTemplatesWithTag(std::string_view tag) {
    std::shared_lock lock(d_->mu);
    std::vector<Template> out;
    auto& tt = d_->c.tagTemplates.r();
    auto it = tt.find(std::string(tag));
    if (it == tt.end()) return out;
    auto& templates = d_->c.templates.r();
    for (auto id : it->second) {
        auto t = templates.find(id);
        if (t == templates.end()) continue;
        if (std::any_of(out.begin(), out.end(), [&](const Template& x) { return x.ID == t->second->ID; })) continue;
        out.push_back(*t->second);
        out.back().Tags = d_->templateTags(id);
    }
    Impl::sortTemplates(out);
    return out;
}

Status RamDB::DeleteTemplate(int64_t id) {
    std::unique_lock lock(d_->mu);
    auto& c = d_->c;
    if (c.templates.r().contains(id)) c.templates.w(c.gen).erase(id);
    bool tagged = false;
    for (auto& [tag, ids] : c.tagTemplates.r()) {
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) tagged = true;
    }
    if (tagged) {
        for (auto& [tag, ids] : c.tagTemplates.w(c.gen)) std::erase(ids, id);
    }
    return {};
}

// ---------------------------------------------------------------------------
// Observations of devices.

Status RamDB::SetDeviceError(std::string_view id, std::optional<std::string> error) {
    std::unique_lock lock(d_->mu);
    d_->c.deviceError.w(id, d_->c.gen)[std::string(id)] = std::move(error);
    return {};
}

Result<std::optional<std::string>> RamDB::GetDeviceError(std::string_view id) {
    std::shared_lock lock(d_->mu);
    auto* e = d_->c.deviceError.get(id);
    if (!e) return fail(errorf("device: %w", errNotFound));
    return *e;
}

Result<std::vector<DeviceError>> RamDB::ListDeviceErrors() {
    std::shared_lock lock(d_->mu);
    std::vector<DeviceError> out;
    for (auto* entry : d_->c.deviceError.entries()) {
        auto& [id, e] = *entry;
        DeviceError de;
        de.DeviceID = id;
        de.Error = e.value_or("");
        out.push_back(std::move(de));
    }
    return out;
}

Status RamDB::SetDeviceStatus(const DeviceStatus& s) {
    std::unique_lock lock(d_->mu);
    Time now = truncNow();
    auto& m = d_->c.deviceStatus.w(s.Device, d_->c.gen);
    auto rec = std::make_shared<DeviceStatus>(s);
    auto it = m.find(s.Device);
    rec->CreatedAt = it != m.end() ? keepOrNow(it->second->CreatedAt, now) : now;
    rec->UpdatedAt = now;
    m[s.Device] = std::move(rec);
    return {};
}

Result<DeviceStatus> RamDB::GetDeviceStatus(std::string_view id) {
    std::shared_lock lock(d_->mu);
    auto* st = d_->c.deviceStatus.get(id);
    if (!st) return fail(errorf("device status: %w", errNotFound));
    return **st;
}

Status RamDB::SetDeviceVersion(const DeviceVersion& v) {
    std::unique_lock lock(d_->mu);
    Time now = truncNow();
    auto& m = d_->c.deviceVersion.w(v.Device, d_->c.gen);
    auto rec = std::make_shared<DeviceVersion>(v);
    auto it = m.find(v.Device);
    rec->CreatedAt = it != m.end() ? keepOrNow(it->second->CreatedAt, now) : now;
    rec->UpdatedAt = now;
    m[v.Device] = std::move(rec);
    return {};
}

Result<DeviceVersion> RamDB::GetDeviceVersion(std::string_view id) {
    std::shared_lock lock(d_->mu);
    auto* v = d_->c.deviceVersion.get(id);
    if (!v) return fail(errorf("device version: %w", errNotFound));
    return **v;
}

Status RamDB::SetDeviceConfig(std::string_view id, std::string_view stage, std::string_view configuration, bool always) {
    std::string hash = sha256Hex(configuration);
    std::unique_lock lock(d_->mu);
    auto& c = d_->c;
    const DeviceConfiguration* old = nullptr;
    if (auto* dev = c.deviceConfig.get(id)) {
        if (auto s = dev->find(std::string(stage)); s != dev->end()) old = s->second.get();
    }
    if (!always && old && old->Hash == hash) return {};
    Time now = truncNow();
    auto rec = std::make_shared<DeviceConfiguration>();
    rec->Device = std::string(id);
    rec->Stage = std::string(stage);
    rec->Configuration = std::string(configuration);
    rec->Hash = std::move(hash);
    rec->CreatedAt = old ? keepOrNow(old->CreatedAt, now) : now;
    rec->UpdatedAt = now;
    c.deviceConfig.w(id, c.gen)[std::string(id)][std::string(stage)] = std::move(rec);
    return {};
}

Result<DeviceConfiguration> RamDB::GetDeviceConfig(std::string_view id, std::string_view stage) {
    std::shared_lock lock(d_->mu);
    if (auto* dev = d_->c.deviceConfig.get(id)) {
        auto s = dev->find(std::string(stage));
        if (s != dev->end()) return *s->second;
    }
    return fail(errorf("device config: %w", errNotFound));
}

// ---------------------------------------------------------------------------
// Folders.

Status RamDB::SetDeviceFolderSummary(const DeviceFolderSummary& s) {
    std::unique_lock lock(d_->mu);
    Time now = truncNow();
    Folder& f = d_->folder(s.Folder, now);
    auto rec = std::make_shared<DeviceFolderSummary>(s);
    auto it = f.Summaries.find(s.Device);
    rec->CreatedAt = it != f.Summaries.end() ? keepOrNow(it->second->CreatedAt, now) : now;
    rec->UpdatedAt = now;
    f.Summaries[s.Device] = std::move(rec);
    f.UpdatedAt = now;
    return {};
}

Result<DeviceFolderSummary> RamDB::GetDeviceFolderSummary(std::string_view dev, std::string_view folderID) {
    std::unique_lock lock(d_->mu);
    const Folder& f = d_->folderForRead(folderID);
    auto it = f.Summaries.find(std::string(dev));
    if (it == f.Summaries.end()) return fail(errorf("device folder summary: %w", errNotFound));
    return *it->second;
}

// Listing a folder never creates it: these lists are read-only requests
// (also from the read-only view of scripts) and an unknown folder ID must
// not turn into a listed folder.
Result<std::vector<DeviceFolderSummary>> RamDB::ListDeviceFolderSummaries(std::string_view folderID) {
    std::shared_lock lock(d_->mu);
    std::vector<DeviceFolderSummary> out;
    auto* found = d_->c.folders.get(folderID);
    if (!found) return out;
    const Folder& f = **found;
    if (!recent(f.UpdatedAt, timeNow())) return out;
    out.reserve(f.Summaries.size());
    for (auto& [dev, s] : f.Summaries) out.push_back(*s);
    return out;
}

Status RamDB::SetDeviceFolderErrors(const DeviceFolderErrors& e) {
    std::unique_lock lock(d_->mu);
    Time now = truncNow();
    Folder& f = d_->folder(e.Folder, now);
    f.Errors[e.Device] = std::make_shared<const DeviceFolderErrors>(e);
    f.UpdatedAt = now;
    return {};
}

Result<std::vector<FolderError>> RamDB::ListDeviceFolderErrors(std::string_view dev, std::string_view folderID) {
    std::shared_lock lock(d_->mu);
    auto* found = d_->c.folders.get(folderID);
    if (!found) return std::vector<FolderError>{};
    const Folder& f = **found;
    auto it = f.Errors.find(std::string(dev));
    if (it == f.Errors.end() || !it->second->Errors) return std::vector<FolderError>{};
    return *it->second->Errors;
}

Result<std::map<std::string, std::vector<FolderError>>> RamDB::ListAllDeviceFolderErrors(std::string_view dev) {
    std::shared_lock lock(d_->mu);
    Time now = timeNow();
    std::map<std::string, std::vector<FolderError>> out;
    for (auto* entry : d_->c.folders.entries()) {
        auto& [id, f] = *entry;
        if (!recent(f->UpdatedAt, now)) continue;
        auto it = f->Errors.find(std::string(dev));
        if (it == f->Errors.end()) continue;
        out[f->FolderID] = it->second->Errors.value_or(std::vector<FolderError>{});
    }
    return out;
}

Result<std::map<std::string, std::map<std::string, int64_t>>> RamDB::CountDeviceFolderErrors() {
    std::shared_lock lock(d_->mu);
    Time now = timeNow();
    std::map<std::string, std::map<std::string, int64_t>> out;
    for (auto* entry : d_->c.folders.entries()) {
        auto& [id, f] = *entry;
        if (!recent(f->UpdatedAt, now)) continue;
        for (auto& [dev, e] : f->Errors) {
            if (!e->Errors || e->Errors->empty()) continue;
            out[dev][f->FolderID] = static_cast<int64_t>(e->Errors->size());
        }
    }
    return out;
}

Status RamDB::SetFolderLabel(std::string_view folderID, std::string_view label) {
    std::unique_lock lock(d_->mu);
    Time now = truncNow();
    Folder& f = d_->folder(folderID, now);
    f.Label = std::string(label);
    f.UpdatedAt = now;
    return {};
}

Result<std::vector<FolderLabel>> RamDB::ListFolders() {
    std::shared_lock lock(d_->mu);
    Time now = timeNow();
    std::vector<FolderLabel> out;
    for (auto* entry : d_->c.folders.entries()) {
        auto& [id, f] = *entry;
        if (!recent(f->UpdatedAt, now)) continue;
        out.push_back(FolderLabel{id, f->Label});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const FolderLabel& a, const FolderLabel& b) { return a.String() < b.String(); });
    return out;
}

// ---------------------------------------------------------------------------
// Users, authentication and reset tokens.

Status RamDB::SetUser(const User& u) {
    std::string id = lowerUserID(u.UserID);
    std::unique_lock lock(d_->mu);
    Time now = truncNow();
    auto& m = d_->c.users.w(d_->c.gen);
    auto rec = std::make_shared<User>(u);
    rec->UserID = id;
    auto it = m.find(id);
    rec->CreatedAt = it != m.end() ? keepOrNow(it->second->CreatedAt, now) : now;
    rec->UpdatedAt = now;
    m[id] = std::move(rec);
    return {};
}

Result<User> RamDB::GetUser(std::string_view idv) {
    std::string id = lowerUserID(idv);
    std::shared_lock lock(d_->mu);
    auto& m = d_->c.users.r();
    auto it = m.find(id);
    if (it == m.end()) return fail(errorf("user: %w", errNotFound));
    return *it->second;
}

Result<User> RamDB::GetUserByEmail(std::string_view email) {
    std::shared_lock lock(d_->mu);
    for (auto& [id, u] : d_->c.users.r()) {
        if (u->Email == email) return *u;
    }
    return fail(errorf("user: %w", errNotFound));
}

Result<std::vector<User>> RamDB::ListUsers() {
    std::shared_lock lock(d_->mu);
    std::vector<User> out;
    out.reserve(d_->c.users.r().size());
    for (auto& [id, u] : d_->c.users.r()) out.push_back(*u);
    return out;
}

Status RamDB::DeleteUser(std::string_view idv) {
    std::string id = lowerUserID(idv);
    std::unique_lock lock(d_->mu);
    if (d_->c.users.r().contains(id)) d_->c.users.w(d_->c.gen).erase(id);
    return {};
}

Status RamDB::Authenticate(std::string_view userID, std::string_view password) {
    auto u = GetUser(userID);
    if (!u) return fail(u.error());
    // The comparison is slow on purpose and runs without the lock.
    return bcryptCompare(u->Hash, password);
}

Result<std::string> RamDB::NewResetToken(std::string_view userID) {
    auto token = tokenString();
    if (!token) return fail(token.error());
    std::string id = lowerUserID(userID);
    std::unique_lock lock(d_->mu);
    d_->c.resetTokens.w(d_->c.gen).push_back(ResetToken{*token, id, truncNow()});
    return token;
}

Result<std::string> RamDB::CheckResetToken(std::string_view token) {
    Time cutoff = truncNow().addSeconds(-24 * 3600);
    std::unique_lock lock(d_->mu);
    auto& list = d_->c.resetTokens.r();
    // Walk from the oldest: expired tokens are dropped as the walk passes
    // them; the first match ends the walk and is used up.
    std::optional<std::string> user;
    size_t k = 0;
    std::vector<size_t> drop;
    for (; k < list.size(); ++k) {
        if (list[k].CreatedAt < cutoff) {
            drop.push_back(k);
            continue;
        }
        if (list[k].Token == token) {
            user = list[k].UserID;
            drop.push_back(k);
            break;
        }
    }
    if (!drop.empty()) {
        auto& w = d_->c.resetTokens.w(d_->c.gen);
        for (size_t n = drop.size(); n-- > 0;) w.erase(w.begin() + static_cast<std::ptrdiff_t>(drop[n]));
    }
    if (!user) return fail(errorf("user: %w", errNotFound));
    return *user;
}

}  // namespace tavro
