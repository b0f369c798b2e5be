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

#include "common/json.hpp"
#include "common/oserror.hpp"
#include "common/utf8.hpp"
#include "store/codec.hpp"
#include "store/gzip.hpp"
#include "store/record_tables.hpp"
#include "store/records_json.hpp"

namespace tavro::store {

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

Status writeDatabaseFile(const std::string& path, const Content& s) {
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

    migrateLegacyFolders(l, c);
    return {};
}

}  // namespace tavro::store
