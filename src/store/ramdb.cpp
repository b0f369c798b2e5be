/*
 * Keeps the whole database in memory, answers reads and changes from there, and saves it to one
 * file at intervals and on stopping. Operations take `mu` shared or exclusive and work on one
 * Content, reading containers through r(), get() or entries() and changing them through w(),
 * erase(), folder() or own() with the current generation. Records are replaced by new ones instead
 * of edited, so a snapshot or a reader can go on using the old ones after the lock is released.
 * write() copies the content under the lock and compresses the copy without it. Tags live in
 * separate indexes from tag to IDs and are joined to devices and templates when these are read.
 */
#include "store/ramdb.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/format.hpp"
#include "common/log.hpp"
#include "common/rwlock.hpp"
#include "common/signal.hpp"
#include "common/strings.hpp"
#include "common/time.hpp"
#include "common/workers.hpp"
#include "store/bcrypt.hpp"
#include "store/content.hpp"
#include "store/dbfile.hpp"
#include "store/users.hpp"

namespace tavro {

const Error errUnknownOp = Error::sentinel("unknown operation; valid operations are `remove` and `set`");
const Error errNoTemplateID = Error::sentinel("no template ID left: the highest, 9223372036854775807, is taken");

namespace {

namespace asio = boost::asio;
using store::Content;
using store::Folder;

// Folders not updated for 7 days (604,800 seconds) drop out of the listings that check recent();
// their data stays stored.
constexpr int64_t kFolderWindowSeconds = 7 * 24 * 3600;
// Pause between two writes in Serve; until a write succeeds, newer changes exist in memory alone.
constexpr auto kWriteInterval = std::chrono::seconds(15);
// Live reset tokens per user: a few mails may cross, older ones end.
constexpr size_t kResetTokensPerUser = 3;

// A record whose creation time is missing gets one at its next change.
Time keepOrNow(const Time& existing, const Time& now) { return existing.isZero() ? now : existing; }

// Strictly later: a folder updated exactly 7 days ago is no longer recent.
bool recent(const Time& updated, const Time& now) { return updated > now.addSeconds(-kFolderWindowSeconds); }

// Keeps the list sorted and free of duplicates. The binary searches over `tags` and the lists in
// `tagDevices` depend on that order.
void insertSorted(std::vector<std::string>& v, std::string_view s) {
    auto it = std::lower_bound(v.begin(), v.end(), s);
    if (it == v.end() || *it != s) v.insert(it, std::string(s));
}

}  // namespace

// Lock order: write() takes `fileMu` first and then `mu`, so code holding `mu` must not call
// write(). `serveMu` is released before write() is called.
struct RamDB::Impl {
    std::string path;
    // Guards `c`. A waiting writer goes before new readers: the pollers
    // write while API clients may read all the time.
    mutable RwLock mu;
    // Bumped, under the write lock, by every change to devices or their tags.
    std::atomic<uint64_t> devicesRev{1};
    Content c;
    // When each device's tags last changed (see DeviceTagsChangedAt); not
    // part of the file.
    std::unordered_map<std::string, Time> tagsChanged;

    std::mutex fileMu;  // one file write at a time
    store::WriteCache writeCache;  // guarded by fileMu

    Event stop;
    std::mutex serveMu;  // guards `serving`
    bool serving = false;

    // --- helpers, called with `mu` held -----------------------------------

    // Ends every reset token of the user.
    void dropResetTokens(const std::string& userID) {
        // IDs are compared exactly, so callers pass the lowercased form that NewResetToken stores.
        // The read-only look comes first so that nothing is opened for writing when there is no
        // token to remove.
        auto mine = [&](const ResetToken& t) { return t.UserID == userID; };
        if (std::ranges::any_of(c.resetTokens.r(), mine)) std::erase_if(c.resetTokens.w(c.gen), mine);
    }

