#include "store/dbfile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/oserror.hpp"
#include "common/utf8.hpp"
#include "store/codec.hpp"
#include "store/gzip.hpp"
#include "store/record_tables.hpp"
#include "store/records_json.hpp"

namespace tavro::store {

namespace {

using Parts = std::vector<std::shared_ptr<const void>>;

// zlib's level for the text each write compresses anew (statuses, versions,
// errors, tag lists): at 10,000 devices the default level (6) cost a
// periodic write half as much CPU again as level 3, for a file 1 % smaller.
// The pieces, compressed once and reused, keep the default level.
constexpr int kTextLevel = 3;

}  // namespace

// The members of the cached maps in the order of the last write, each with
// the records its text was made from (held, so that their addresses are not
// reused) and its piece. A piece is compressed as the continuation of the
// member before it (deflatePiece with history), so it is valid only behind
// that member's text: reused when its own records and those of the member
// before it are the ones it was made behind.
struct WriteCache::Impl {
    struct Entry {
        uint64_t key = 0;   // hash of the member's key (its records tell members apart)
        Parts parts;
        bool lead = false;  // the text starts with the comma before it
        DeflatePiece piece;
    };
    enum Section { kDevices, kFolders, kConfig, kSections };
    std::vector<Entry> sections[kSections];
};

WriteCache::WriteCache() : d_(std::make_unique<Impl>()) {}
WriteCache::~WriteCache() = default;

size_t WriteCache::bytes() const {
    size_t n = 0;
    for (auto& sec : d_->sections)
        for (auto& e : sec) n += e.piece.bytes.size();
    return n;
}

namespace {

void writeFolder(JsonWriter& w, const Folder& f) {
    w.beginObject();
    if (!f.FolderID.empty()) {
        w.key("folder");
        w.string(f.FolderID);
    }
    if (!f.Label.empty()) {
        w.key("label");
        w.string(f.Label);
    }
    w.key("summaries");
    w.beginObject();
    for (auto& [dev, sum] : f.Summaries) {
        w.key(dev);
        writeRecordJSON(w, *sum);
    }
    w.endObject();
    w.key("errors");
    w.beginObject();
    for (auto& [dev, e] : f.Errors) {
        w.key(dev);
        writeRecordJSON(w, *e);
    }
    w.endObject();
    w.key("createdAt");
    codec::jwrite(w, f.CreatedAt);
    w.key("updatedAt");
    codec::jwrite(w, f.UpdatedAt);
    w.endObject();
}

// Writes the persisted content as text and, for the members of the large
// maps, as pieces: a member whose records are the ones of the previous write
// reuses that write's piece, so the cost of a write follows what changed.
class Serialiser {
public:
    using Cache = WriteCache::Impl;

    Serialiser(Cache& cache, GzipFileWriter& gz) : cache_(cache), gz_(gz) { w_.buffer().reserve(1 << 20); }

