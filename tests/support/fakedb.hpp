// An in-memory stand-in for the database, for tests that need the database
// to fail (the real one never does) or to look at what was stored, call by
// call. Lookups of users fold the ID as the database does.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "common/time.hpp"
#include "store/bcrypt.hpp"
#include "store/db.hpp"
#include "store/users.hpp"

namespace tavro::testing {

// Keeps records in ordered maps, so lists come back sorted by key. Tags live apart from the
// records, in deviceTags and templateTags, and are joined in when a device or template is read.
// The members are public so that a test can prepare or inspect them directly; while other threads
// use the object, it should hold mu for that.
class FakeDB : public DB {
public:
    // Not recursive. A method that holds it must not call another that locks it, which is why the
    // tag helpers below take no lock themselves.
    std::mutex mu;
    std::map<std::string, Device> devices;
    // The tags a reader sees come from here; whatever stands in Tags of a stored Device is
    // replaced on reading.
    std::map<std::string, std::set<std::string>> deviceTags;  // tag -> device IDs
    // Known tags, including those no longer attached to anything. Removing a tag from its last
    // device leaves it here; DeleteTag takes it out.
    std::set<std::string> tags;
    std::map<int64_t, Template> templates;
    std::map<std::string, std::set<int64_t>> templateTags;
    // The ID for the next template stored with ID 0. SetTemplate keeps it above the IDs it has
    // stored.
    int64_t nextTemplate = 1;
    // Keyed by the folded user ID, see lower().
    std::map<std::string, User> users;
    std::map<std::string, std::string> resetTokens;  // token -> user
    // Three states: no entry means nothing was ever recorded for the device, nullopt means it was
    // recorded as having no error, and a string is the error text.
    std::map<std::string, std::optional<std::string>> deviceErrors;
    std::vector<std::optional<std::string>> errorLog;  // every SetDeviceError in order
    std::map<std::string, DeviceStatus> statuses;
    std::map<std::string, DeviceVersion> versions;
    // The key is (device ID, stage), so a device has one configuration per stage.
    std::map<std::pair<std::string, std::string>, DeviceConfiguration> configs;
    std::map<std::string, FolderLabel> folders;
    std::map<std::string, std::map<std::string, DeviceFolderSummary>> summaries;            // folder -> device -> summary
    std::map<std::pair<std::string, std::string>, DeviceFolderErrors> folderErrors;         // (device, folder) -> errors
    // Counts calls of SetDevice; put() doesn't add to it, so a test can prepare devices without
    // disturbing the count.
    int setDeviceCalls = 0;
    bool failList = false;         // ListDevices fails
    bool failListFolders = false;  // ListFolders fails

    // Stores a device as it is, without the bookkeeping of SetDevice.
    void put(Device d) {
        // The instants stay as given, which lets a test choose them. Tags set in d won't be seen
        // by readers, who get those in deviceTags instead.
        std::lock_guard lk(mu);
        devices[d.DeviceID] = std::move(d);
    }
    // Drops the device alone and leaves its tag links, unlike DeleteDevice. A device put back
    // under the same ID has its old tags again.
    void erase(const std::string& id) {
        std::lock_guard lk(mu);
        devices.erase(id);
    }

    // Wraps errNotFound, so the cause stays in the error beside a text such as "device: not
    // found".
    static Error notFound(const char* what) { return Error::wrap(strprintf("%s: not found", what), errNotFound); }
    // Used wherever a user ID becomes a key, for storing as well as for looking up. If one side
    // skipped it, a user saved under another spelling would not be found.
    static std::string lower(std::string_view s) { return lowerUserID(s); }

    // Expects the caller to hold mu. Goes through the tags in map order, so the result is sorted
    // by tag: with {"a": {D1}, "b": {D2}, "c": {D1}}, D1 gets "a", "c".
    std::vector<std::string> tagsOfDevice(const std::string& id) {
        std::vector<std::string> out;
        for (auto& [t, ids] : deviceTags)
            if (ids.count(id)) out.push_back(t);
        return out;
    }
    // The same search for templates, again with mu held by the caller.
    std::vector<std::string> tagsOfTemplate(int64_t id) {
        std::vector<std::string> out;
        for (auto& [t, ids] : templateTags)
            if (ids.count(id)) out.push_back(t);
        return out;
    }