    // Walks the whole tag index, as it is kept by tag and not by device. Fine for one device;
    // sharedDevices does it once for many.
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
            // A linear search, because template lists keep the order of tagging and are not sorted
            // by ID.
            if (std::find(ids.begin(), ids.end(), id) != ids.end()) out.push_back(tag);
        }
        return out;
    }
    // The devices (all, or those carrying any of `anyOf`) with their tags,
    // in no particular order: one walk over the tag index for all of them (a
    // walk per device made a large tag quadratic).
    std::vector<SharedDevice> sharedDevices(const std::vector<std::string>* anyOf) const {
        std::vector<SharedDevice> out;
        // Views into the maps and tag lists, valid only while `mu` is held. keys[i] belongs to
        // out[i] throughout.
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
            // A device can carry several of the tags asked for: {d1, d2} and {d2, d3} give d1, d2,
            // d2, d3 and after this d1, d2, d3.
            std::sort(keys.begin(), keys.end());
            keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
            out.reserve(keys.size());
            size_t kept = 0;
            for (auto id : keys) {
                // A tag may name an ID without a device record, since SetDeviceTag does not check.
                // Such keys are squeezed out so that `keys` stays in step with `out`: with d2
                // missing, d1 and d3 remain and `kept` is 2.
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
        // From device ID to its position in `out`. The walk below covers the complete index, so a
        // device chosen by one tag still comes with all its tags.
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
        // Runs without the lock: the pointers keep the records alive, and stored records are not
        // changed in place. The tags are moved out of `shared`, which is used up afterwards.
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
        // Turns the index round in one pass, so that ListTemplates need not search it for each
        // template.
        std::map<int64_t, std::vector<std::string>> out;
        for (auto& [tag, ids] : c.tagTemplates.r()) {
            for (auto id : ids) out[id].push_back(tag);
        }
        return out;
    }
    // Lower priority first, then label; templates equal in both keep the order they came in.
    static void sortTemplates(std::vector<Template>& v) {
        std::stable_sort(v.begin(), v.end(), [](const Template& a, const Template& b) {
            if (a.Priority != b.Priority) return a.Priority < b.Priority;
            return a.Label < b.Label;
        });
    }

    // The container for reading; created (and thus changed) when missing.
    const Folder& folderForRead(std::string_view id) {
        // Because of the possible creation the caller needs `mu` exclusively, even for what looks
        // like a read.
        if (auto* f = c.folders.get(id)) return **f;
        return c.folder(id, truncNow());
    }

    Status write();
};

Status RamDB::Impl::write() {
    // Held for the whole write, so two callers cannot work on the same temporary file or the cache
    // at once.
    std::lock_guard file(fileMu);
    Content snapshot;
    {
        std::unique_lock lock(mu);
        // Copy and bump belong under one hold of the lock. A change slipping in between would run
        // under the generation the snapshot was taken from. Compression and disk work follow with
        // `mu` free.
        snapshot = c;
        ++c.gen;
    }
    auto st = store::writeDatabaseFile(path, snapshot, writeCache);
    // Logged here because Serve and Stop discard the status. The content stays in memory, and the
    // next write saves all of it again.
    if (!st) logf("Warning: database write: %v", st.error());
    return st;
}