    Status run(const Content& s) {
        w_.beginObject();

        cachedMap("devices", Cache::kDevices, s.devices.sorted(),
                  [](auto& d) { return Parts{d}; },
                  [](JsonWriter& w, auto& d) { writeRecordJSON(w, *d); });
        cachedMap("folders_v2", Cache::kFolders, s.folders.sorted(),
                  [](auto& f) { return Parts{f}; },
                  [](JsonWriter& w, auto& f) { writeFolder(w, *f); });

        w_.key("tags");
        codec::jwrite(w_, s.tags.r());
        w_.key("tagDevices");
        codec::jwrite(w_, s.tagDevices.r());
        w_.key("tagTemplates");
        w_.beginObject();
        for (auto& [tag, ids] : s.tagTemplates.r()) {
            w_.key(tag);
            w_.beginArray();
            for (auto id : ids) w_.integer(id);
            w_.endArray();
        }
        w_.endObject();
        flush(false);

        cachedMap("deviceConfig", Cache::kConfig, s.deviceConfig.sorted(),
                  [](auto& stages) {
                      Parts p;
                      for (auto& [stage, cfg] : stages) p.push_back(cfg);
                      return p;
                  },
                  [](JsonWriter& w, auto& stages) {
                      w.beginObject();
                      for (auto& [stage, cfg] : stages) {
                          w.key(stage);
                          writeRecordJSON(w, *cfg);
                      }
                      w.endObject();
                  });

        w_.key("deviceError");
        w_.beginObject();
        for (auto* entry : s.deviceError.sorted()) {
            auto& [id, e] = *entry;
            w_.key(id);
            if (e) w_.string(*e);
            else w_.null();
        }
        w_.endObject();
        flush(false);

        plainMap("deviceStatus", s.deviceStatus.sorted());
        plainMap("deviceVersion", s.deviceVersion.sorted());

        w_.key("nextTemplateID");
        w_.integer(s.nextTemplateID);

        // Integer map keys are written as decimal text, in the order of that text.
        w_.key("templates");
        w_.beginObject();
        {
            std::vector<std::pair<std::string, const Template*>> keyed;
            keyed.reserve(s.templates.r().size());
            for (auto& [id, t] : s.templates.r()) keyed.emplace_back(std::to_string(id), t.get());
            std::sort(keyed.begin(), keyed.end(), [](auto& a, auto& b) { return a.first < b.first; });
            for (auto& [k, t] : keyed) {
                w_.key(k);
                writeRecordJSON(w_, *t);
                flush(false);
            }
        }
        w_.endObject();

        w_.key("users");
        w_.beginObject();
        for (auto& [id, u] : s.users.r()) {
            w_.key(id);
            writeRecordJSON(w_, *u);
        }
        w_.endObject();

        w_.key("resetTokens");
        codec::jwrite(w_, s.resetTokens.r());

        w_.key("folders");
        w_.null();
        w_.key("folderDeviceSummary");
        w_.null();
        w_.key("deviceFolderErrors");
        w_.null();
        w_.endObject();
        w_.buffer().push_back('\n');
        flush(true);
        return st_;
    }

private:
    void flush(bool force) {
        if (force || w_.buffer().size() >= (1 << 19)) {
            if (st_ && !w_.buffer().empty()) st_ = gz_.write(w_.buffer());
            w_.buffer().clear();
        }
    }

    // A map of records written as text.
    template <class Entries>
    void plainMap(std::string_view name, const Entries& sorted) {
        w_.key(name);
        w_.beginObject();
        for (auto* e : sorted) {
            w_.key(e->first);
            writeRecordJSON(w_, *e->second);
            flush(false);
        }
        w_.endObject();
    }

    // A map written member by member as pieces, each reused from the last
    // write when neither its records nor those of the member before it
    // changed.
    template <class Entries, class PartsOf, class WriteValue>
    void cachedMap(std::string_view name, int section, const Entries& sorted, PartsOf&& partsOf, WriteValue&& writeValue) {
        using Entry = Cache::Entry;
        constexpr size_t kNone = size_t(-1);
        std::vector<Entry>& old = cache_.sections[section];
        // The old entries by key hash, for members that moved.
        std::vector<std::pair<uint64_t, size_t>> byKey;
        byKey.reserve(old.size());
        for (size_t i = 0; i < old.size(); ++i) byKey.emplace_back(old[i].key, i);
        std::sort(byKey.begin(), byKey.end());
        auto find = [&](uint64_t key, size_t guess) {
            if (guess < old.size() && old[guess].key == key) return guess;
            auto it = std::lower_bound(byKey.begin(), byKey.end(), std::make_pair(key, size_t(0)));
            return it != byKey.end() && it->first == key ? it->second : kNone;
        };
        // The member's text: an object of one member with its first brace
        // turned into the comma before it (or dropped) and its last one
        // dropped.
        auto memberText = [&](const auto& entry, bool lead, std::string& out) {
            auto& [key, value] = entry;
            JsonWriter m;
            m.buffer().swap(out);
            m.buffer().clear();
            m.beginObject();
            m.key(key);
            writeValue(m, value);
            m.endObject();
            out.swap(m.buffer());
            out.pop_back();
            if (lead) out[0] = ',';
            else out.erase(0, 1);
        };

        w_.key(name);
        // The members go out below, by hand: the writer counts the object
        // as one value.
        w_.raw("{");
        flush(true);
        std::vector<Entry> next;
        next.reserve(sorted.size());
        std::string text, before;  // the member's text, the one before it
        bool beforeKnown = false;  // `before` holds the previous member's text
        size_t prevSame = kNone;   // the old entry whose text the previous member has
        size_t prevFound = kNone;  // the old entry of the previous member
        for (size_t j = 0; j < sorted.size(); ++j) {
            auto& [key, value] = *sorted[j];
            bool lead = j > 0;
            Parts parts = partsOf(value);
            uint64_t h = std::hash<std::string_view>{}(key);
            size_t o = find(h, prevFound + 1);
            // Members without records are never taken from the cache: the
            // records are what tells two keys of the same hash apart.
            bool same = o != kNone && !parts.empty() && old[o].lead == lead && old[o].parts == parts;
            if (same && (!lead || (o > 0 && prevSame == o - 1))) {
                next.push_back(std::move(old[o]));
                beforeKnown = false;
            } else {
                if (lead && !beforeKnown) memberText(*sorted[j - 1], j - 1 > 0, before);
                memberText(*sorted[j], lead, text);
                next.push_back(Entry{h, std::move(parts), lead, deflatePiece(text, lead ? std::string_view(before) : std::string_view())});
                std::swap(text, before);
                beforeKnown = true;
            }
            prevSame = same ? o : kNone;
            prevFound = o;
            if (st_) st_ = gz_.piece(next.back().piece);
        }
        // Members gone since the last write go with the old list.
        old = std::move(next);
        w_.buffer().push_back('}');
    }