    // SafeDB
    Result<std::map<std::string, std::map<std::string, int64_t>>> CountDeviceFolderErrors() override {
        std::lock_guard lk(mu);
        std::map<std::string, std::map<std::string, int64_t>> out;
        // The key is (device, folder), which becomes the two levels of the result. Entries with a
        // missing or an empty list are passed over, so a device without errors doesn't appear at
        // all, not even with a count of 0.
        for (auto& [key, e] : folderErrors)
            if (e.Errors && !e.Errors->empty()) out[key.first][key.second] = static_cast<int64_t>(e.Errors->size());
        return out;
    }
    Result<Device> GetDevice(std::string_view id) override {
        std::lock_guard lk(mu);
        auto it = devices.find(std::string(id));
        if (it == devices.end()) return fail(notFound("device"));
        Device d = it->second;
        // Works on a copy, so the joined tags don't find their way back into the map.
        d.Tags = tagsOfDevice(d.DeviceID);
        return d;
    }
    Result<DeviceConfiguration> GetDeviceConfig(std::string_view id, std::string_view stage) override {
        std::lock_guard lk(mu);
        auto it = configs.find({std::string(id), std::string(stage)});
        if (it == configs.end()) return fail(notFound("device config"));
        return it->second;
    }
    // A fixed answer, whatever has been stored; summaries are read back through
    // ListDeviceFolderSummaries.
    Result<DeviceFolderSummary> GetDeviceFolderSummary(std::string_view, std::string_view) override { return fail(notFound("summary")); }
    Result<DeviceStatus> GetDeviceStatus(std::string_view id) override {
        std::lock_guard lk(mu);
        auto it = statuses.find(std::string(id));
        if (it == statuses.end()) return fail(notFound("device status"));
        return it->second;
    }
    Result<DeviceVersion> GetDeviceVersion(std::string_view id) override {
        std::lock_guard lk(mu);
        auto it = versions.find(std::string(id));
        if (it == versions.end()) return fail(notFound("device version"));
        return it->second;
    }
    Result<Template> GetTemplate(int64_t id) override {
        std::lock_guard lk(mu);
        auto it = templates.find(id);
        if (it == templates.end()) return fail(notFound("template"));
        Template t = it->second;
        t.Tags = tagsOfTemplate(id);
        return t;
    }
    Result<std::map<std::string, std::vector<FolderError>>> ListAllDeviceFolderErrors(std::string_view) override { return {}; }
    Result<std::vector<DeviceError>> ListDeviceErrors() override {
        std::lock_guard lk(mu);
        std::vector<DeviceError> out;
        // A device recorded without an error is listed too, with an empty text, since DeviceError
        // is given a plain string here.
        for (auto& [id, e] : deviceErrors) out.push_back(DeviceError{id, e.value_or(""), {}, {}});
        return out;
    }
    Result<std::vector<FolderError>> ListDeviceFolderErrors(std::string_view, std::string_view) override { return {}; }
    Result<std::vector<DeviceFolderSummary>> ListDeviceFolderSummaries(std::string_view folder) override {
        std::lock_guard lk(mu);
        std::vector<DeviceFolderSummary> out;
        // An unknown folder gives an empty list and no error. find is used so that asking doesn't
        // create an entry.
        if (auto it = summaries.find(std::string(folder)); it != summaries.end())
            for (auto& [d, s] : it->second) out.push_back(s);
        return out;
    }
    Result<std::vector<std::string>> ListDeviceTags(std::string_view id) override {
        std::lock_guard lk(mu);
        return tagsOfDevice(std::string(id));
    }
    Result<std::vector<Device>> ListDevices() override {
        std::lock_guard lk(mu);
        // Checked before any device is read, so the caller gets the error and no partial list.
        if (failList) return fail("database closed");
        std::vector<Device> out;
        for (auto& [id, d] : devices) {
            out.push_back(d);
            out.back().Tags = tagsOfDevice(id);
        }
        return out;
    }
    Result<std::vector<Device>> ListDevicesWithTag(std::string_view tag) override {
        std::lock_guard lk(mu);
        std::vector<Device> out;
        // A tag can still name a device that erase() has removed; such IDs are skipped. An unknown
        // tag gives an empty list.
        if (auto it = deviceTags.find(std::string(tag)); it != deviceTags.end())
            for (auto& id : it->second)
                if (auto d = devices.find(id); d != devices.end()) {
                    out.push_back(d->second);
                    out.back().Tags = tagsOfDevice(id);
                }
        return out;
    }
    Result<std::vector<FolderLabel>> ListFolders() override {
        std::lock_guard lk(mu);
        if (failListFolders) return fail("folders: broken");
        std::vector<FolderLabel> out;
        for (auto& [id, f] : folders) out.push_back(f);
        return out;
    }
    Result<std::vector<std::string>> ListTags() override {
        std::lock_guard lk(mu);
        return std::vector<std::string>(tags.begin(), tags.end());
    }
    Result<std::vector<std::string>> ListTemplateTags(int64_t id) override {
        std::lock_guard lk(mu);
        return tagsOfTemplate(id);
    }
    Result<std::vector<Template>> ListTemplates() override {
        std::lock_guard lk(mu);
        std::vector<Template> out;
        for (auto& [id, t] : templates) {
            out.push_back(t);
            out.back().Tags = tagsOfTemplate(id);
        }
        return out;
    }
    // Empty for any tag, even one that SetTemplateTag has attached.
    Result<std::vector<Template>> ListTemplatesWithTag(std::string_view) override { return std::vector<Template>{}; }
    Result<int64_t> NumDevices() override {
        std::lock_guard lk(mu);
        return static_cast<int64_t>(devices.size());
    }

