// What the in-memory database holds and its file keeps: every map of
// records, in copy-on-write containers (store/cow.hpp), so that a snapshot
// for the file write is a copy of pointers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.hpp"
#include "store/cow.hpp"
#include "store/records.hpp"

namespace tavro::store {

// A folder container whose summaries and error lists are shared records.
struct Folder {
    uint64_t gen = 0;  // copy-on-write stamp (see cow.hpp)
    std::string FolderID;
    std::string Label;
    std::map<std::string, Shared<DeviceFolderSummary>> Summaries;
    std::map<std::string, Shared<DeviceFolderErrors>> Errors;
    Time CreatedAt;
    Time UpdatedAt;
};

struct Content {
    uint64_t gen = 1;  // the current generation
    ShardedMap<Shared<Device>> devices;
    ShardedMap<std::shared_ptr<Folder>> folders;
    Cow<std::vector<std::string>> tags;
    Cow<std::map<std::string, std::vector<std::string>>> tagDevices;  // each list sorted
    Cow<std::map<std::string, std::vector<int64_t>>> tagTemplates;
    ShardedMap<std::map<std::string, Shared<DeviceConfiguration>>> deviceConfig;
    ShardedMap<std::optional<std::string>> deviceError;
    ShardedMap<Shared<DeviceStatus>> deviceStatus;
    ShardedMap<Shared<DeviceVersion>> deviceVersion;
    int64_t nextTemplateID = 0;
    Cow<std::map<int64_t, Shared<Template>>> templates;
    Cow<std::map<std::string, Shared<User>>> users;
    Cow<std::vector<ResetToken>> resetTokens;

    // Makes a folder container safe to change in this generation.
    void own(std::shared_ptr<Folder>& f) const {
        if (f->gen != gen) {
            f = std::make_shared<Folder>(*f);
            f->gen = gen;
        }
    }

    // The container of a folder, created (at `now`) when missing, ready to
    // be changed.
    Folder& folder(std::string_view id, const Time& now) {
        auto& m = folders.w(id, gen);
        auto it = m.find(id);
        if (it == m.end()) {
            auto f = std::make_shared<Folder>();
            f->gen = gen;
            f->FolderID = std::string(id);
            f->CreatedAt = now;
            f->UpdatedAt = now;
            it = m.emplace(std::string(id), std::move(f)).first;
        } else {
            own(it->second);
        }
        return *it->second;
    }
};

}  // namespace tavro::store