    Cache& cache_;
    GzipFileWriter& gz_;
    JsonWriter w_;
    Status st_;
};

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

Status writeDatabaseFile(const std::string& path, const Content& s, WriteCache& cache) {
    std::string tmp = path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return fail(Error("open " + tmp + ": " + osErrorText(errno)));
    Status st;
    {
        GzipFileWriter gz(f, kTextLevel);
        st = Serialiser(*cache.d_, gz).run(s);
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

// ---------------------------------------------------------------------------
// Reading.

namespace {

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


// Folder data of the older layout moves into the folder containers.
void migrateLegacyFolders(Loaded& l, Content& c) {
    if (l.legacyFolders.empty() && l.legacySummaries.empty() && l.legacyErrors.empty()) return;
    Time now = truncNow();
    for (auto& [id, label] : l.legacyFolders) c.folder(id, now).Label = label;
    for (auto& [id, sums] : l.legacySummaries) {
        Folder& f = c.folder(id, now);
        f.Summaries.clear();
        for (auto& [dev, s] : sums) {
            if (f.CreatedAt.isZero() || s.CreatedAt < f.CreatedAt) f.CreatedAt = s.CreatedAt;
            if (f.UpdatedAt.isZero() || s.UpdatedAt > f.UpdatedAt) f.UpdatedAt = s.UpdatedAt;
            f.Summaries.emplace(dev, std::make_shared<const DeviceFolderSummary>(std::move(s)));
        }
    }
    for (auto& [dev, byFolder] : l.legacyErrors) {
        for (auto& [id, errs] : byFolder) {
            Folder& f = c.folder(id, now);
            f.Errors[dev] = std::make_shared<const DeviceFolderErrors>(DeviceFolderErrors{dev, id, std::move(errs)});
        }
    }
}

}  // namespace

Status readDatabaseFile(const std::string& path, Content& c) {
    auto cause = [&](const Error& e) { return Error::wrap("database " + path + ": " + e.message(), e); };

    std::FILE* probe = std::fopen(path.c_str(), "rb");
    if (!probe && errno != ENOENT) return fail(cause(Error(osErrorText(errno))));
    if (!probe) return {};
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
        for (auto& [s, cfg] : stages) {
            // Equal stages share their text, as SetDeviceConfig keeps them.
            for (auto& [other, prev] : m) {
                if (prev->Configuration == cfg.Configuration) {
                    cfg.Configuration = prev->Configuration;
                    break;
                }
            }
            m.emplace(s, std::make_shared<const DeviceConfiguration>(std::move(cfg)));
        }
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

    migrateLegacyFolders(l, c);
    return {};
}

}  // namespace tavro::store