    // Auther
    bool AuthIsExternal() override { return false; }
    Status Authenticate(std::string_view userID, std::string_view password) override {
        // Takes no lock here because GetUser locks mu itself. It returns a copy of the user, so
        // the slow password comparison runs without holding up other calls.
        auto u = GetUser(userID);
        if (!u) return fail(u.error());
        return bcryptCompare(u->Hash, password);
    }
    Result<std::string> CheckResetToken(std::string_view token) override {
        std::lock_guard lk(mu);
        auto it = resetTokens.find(std::string(token));
        if (it == resetTokens.end()) return fail(notFound("token"));
        // The user ID is copied out first, because erasing the entry invalidates the iterator.
        // Erasing makes a token good for one check; a second one gets "not found".
        std::string u = it->second;
        resetTokens.erase(it);
        return u;
    }
    Result<User> GetUser(std::string_view userID) override {
        std::lock_guard lk(mu);
        auto it = users.find(lower(userID));
        if (it == users.end()) return fail(notFound("user"));
        return it->second;
    }
    Result<User> GetUserByEmail(std::string_view) override { return fail(notFound("user")); }
    Result<std::string> NewResetToken(std::string_view userID) override {
        std::lock_guard lk(mu);
        auto t = tokenString();
        if (!t) return fail(t.error());
        // The user isn't looked up, so a token can be made for an ID that doesn't exist. Earlier
        // tokens of the same user stay valid.
        resetTokens[*t] = lower(userID);
        return t;
    }