Result<std::shared_ptr<RamDB>> newRAMDB(std::string path, std::string initialAdminPassword) {
    auto d = std::make_unique<RamDB::Impl>();
    d->path = path;
    // Fails before any RamDB exists, so nothing can overwrite a file that could not be read. A
    // missing file gives an empty database.
    if (auto st = store::readDatabaseFile(path, d->c); !st) return fail(st.error());
    {
        // The times are not stored, so every tagged device counts as changed at loading.
        Time loaded = truncNow();
        for (auto& [tag, ids] : d->c.tagDevices.r())
            for (auto& id : ids) d->tagsChanged[id] = loaded;
    }

    // A reset token belongs to the user record it was made for. Older files
    // kept tokens of deleted users, which a new user of the same ID would
    // have inherited: a token whose user is missing, or was created after
    // the token, is dropped here.
    {
        // A token with the same creation time as its user is kept; only an older one is stale.
        auto& users = d->c.users.r();
        auto stale = [&](const ResetToken& t) {
            auto it = users.find(t.UserID);
            return it == users.end() || t.CreatedAt < it->second->CreatedAt;
        };
        if (std::ranges::any_of(d->c.resetTokens.r(), stale)) std::erase_if(d->c.resetTokens.w(d->c.gen), stale);
    }

    std::shared_ptr<RamDB> db(new RamDB(std::move(d)));

    // The initial administrator of a database without users.
    if (db->d_->c.users.r().empty() && !initialAdminPassword.empty()) {
        // Reached only with no user at all: once one exists, the configured password has no
        // effect. A failed hash fails the opening.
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
// Defined here because deleting Impl needs its full type. It does not save; WriteNow, Stop or the
// end of Serve does.
RamDB::~RamDB() = default;

const std::string& RamDB::path() const { return d_->path; }

Status RamDB::WriteNow() { return d_->write(); }

// Runs until Stop fires the event, writing after each full interval and once more at the end. The
// coroutine holds a plain pointer to Impl, so the RamDB must outlive it.
asio::awaitable<void> RamDB::Serve() {
    Impl* d = d_.get();
    {
        std::lock_guard lock(d->serveMu);
        d->serving = true;
    }
    // Clears the flag on every way out, exceptions included, and only after the last write: until
    // then Stop leaves that write to Serve.
    struct Done {
        Impl* d;
        ~Done() {
            std::lock_guard lock(d->serveMu);
            d->serving = false;
        }
    } done{d};
    for (;;) {
        bool stopped = co_await d->stop.waitFor(kWriteInterval);
        if (stopped) break;
        // Compression and disk access block, so they go through offload while the coroutine waits.
        // A failed write is retried by the next round.
        co_await offload([d] { (void)d->write(); });
    }
    // Saves what changed since the last periodic write.
    co_await offload([d] { (void)d->write(); });
}

// With Serve running, its final write does the saving and Stop returns without waiting for it;
// otherwise Stop writes here itself.
void RamDB::Stop() {
    bool writeHere;
    {
        std::lock_guard lock(d_->serveMu);
        // Decided and signalled under one lock, so `serving` cannot change between the two.
        writeHere = !d_->serving;
        d_->stop.fire();
    }
    if (writeHere) (void)d_->write();
}

// ---------------------------------------------------------------------------
// Devices.

Status RamDB::SetDevice(const Device& dev) {
    std::unique_lock lock(d_->mu);
    d_->devicesRev.fetch_add(1, std::memory_order_release);
    Time now = truncNow();
    // The writable part of the map that holds this ID.
    auto& m = d_->c.devices.w(dev.DeviceID, d_->c.gen);
    // A new record takes the old one's place, and holders of the old one keep it unchanged.
    // Creation time comes from the stored record, not from `dev`, and the tag index is left alone.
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
    // The index is the source of the tags; whatever the record itself carries is overwritten.
    out.Tags = d_->deviceTags(id);
    return out;
}

Result<std::vector<Device>> RamDB::ListDevices() {
    std::vector<SharedDevice> all;
    {
        // Only pointers and tags are gathered under the lock; sorting and full copies follow
        // outside it.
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
    // An empty list of tags means all devices, not none.
    return d_->sharedDevices(anyOfTags.empty() ? nullptr : &anyOfTags);
}

Result<int64_t> RamDB::NumDevices() {
    std::shared_lock lock(d_->mu);
    return static_cast<int64_t>(d_->c.devices.size());
}

// Needs no lock. The number is raised inside the write lock before the change is made, so whoever
// sees the new number and then lists devices waits for that lock and finds the change.
uint64_t RamDB::DevicesRevision() { return d_->devicesRev.load(std::memory_order_acquire); }

Time RamDB::DeviceTagsChangedAt(std::string_view id) {
    std::shared_lock lock(d_->mu);
    auto it = d_->tagsChanged.find(std::string(id));
    // A zero time means that no tag change is known since loading.
    return it == d_->tagsChanged.end() ? Time() : it->second;
}

Status RamDB::DeleteDevice(std::string_view idv) {
    // An own copy, as the view would dangle if it pointed into a record erased below.
    std::string id(idv);
    std::unique_lock lock(d_->mu);
    d_->devicesRev.fetch_add(1, std::memory_order_release);
    auto& c = d_->c;
    c.devices.erase(id, c.gen);
    // Looks first and opens the index for writing only if some tag lists the device. A tag that
    // loses its last device stays, with an empty list.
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
    d_->tagsChanged.erase(id);
    // Drop the device from every folder, then every folder nobody summarises.
    for (auto& shard : c.folders.shards) {
        bool touch = false;
        for (auto& [fid, f] : shard.r()) {
            // Folders without summaries count too: the loop below removes them whichever device is
            // deleted, even if they still have a label or errors.
            if (f->Summaries.empty() || f->Summaries.contains(id) || f->Errors.contains(id)) {
                touch = true;
                break;
            }
        }
        if (!touch) continue;
        auto& folders = shard.w(c.gen);
        for (auto it = folders.begin(); it != folders.end();) {
            if (it->second->Summaries.contains(id) || it->second->Errors.contains(id)) {
                // Folders are edited in place, unlike the other records, so this one must first be
                // made the content's own; a snapshot being written may share it.
                d_->c.own(it->second);
                it->second->Summaries.erase(id);
                it->second->Errors.erase(id);
            }
            // Checked after the removal: a folder summarised only by this device goes with it, one
            // with a second device stays.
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
    auto listed = c.tagDevices.r().find(std::string(tag));
    // Only a new pairing moves the device's tag time; setting the same tag again leaves it. The
    // device need not exist yet.
    if (listed == c.tagDevices.r().end() || !std::binary_search(listed->second.begin(), listed->second.end(), id)) {
        insertSorted(c.tagDevices.w(c.gen)[std::string(tag)], id);
        d_->tagsChanged[std::string(id)] = truncNow();
    }
    // The list of tag names is separate from the index and is filled here even if the pairing was
    // already there.
    auto& tags = c.tags.r();
    if (!std::binary_search(tags.begin(), tags.end(), tag)) insertSorted(c.tags.w(c.gen), tag);
    return {};
}

Status RamDB::DeleteDeviceTag(std::string_view id, std::string_view tag) {
    std::unique_lock lock(d_->mu);
    d_->devicesRev.fetch_add(1, std::memory_order_release);
    auto& c = d_->c;
    auto it = c.tagDevices.r().find(std::string(tag));
    // A pairing that does not exist is no error.
    if (it == c.tagDevices.r().end() || !std::binary_search(it->second.begin(), it->second.end(), id)) return {};
    // Looked up again in the writable map, since `it` belongs to the one opened for reading.
    auto& ids = c.tagDevices.w(c.gen)[std::string(tag)];
    // The binary search above has found the ID, so lower_bound points exactly at it. The tag name
    // itself remains until DeleteTag.
    ids.erase(std::lower_bound(ids.begin(), ids.end(), id));
    d_->tagsChanged[std::string(id)] = truncNow();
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
    // Appended rather than sorted in, and only once per tag.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    auto& tags = c.tags.r();
    if (!std::binary_search(tags.begin(), tags.end(), tag)) insertSorted(c.tags.w(c.gen), tag);
    // A template that exists gets a new update time, also when it had the tag already. An unknown
    // ID is tagged all the same and skipped when templates are listed.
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
    // Removes the ID from the list but leaves the tag, even with no template left.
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
    if (auto listed = c.tagDevices.r().find(tag); listed != c.tagDevices.r().end()) {
        Time now = truncNow();
        // Must come before the erase, which destroys the list being walked.
        for (auto& id : listed->second) d_->tagsChanged[id] = now;
        c.tagDevices.w(c.gen).erase(tag);
    }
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
    // ID 0 asks for a new one. The counter holds the highest ID given out: at 7 the next template
    // gets 8, and storing one under ID 20 moves it to 20, so the following one is 21.
    if (rec->ID == 0) {
        // Template IDs are never reused, so once the highest one has been
        // given out (by a PUT under that ID) there is no new one to hand out.
        if (c.nextTemplateID == std::numeric_limits<int64_t>::max()) return fail(errorf("set template: %w", errNoTemplateID));
        rec->ID = ++c.nextTemplateID;
        rec->CreatedAt = now;
    } else if (c.nextTemplateID < rec->ID) {
        c.nextTemplateID = rec->ID;
    }
    // For a template stored under a given ID the creation time stays as the caller passed it; only
    // the update time is set here.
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
        // Tags come from the index alone; a template absent from it gets an empty list.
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
        // The tag may list IDs that have no template.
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
    // The counter is not lowered, so the ID is not handed out again.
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
    // An empty optional is stored as well: it records a device without an error, which
    // GetDeviceError tells apart from a device it has no entry for.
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
        // Here "no error" becomes an empty string; devices without an entry do not appear.
        de.Error = e.value_or("");
        out.push_back(std::move(de));
    }
    return out;
}

Status RamDB::SetDeviceStatus(const DeviceStatus& s) {
    std::unique_lock lock(d_->mu);
    auto& m = d_->c.deviceStatus.w(s.Device, d_->c.gen);
    auto rec = std::make_shared<DeviceStatus>(s);
    auto it = m.find(s.Device);
    // Both times are taken from the old record, so this has to precede the assignment that
    // replaces it.
    Time now = observedNow(it != m.end() ? it->second->UpdatedAt : Time{});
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
    // Works like SetDeviceStatus: the first version sets the creation time, later ones carry it
    // over.
    auto& m = d_->c.deviceVersion.w(v.Device, d_->c.gen);
    auto rec = std::make_shared<DeviceVersion>(v);
    auto it = m.find(v.Device);
    Time now = observedNow(it != m.end() ? it->second->UpdatedAt : Time{});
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

// Works in three steps: compare hashes under a shared lock, compress with no lock, then look again
// under the exclusive lock and store. With `always` an unchanged configuration is stored too and
// gets a new update time.
Status RamDB::SetDeviceConfig(std::string_view id, std::string_view stage, std::string_view configuration, bool always) {
    std::string hash = configurationHash(configuration);
    if (!always) {
        // Unchanged: nothing to compress.
        std::shared_lock lock(d_->mu);
        if (auto* dev = d_->c.deviceConfig.get(id)) {
            if (auto s = dev->find(std::string(stage)); s != dev->end() && s->second->Hash == hash) return {};
        }
    }
    // Compressed outside the lock.
    CompactText text(configuration);
    std::unique_lock lock(d_->mu);
    auto& c = d_->c;
    const DeviceConfiguration* old = nullptr;
    // Looked up afresh, as another call may have changed the device while no lock was held.
    if (auto* dev = c.deviceConfig.get(id)) {
        if (auto s = dev->find(std::string(stage)); s != dev->end()) old = s->second.get();
        // The text of a stage that holds the same (the stages of a managed
        // device are often equal): kept once.
        for (auto& [name, r] : *dev) {
            // The hash sorts out most stages cheaply; the text is compared too, so equality does
            // not rest on the hash alone.
            if (r->Hash == hash && r->Configuration == text) {
                text = r->Configuration;
                break;
            }
        }
    }
    // The same configuration may have been stored by another call since the first check.
    if (!always && old && old->Hash == hash) return {};
    Time now = truncNow();
    auto rec = std::make_shared<DeviceConfiguration>();
    rec->Device = std::string(id);
    rec->Stage = std::string(stage);
    rec->Configuration = std::move(text);
    rec->Hash = std::move(hash);
    // `old` points into the stored map, so it is read before the assignment below replaces that
    // record.
    rec->CreatedAt = old ? keepOrNow(old->CreatedAt, now) : now;
    rec->UpdatedAt = now;
    // Creates the entries for device and stage if they are missing.
    c.deviceConfig.w(id, c.gen)[std::string(id)][std::string(stage)] = std::move(rec);
    return {};
}

Result<DeviceConfiguration> RamDB::GetDeviceConfig(std::string_view id, std::string_view stage) {
    std::shared_lock lock(d_->mu);
    if (auto* dev = d_->c.deviceConfig.get(id)) {
        auto s = dev->find(std::string(stage));
        if (s != dev->end()) return *s->second;
    }
    // An unknown device and an unknown stage give the same error.
    return fail(errorf("device config: %w", errNotFound));
}

// ---------------------------------------------------------------------------
// Folders.

Status RamDB::SetDeviceFolderSummary(const DeviceFolderSummary& s) {
    std::unique_lock lock(d_->mu);
    // Creates the folder if this is the first report about it.
    Folder& f = d_->c.folder(s.Folder, observedNow({}));
    auto it = f.Summaries.find(s.Device);
    // The device's previous stamp, or a zero time for its first summary, goes into the new one.
    Time now = observedNow(it != f.Summaries.end() ? it->second->UpdatedAt : Time{});
    auto rec = std::make_shared<DeviceFolderSummary>(s);
    rec->CreatedAt = it != f.Summaries.end() ? keepOrNow(it->second->CreatedAt, now) : now;
    rec->UpdatedAt = now;
    f.Summaries[s.Device] = std::move(rec);
    // Every device's summary moves the folder's stamp: it only never goes
    // back, so that a folder many devices share does not run ahead either.
    f.UpdatedAt = std::max(f.UpdatedAt, now);
    return {};
}

Result<DeviceFolderSummary> RamDB::GetDeviceFolderSummary(std::string_view dev, std::string_view folderID) {
    // Exclusive although this is a getter, because folderForRead may add the folder.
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
    // A folder out of the window gives the same empty list as an unknown one.
    if (!recent(f.UpdatedAt, timeNow())) return out;
    out.reserve(f.Summaries.size());
    for (auto& [dev, s] : f.Summaries) out.push_back(*s);
    return out;
}

Status RamDB::SetDeviceFolderErrors(const DeviceFolderErrors& e) {
    std::unique_lock lock(d_->mu);
    Folder& f = d_->c.folder(e.Folder, observedNow({}));
    // Replaces the device's whole previous report; errors are not merged.
    f.Errors[e.Device] = std::make_shared<const DeviceFolderErrors>(e);
    f.UpdatedAt = std::max(f.UpdatedAt, observedNow({}));
    return {};
}

Result<std::vector<FolderError>> RamDB::ListDeviceFolderErrors(std::string_view dev, std::string_view folderID) {
    std::shared_lock lock(d_->mu);
    auto* found = d_->c.folders.get(folderID);
    if (!found) return std::vector<FolderError>{};
    const Folder& f = **found;
    auto it = f.Errors.find(std::string(dev));
    // No report from the device and a report without a list both come back as an empty list.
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
        // A folder appears if it holds a report from this device, with an empty list when the
        // report has none.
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
            // Folders without errors are left out, and so are devices that have none anywhere: two
            // errors in folder f and none in g give {dev: {f: 2}}.
            if (!e->Errors || e->Errors->empty()) continue;
            out[dev][f->FolderID] = static_cast<int64_t>(e->Errors->size());
        }
    }
    return out;
}

Status RamDB::SetFolderLabel(std::string_view folderID, std::string_view label) {
    std::unique_lock lock(d_->mu);
    Time now = truncNow();
    // Labelling an unknown folder creates it and makes it recent, so it is listed. Having no
    // summaries, it lasts only until the next DeleteDevice, unless a device reports on it before.
    Folder& f = d_->c.folder(folderID, now);
    f.Label = std::string(label);
    f.UpdatedAt = now;
    return {};
}

Result<std::vector<FolderLabel>> RamDB::ListFolders() {
    std::vector<FolderLabel> out;
    {
        std::shared_lock lock(d_->mu);
        Time now = timeNow();
        for (auto* entry : d_->c.folders.entries()) {
            auto& [id, f] = *entry;
            // ID and label are copied, so the sort below needs nothing that the lock guards.
            if (recent(f->UpdatedAt, now)) out.push_back(FolderLabel{id, f->Label});
        }
    }
    // Sorted with the lock released: with thousands of folders the sort took
    // milliseconds, and the pollers' writes waited for every listing.
    std::stable_sort(out.begin(), out.end(), [](const FolderLabel& a, const FolderLabel& b) { return a.Name() < b.Name(); });
    return out;
}

// ---------------------------------------------------------------------------
// Users, authentication and reset tokens.

Status RamDB::SetUser(const User& u) {
    // User IDs are stored and looked up in this one form, whatever case the caller used.
    std::string id = lowerUserID(u.UserID);
    std::unique_lock lock(d_->mu);
    Time now = truncNow();
    auto& m = d_->c.users.w(d_->c.gen);
    auto rec = std::make_shared<User>(u);
    rec->UserID = id;
    auto it = m.find(id);
    rec->CreatedAt = it != m.end() ? keepOrNow(it->second->CreatedAt, now) : now;
    rec->UpdatedAt = now;
    // A token was mailed to the old address: it ends with it.
    if (it != m.end() && it->second->Email != rec->Email) d_->dropResetTokens(id);
    // Last, because the creation time and the old address above are read from the record this
    // replaces.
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
        // An exact comparison over all users; the first match in map order wins.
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
    // Deleting an unknown user succeeds, and tokens under that ID are dropped either way.
    if (d_->c.users.r().contains(id)) d_->c.users.w(d_->c.gen).erase(id);
    // A later user of the same ID is someone else.
    d_->dropResetTokens(id);
    return {};
}

namespace {

// What an unknown user's password is compared with, so that a login takes
// as long whether the user exists or not. Made once, at the cost of every
// stored hash.
const std::string& dummyHash() {
    static const std::string hash = [] {
        auto h = bcryptHash("no user has this password", kBcryptDefaultCost);
        return h ? *h : std::string();
    }();
    return hash;
}

}  // namespace

Status RamDB::Authenticate(std::string_view userID, std::string_view password) {
    // Returns a copy, so a change of the user during the comparison does not disturb it.
    auto u = GetUser(userID);
    // The comparisons are slow on purpose and run without the lock. A user
    // that is missing or has no password costs the same work as a wrong
    // password: the time taken does not tell which user IDs exist.
    if (!u) {
        (void)bcryptCompare(dummyHash(), password);
        return fail(u.error());
    }
    if (u->Hash.empty()) {
        (void)bcryptCompare(dummyHash(), password);
        return fail(errMismatchedHashAndPassword);
    }
    return bcryptCompare(u->Hash, password);
}

Result<std::string> RamDB::NewResetToken(std::string_view userID) {
    // Made before the lock is taken, so that others do not wait for it.
    auto token = tokenString();
    if (!token) return fail(token.error());
    std::string id = lowerUserID(userID);
    std::unique_lock lock(d_->mu);
    // The token belongs to the record as it is now (see DeleteUser, SetUser).
    if (!d_->c.users.r().contains(id)) return fail(errorf("user: %w", errNotFound));
    auto& list = d_->c.resetTokens.w(d_->c.gen);
    // New tokens go to the end, which keeps the list oldest first. The trimming below and
    // CheckResetToken build on that order.
    list.push_back(ResetToken{*token, id, truncNow()});
    // Only the newest few of a user's tokens work: a flood of requests
    // leaves no pile of live tokens behind.
    size_t mine = std::ranges::count_if(list, [&](const ResetToken& t) { return t.UserID == id; });
    // Erases from the front, passing over other users' tokens, until the limit is met. With three
    // tokens live, the new one makes `mine` 4, so the user's oldest goes and the loop ends.
    for (auto it = list.begin(); mine > kResetTokensPerUser && it != list.end();) {
        if (it->UserID == id) {
            it = list.erase(it);
            --mine;
        } else {
            ++it;
        }
    }
    return token;
}

Result<std::string> RamDB::CheckResetToken(std::string_view token) {
    // Tokens last 24 hours; one exactly that old still works.
    Time cutoff = truncNow().addSeconds(-24 * 3600);
    // Exclusive, because a check also removes tokens: of two concurrent checks of one token, only
    // the first finds it.
    std::unique_lock lock(d_->mu);
    auto& list = d_->c.resetTokens.r();
    // Walk from the oldest: expired tokens are dropped as the walk passes
    // them; the first match ends the walk and is used up.
    std::optional<std::string> user;
    size_t k = 0;
    // Positions in ascending order, expired tokens and the match together. They are noted first so
    // that the list is opened for writing only if something goes.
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
        // From the highest position down, so the lower ones stay right: for {0, 1, 4} the order is
        // 4, 1, 0.
        for (size_t n = drop.size(); n-- > 0;) w.erase(w.begin() + static_cast<std::ptrdiff_t>(drop[n]));
    }
    // Unknown and expired tokens and a user deleted since all give the same error.
    if (!user || !d_->c.users.r().contains(*user)) return fail(errorf("user: %w", errNotFound));
    return *user;
}

}  // namespace tavro