    // WriteDB
    Status DeleteDevice(std::string_view id) override {
        std::lock_guard lk(mu);
        devices.erase(std::string(id));
        // Without this, a device stored later under the same ID would inherit the old tags.
        // Statuses, versions, configurations and errors of the device are left in place.
        for (auto& [t, ids] : deviceTags) ids.erase(std::string(id));
        return {};
    }
    Status DeleteDeviceTag(std::string_view id, std::string_view tag) override {
        std::lock_guard lk(mu);
        // With an unknown tag, operator[] adds an empty set here; ListTags doesn't show it, since
        // it reads tags.
        deviceTags[std::string(tag)].erase(std::string(id));
        return {};
    }
    Status DeleteTag(std::string_view tag) override {
        std::lock_guard lk(mu);
        // A tag is recorded in three places, and all of them must let go of it, or it would still
        // turn up on devices or templates.
        deviceTags.erase(std::string(tag));
        templateTags.erase(std::string(tag));
        tags.erase(std::string(tag));
        return {};
    }
    Status DeleteTemplate(int64_t id) override {
        std::lock_guard lk(mu);
        // nextTemplate isn't lowered, so the freed ID is not handed out again to a template stored
        // with ID 0.
        templates.erase(id);
        return {};
    }
    Status DeleteTemplateTag(int64_t id, std::string_view tag) override {
        std::lock_guard lk(mu);
        templateTags[std::string(tag)].erase(id);
        return {};
    }
    Status DeleteUser(std::string_view userID) override {
        std::lock_guard lk(mu);
        users.erase(lower(userID));
        return {};
    }
    Result<std::optional<std::string>> GetDeviceError(std::string_view id) override {
        std::lock_guard lk(mu);
        // A missing entry is a failure, while an entry holding nullopt is a success that says the
        // device has no error.
        auto it = deviceErrors.find(std::string(id));
        if (it == deviceErrors.end()) return fail(notFound("device"));
        return it->second;
    }
    Result<std::vector<User>> ListUsers() override {
        std::lock_guard lk(mu);
        std::vector<User> out;
        for (auto& [id, u] : users) out.push_back(u);
        return out;
    }
    Status SetDevice(const Device& d) override {
        std::lock_guard lk(mu);
        Device n = d;
        // Tags passed in with the device are ignored; they are attached through SetDeviceTag.
        n.Tags.clear();
        // Must come before the write below: the old entry supplies CreatedAt, so storing a device
        // again keeps its creation time and renews only UpdatedAt.
        auto it = devices.find(d.DeviceID);
        n.CreatedAt = it == devices.end() ? truncNow() : it->second.CreatedAt;
        n.UpdatedAt = truncNow();
        devices[d.DeviceID] = n;
        setDeviceCalls++;
        return {};
    }
    Status SetDeviceConfig(std::string_view id, std::string_view stage, std::string_view cfg, bool) override {
        std::lock_guard lk(mu);
        // Replaces the entry outright, so both instants are renewed on each call, unlike in
        // SetDevice. The unnamed flag has no effect.
        configs[{std::string(id), std::string(stage)}] = DeviceConfiguration{std::string(id), std::string(stage), std::string(cfg), "", truncNow(), truncNow()};
        return {};
    }
    Status SetDeviceError(std::string_view id, std::optional<std::string> e) override {
        std::lock_guard lk(mu);
        // Copies here and moves on the next line; in the reverse order the map would receive a
        // moved-from value. The map keeps the latest error, the log the full sequence.
        deviceErrors[std::string(id)] = e;
        errorLog.push_back(std::move(e));
        return {};
    }
    Status SetDeviceFolderErrors(const DeviceFolderErrors& e) override {
        std::lock_guard lk(mu);
        // Replaces the earlier errors of this device and folder. Storing an empty list keeps the
        // entry, but CountDeviceFolderErrors then leaves it out.
        folderErrors[{e.Device, e.Folder}] = e;
        return {};
    }
    Status SetDeviceFolderSummary(const DeviceFolderSummary& s) override {
        std::lock_guard lk(mu);
        summaries[s.Folder][s.Device] = s;
        // The first summary for a folder also makes the folder known to ListFolders. The check
        // keeps a label set earlier from being overwritten with an empty one.
        if (!folders.count(s.Folder)) folders[s.Folder] = FolderLabel{s.Folder, ""};
        return {};
    }
    Status SetDeviceStatus(const DeviceStatus& s) override {
        std::lock_guard lk(mu);
        statuses[s.Device] = s;
        return {};
    }
    Status SetDeviceTag(std::string_view id, std::string_view tag) override {
        std::lock_guard lk(mu);
        deviceTags[std::string(tag)].insert(std::string(id));
        // Makes the tag known to ListTags. Neither set takes duplicates, so tagging twice changes
        // nothing, and the device need not exist.
        tags.insert(std::string(tag));
        return {};
    }
    Status SetDeviceVersion(const DeviceVersion& v) override {
        std::lock_guard lk(mu);
        versions[v.Device] = v;
        return {};
    }
    Status SetFolderLabel(std::string_view folder, std::string_view label) override {
        std::lock_guard lk(mu);
        folders[std::string(folder)] = FolderLabel{std::string(folder), std::string(label)};
        return {};
    }
    Result<int64_t> SetTemplate(const Template& t) override {
        std::lock_guard lk(mu);
        // Refused before an ID is taken, so a failed call uses up no number and stores nothing.
        if (t.Op != "set" && t.Op != "remove" && t.Op != "python")
            return fail(Error::wrap("set template: unknown operation; valid operations are `remove` and `set`", Error("unknown op")));
        Template n = t;
        n.Tags.clear();
        // ID 0 asks for a new number. A given ID moves the counter past itself: storing 7 while
        // nextTemplate is 1 makes it 8, and storing 3 afterwards leaves it at 8.
        if (n.ID == 0) n.ID = nextTemplate++;
        else nextTemplate = std::max(nextTemplate, n.ID + 1);
        auto it = templates.find(n.ID);
        // An ID not yet in the map counts as a new template, whether the caller chose it or not;
        // an existing one keeps its creation time.
        n.CreatedAt = it == templates.end() ? truncNow() : it->second.CreatedAt;
        n.UpdatedAt = truncNow();
        templates[n.ID] = n;
        return n.ID;
    }
    Status SetTemplateTag(int64_t id, std::string_view tag) override {
        std::lock_guard lk(mu);
        templateTags[std::string(tag)].insert(id);
        tags.insert(std::string(tag));
        return {};
    }
    Status SetUser(const User& u) override {
        std::lock_guard lk(mu);
        User n = u;
        // The record itself gets the folded ID, not just its key, so GetUser may return another
        // spelling than the one passed in. Spellings that fold alike share one entry and its
        // CreatedAt.
        n.UserID = lower(u.UserID);
        auto it = users.find(n.UserID);
        n.CreatedAt = it == users.end() ? truncNow() : it->second.CreatedAt;
        n.UpdatedAt = truncNow();
        users[n.UserID] = n;
        return {};
    }
    void Stop() override {}
};

}  // namespace tavro::testing
