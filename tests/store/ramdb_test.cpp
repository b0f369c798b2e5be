/*
 * Exercises the in-memory database: its records, tags, timestamps, accounts and reset tokens, and
 * the gzip-compressed JSON file it is loaded from and written to. Most tests open a RamDB on a
 * path in a temporary directory, change it through its setters and read it back. Tests of the file
 * call WriteNow or Stop and then open the same path again, or first put hand-written JSON there
 * with writeGzip. Later tests write while another thread changes data, and check that reusing
 * compressed pieces gives the same content as a fresh write.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "store/bcrypt.hpp"
#include "store/gzip.hpp"
#include "store/ramdb.hpp"
#include "store/records_json.hpp"
#include "store/users.hpp"
#include "tempdir.hpp"

using namespace tavro;
namespace fs = std::filesystem;

namespace {

using tavro::testing::TempDir;

// The inner block ends the writer's life before fclose, so it cannot touch the stream after it is
// closed. A failed ASSERT returns from this helper only, and the calling test goes on.
void writeGzip(const std::string& path, std::string_view text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    {
        GzipFileWriter gz(f);
        ASSERT_TRUE(gz.write(text).has_value());
        ASSERT_TRUE(gz.close().has_value());
    }
    std::fclose(f);
}

// Records a test failure and returns an empty string when the file cannot be read or unpacked, so
// callers can go on searching the result without another check.
std::string readGzipFile(const std::string& path) {
    auto raw = readFile(path);
    EXPECT_TRUE(raw.has_value());
    if (!raw) return {};
    auto text = gunzip(*raw);
    EXPECT_TRUE(text.has_value()) << text.error().message();
    return text ? *text : std::string();
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns null after recording the failure, which is why several callers check the pointer before
// using it. A non-empty adminPassword creates the user "admin" in a new database.
std::shared_ptr<RamDB> open(const std::string& path, const std::string& adminPassword = "") {
    auto db = newRAMDB(path, adminPassword);
    EXPECT_TRUE(db.has_value()) << db.error().message();
    return db ? *db : nullptr;
}

std::string rfc(const Time& t) { return formatRFC3339(t); }

// Gives each test a new, empty database without users. The directory must be declared before db,
// because members are initialised in order of declaration and db's initialiser asks dir for its
// path.
class RamDBTest : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<RamDB> db = open(dir.file("tavro.db"));
};

}  // namespace

TEST_F(RamDBTest, NotFoundErrors) {
    // The calls run while the array is being built, on an empty store. Both the text and the kind
    // are checked: callers can test for errNotFound with is() whatever record was missing, while
    // the text says which sort it was.
    struct Case {
        const char* want;
        Error err;
    } cases[] = {
        {"device: not found", db->GetDevice("X").error()},
        {"template: not found", db->GetTemplate(1).error()},
        {"device: not found", db->GetDeviceError("X").error()},
        {"device status: not found", db->GetDeviceStatus("X").error()},
        {"device version: not found", db->GetDeviceVersion("X").error()},
        {"device config: not found", db->GetDeviceConfig("X", "polled").error()},
        {"device folder summary: not found", db->GetDeviceFolderSummary("X", "f").error()},
        {"user: not found", db->GetUser("x").error()},
        {"user: not found", db->GetUserByEmail("x@y").error()},
        {"user: not found", db->CheckResetToken("nope").error()},
        {"user: not found", db->Authenticate("nobody", "pw").error()},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.err.message(), c.want);
        EXPECT_TRUE(c.err.is(errNotFound)) << c.want;
    }
}

TEST_F(RamDBTest, TemplateIDs) {
    Template t;
    t.Op = "set";
    EXPECT_EQ(*db->SetTemplate(t), 1);
    EXPECT_EQ(*db->SetTemplate(t), 2);
    // Deleting the newest template must not lower the counter. Here 1 and 2 were given out, 2 is
    // deleted, and the next ID is still 3.
    ASSERT_TRUE(db->DeleteTemplate(2).has_value());
    EXPECT_EQ(*db->SetTemplate(t), 3) << "IDs are never reused";

    TempDir other;
    auto fresh = open(other.file("tavro.db"));
    // An explicit ID above the counter moves the counter along: after 10 is stored in an empty
    // database, the next template without an ID gets 11.
    Template ten = t;
    ten.ID = 10;
    ten.CreatedAt = Time::fromUnix(5);
    EXPECT_EQ(*fresh->SetTemplate(ten), 10);
    EXPECT_EQ(fresh->GetTemplate(10)->CreatedAt, Time::fromUnix(5)) << "an explicit ID keeps the caller's CreatedAt";
    EXPECT_EQ(*fresh->SetTemplate(t), 11);

    for (const char* op : {"remove", "python"}) {
        t.Op = op;
        EXPECT_TRUE(db->SetTemplate(t).has_value()) << op;
    }
    // Operations are compared exactly, so "Set" is refused although "set" is valid. The loop
    // before this one shows that python is accepted too, though the error text does not list it.
    for (const char* op : {"", "Set", "delete"}) {
        t.Op = op;
        auto r = db->SetTemplate(t);
        ASSERT_FALSE(r.has_value()) << op;
        EXPECT_EQ(r.error().message(), "set template: unknown operation; valid operations are `remove` and `set`");
        EXPECT_TRUE(r.error().is(errUnknownOp));
    }
    EXPECT_EQ(*fresh->SetTemplate(Template{.Op = "set"}), 12) << "a refused template uses up no ID";
}

TEST_F(RamDBTest, DeviceTimestampsAndTags) {
    // Both timestamps and the tag list are filled in by the caller to show that SetDevice does not
    // take them over: the stamps are its own, and tags change only through the tag calls.
    Device d{"D1", "key", 8384, "h", false, "one", {"ignored"}, Time::fromUnix(1), Time::fromUnix(1)};
    ASSERT_TRUE(db->SetDevice(d).has_value());
    auto first = *db->GetDevice("D1");
    EXPECT_NE(first.CreatedAt, Time::fromUnix(1)) << "CreatedAt of a new device is now";
    EXPECT_TRUE(first.Tags.empty()) << "tags come from the index only";
    // Stamps are whole milliseconds, so no digits below that are left in the nanosecond part.
    EXPECT_EQ(first.CreatedAt.nsec % 1000000, 0);

    ASSERT_TRUE(db->SetDeviceTag("D1", "zeta").has_value());
    ASSERT_TRUE(db->SetDeviceTag("D1", "alpha").has_value());
    // The second "alpha" must leave no duplicate, and the list comes back sorted although zeta was
    // added first. The write that follows passes Tags = {"other"}, which must neither add nor
    // remove anything.
    ASSERT_TRUE(db->SetDeviceTag("D1", "alpha").has_value());
    d.Label = "changed";
    d.Tags = {"other"};
    ASSERT_TRUE(db->SetDevice(d).has_value());
    auto second = *db->GetDevice("D1");
    EXPECT_EQ(second.CreatedAt, first.CreatedAt);
    EXPECT_GT(second.UpdatedAt, first.UpdatedAt);
    EXPECT_EQ(second.Label, "changed");
    EXPECT_EQ(second.Tags, (std::vector<std::string>{"alpha", "zeta"}));

    // Operations in quick succession get distinct, increasing instants.
    Time last = second.UpdatedAt;
    // Five writes can easily fall within one millisecond. Each stamp must still be at least 1 ms
    // after the last, so the store has to step past the previous stamp when the clock has not
    // moved on.
    for (int k = 0; k < 5; ++k) {
        ASSERT_TRUE(db->SetDevice(d).has_value());
        Time now = db->GetDevice("D1")->UpdatedAt;
        EXPECT_GE(now.unixMillis(), last.unixMillis() + 1);
        last = now;
    }
}

// The instant a device's tags last changed moves only when its membership
// in a tag's list does, and after a reload every tagged device counts as
// changed when the file was read.
TEST_F(RamDBTest, DeviceTagsChangedAt) {
    for (const char* id : {"D1", "D2"}) ASSERT_TRUE(db->SetDevice(Device{.DeviceID = id}).has_value());
    // A device that was never tagged has the zero time, even though its record exists.
    EXPECT_TRUE(db->DeviceTagsChangedAt("D1").isZero());
    Time last;
    struct Step {
        const char* what;
        std::function<void()> op;
        bool moves;  // D1's instant moves
    };
    // The steps share one database and depend on their order. "tag deleted" moves D1's instant
    // because D1 is still in web at that point; the same call straight afterwards finds no web tag
    // and must move nothing.
    std::vector<Step> steps = {
        {"tag added", [&] { (void)db->SetDeviceTag("D1", "web"); }, true},
        {"same tag again", [&] { (void)db->SetDeviceTag("D1", "web"); }, false},
        {"another device tagged", [&] { (void)db->SetDeviceTag("D2", "web"); }, false},
        {"record written", [&] { (void)db->SetDevice(Device{.DeviceID = "D1", .Label = "x"}); }, false},
        {"untagged from a tag it lacks", [&] { (void)db->DeleteDeviceTag("D1", "db"); }, false},
        {"second tag", [&] { (void)db->SetDeviceTag("D1", "db"); }, true},
        {"tag removed", [&] { (void)db->DeleteDeviceTag("D1", "db"); }, true},
        {"tag deleted", [&] { (void)db->DeleteTag("web"); }, true},
        {"tag it lacks deleted", [&] { (void)db->DeleteTag("web"); }, false},
    };
    // last starts at the zero time, so the first step has to produce a real instant. Where nothing
    // may move, the test asks for equality, which also catches an instant that falls back.
    for (auto& s : steps) {
        s.op();
        Time now = db->DeviceTagsChangedAt("D1");
        if (s.moves) EXPECT_GT(now, last) << s.what;
        else EXPECT_EQ(now, last) << s.what;
        last = now;
    }
    (void)db->SetDeviceTag("D1", "kept");
    (void)db->DeleteDevice("D2");
    // Deleting a device also forgets when its tags changed, so the answer is the zero time again.
    EXPECT_TRUE(db->DeviceTagsChangedAt("D2").isZero());
    // Stop writes the file even though Serve is not running. Without it the reopened database
    // would find no file and D1 would have no tag.
    db->Stop();

    Time beforeLoad = truncNow();
    auto again = open(dir.file("tavro.db"));
    ASSERT_TRUE(again);
    EXPECT_GT(again->DeviceTagsChangedAt("D1"), beforeLoad);
    EXPECT_TRUE(again->DeviceTagsChangedAt("D2").isZero());
}

TEST_F(RamDBTest, TagIndex) {
    // Devices are added as D3, D1, D2 so that the sorted lists below cannot come from insertion
    // order.
    for (const char* id : {"D3", "D1", "D2"}) ASSERT_TRUE(db->SetDevice(Device{.DeviceID = id}).has_value());
    ASSERT_TRUE(db->SetDeviceTag("D3", "web").has_value());
    ASSERT_TRUE(db->SetDeviceTag("D1", "web").has_value());
    // Tagging an ID without a device record succeeds, but lists of devices leave it out: web holds
    // three IDs here and ListDevicesWithTag returns two devices.
    ASSERT_TRUE(db->SetDeviceTag("GHOST", "web").has_value());  // no device record
    ASSERT_TRUE(db->SetDeviceTag("D2", "db").has_value());
    ASSERT_TRUE(db->SetDeviceTag("D3", "db").has_value());

    auto ids = [](const std::vector<Device>& v) {
        std::vector<std::string> out;
        for (auto& d : v) out.push_back(d.DeviceID);
        return out;
    };
    EXPECT_EQ(ids(*db->ListDevicesWithTag("web")), (std::vector<std::string>{"D1", "D3"}));
    // Each listed device carries all of its tags.
    EXPECT_EQ(db->ListDevicesWithTag("web")->at(0).Tags, (std::vector<std::string>{"web"}));
    EXPECT_EQ(db->ListDevicesWithTag("web")->at(1).Tags, (std::vector<std::string>{"db", "web"}));
    EXPECT_TRUE(db->ListDevicesWithTag("nope")->empty());
    EXPECT_EQ(ids(*db->ListDevices()), (std::vector<std::string>{"D1", "D2", "D3"}));
    EXPECT_EQ(db->ListDevices()->at(1).Tags, (std::vector<std::string>{"db"}));
    EXPECT_EQ(*db->ListTags(), (std::vector<std::string>{"db", "web"}));
    EXPECT_EQ(*db->NumDevices(), 3);
    // An unknown device has an empty tag list and not a "not found" error, unlike GetDevice.
    EXPECT_TRUE(db->ListDeviceTags("unknown")->empty());

    ASSERT_TRUE(db->DeleteDeviceTag("D1", "web").has_value());
    EXPECT_EQ(ids(*db->ListDevicesWithTag("web")), (std::vector<std::string>{"D3"}));
    EXPECT_EQ(*db->ListTags(), (std::vector<std::string>{"db", "web"})) << "removing a device from a tag keeps the tag";

    Template t{.Op = "set"};
    int64_t a = *db->SetTemplate(t);
    Time before = db->GetTemplate(a)->UpdatedAt;
    ASSERT_TRUE(db->SetTemplateTag(a, "web").has_value());
    ASSERT_TRUE(db->SetTemplateTag(a, "aaa").has_value());
    EXPECT_GT(db->GetTemplate(a)->UpdatedAt, before) << "tagging a template touches it";
    EXPECT_EQ(db->GetTemplate(a)->Tags, (std::vector<std::string>{"aaa", "web"}));
    EXPECT_EQ(*db->ListTemplateTags(a), (std::vector<std::string>{"aaa", "web"}));
    // Adding a tag stamps the template, removing one does not. The instant is taken after both
    // tags were added, so equality after the removal shows that it left the stamp alone.
    Time tagged = db->GetTemplate(a)->UpdatedAt;
    ASSERT_TRUE(db->DeleteTemplateTag(a, "aaa").has_value());
    EXPECT_EQ(db->GetTemplate(a)->UpdatedAt, tagged) << "untagging changes no timestamp";

    // DeleteTag takes the tag away from devices and templates in one call. D3 had db and web and
    // keeps db. The tag aaa stays listed although no template holds it any more.
    ASSERT_TRUE(db->DeleteTag("web").has_value());
    EXPECT_EQ(*db->ListTags(), (std::vector<std::string>{"aaa", "db"}));
    EXPECT_TRUE(db->ListDevicesWithTag("web")->empty());
    EXPECT_TRUE(db->ListTemplatesWithTag("web")->empty());
    EXPECT_EQ(db->GetDevice("D3")->Tags, (std::vector<std::string>{"db"}));
}

TEST_F(RamDBTest, TemplatesOrderAndDeletion) {
    // Order is by priority first, then by label compared as bytes. Label z has priority 1 and
    // leads; the three with priority 2 follow as B, a, b, since capital letters come before small
    // ones.
    struct {
        const char* label;
        int64_t prio;
    } rows[] = {{"b", 2}, {"z", 1}, {"a", 2}, {"B", 2}};
    std::vector<int64_t> ids;
    for (auto& r : rows) ids.push_back(*db->SetTemplate(Template{.Label = r.label, .Priority = r.prio, .Op = "set"}));
    for (auto id : ids) ASSERT_TRUE(db->SetTemplateTag(id, "t").has_value());
    std::vector<std::string> labels;
    auto list1 = *db->ListTemplates();

    for (auto& t : list1) labels.push_back(t.Label);
    EXPECT_EQ(labels, (std::vector<std::string>{"z", "B", "a", "b"}));
    labels.clear();
    auto list2 = *db->ListTemplatesWithTag("t");

    for (auto& t : list2) labels.push_back(t.Label);
    EXPECT_EQ(labels, (std::vector<std::string>{"z", "B", "a", "b"}));

    // ids[1] is the template labelled z. It must leave the tag's list, where three of four remain,
    // while the tag itself stays.
    ASSERT_TRUE(db->DeleteTemplate(ids[1]).has_value());
    EXPECT_EQ(db->ListTemplatesWithTag("t")->size(), 3u);
    EXPECT_EQ(*db->ListTags(), (std::vector<std::string>{"t"}));
    EXPECT_TRUE(db->ListTemplateTags(ids[1])->empty());
}

TEST_F(RamDBTest, DeleteDeviceCleansEverything) {
    ASSERT_TRUE(db->SetDevice(Device{.DeviceID = "D1"}).has_value());
    ASSERT_TRUE(db->SetDevice(Device{.DeviceID = "D2"}).has_value());
    ASSERT_TRUE(db->SetDeviceTag("D1", "t").has_value());
    ASSERT_TRUE(db->SetDeviceConfig("D1", "polled", "{}", false).has_value());
    ASSERT_TRUE(db->SetDeviceError("D1", "boom").has_value());
    ASSERT_TRUE(db->SetDeviceStatus(DeviceStatus{.Device = "D1"}).has_value());
    ASSERT_TRUE(db->SetDeviceVersion(DeviceVersion{.Device = "D1"}).has_value());
    // "solo": only D1 summarises it, D2 has errors in it; "shared": both summarise;
    // "bare": no summaries at all.
    ASSERT_TRUE(db->SetDeviceFolderSummary(DeviceFolderSummary{.Device = "D1", .Folder = "solo"}).has_value());
    // D2 has only errors in "solo", not a summary. Once D1's summary is gone nobody summarises the
    // folder, and errors alone do not keep it alive.
    ASSERT_TRUE(db->SetDeviceFolderErrors(DeviceFolderErrors{"D2", "solo", std::vector<FolderError>{{"e", "p"}}}).has_value());
    ASSERT_TRUE(db->SetDeviceFolderSummary(DeviceFolderSummary{.Device = "D1", .Folder = "shared"}).has_value());
    ASSERT_TRUE(db->SetDeviceFolderSummary(DeviceFolderSummary{.Device = "D2", .Folder = "shared"}).has_value());
    ASSERT_TRUE(db->SetDeviceFolderErrors(DeviceFolderErrors{"D1", "shared", std::vector<FolderError>{{"e", "p"}}}).has_value());
    ASSERT_TRUE(db->SetFolderLabel("bare", "Bare").has_value());

    ASSERT_TRUE(db->DeleteDevice("D1").has_value());
    EXPECT_FALSE(db->GetDevice("D1").has_value());
    EXPECT_FALSE(db->GetDeviceConfig("D1", "polled").has_value());
    EXPECT_FALSE(db->GetDeviceError("D1").has_value());
    EXPECT_FALSE(db->GetDeviceStatus("D1").has_value());
    EXPECT_FALSE(db->GetDeviceVersion("D1").has_value());
    EXPECT_TRUE(db->ListDeviceTags("D1")->empty());
    EXPECT_EQ(*db->ListTags(), (std::vector<std::string>{"t"}));
    // Only "shared" survives, because D2 still summarises it. "bare" goes as well: deleting a
    // device clears out folders without summaries, even those the device had nothing to do with.
    auto folders = *db->ListFolders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].Folder, "shared");
    EXPECT_EQ(db->ListDeviceFolderSummaries("shared")->size(), 1u);
    EXPECT_TRUE(db->ListDeviceFolderErrors("D1", "shared")->empty());
}

TEST_F(RamDBTest, ObservationsAndConfigs) {
    // An entry without an error differs from no entry at all. GetDeviceError succeeds and yields
    // nullopt here, while for a device never recorded it fails with "not found".
    ASSERT_TRUE(db->SetDeviceError("D1", std::nullopt).has_value());
    ASSERT_TRUE(db->SetDeviceError("D2", "connection refused").has_value());
    EXPECT_EQ(*db->GetDeviceError("D1"), std::nullopt);
    EXPECT_EQ(*db->GetDeviceError("D2"), "connection refused");
    auto errs = *db->ListDeviceErrors();
    ASSERT_EQ(errs.size(), 2u);
    // The list is sorted here because the test relies on no particular order from
    // ListDeviceErrors. In that list a stored "no error" appears as an empty string.
    std::sort(errs.begin(), errs.end(), [](auto& a, auto& b) { return a.DeviceID < b.DeviceID; });
    EXPECT_EQ(errs[0].Error, "");
    EXPECT_EQ(errs[1].Error, "connection refused");
    EXPECT_TRUE(errs[1].CreatedAt.isZero());

    // The second write replaces the whole status but keeps CreatedAt from the first, and its
    // UpdatedAt must be strictly later even if both fall in the same millisecond.
    ASSERT_TRUE(db->SetDeviceStatus(DeviceStatus{.Device = "D1", .GoRoutines = 3}).has_value());
    auto s1 = *db->GetDeviceStatus("D1");
    ASSERT_TRUE(db->SetDeviceStatus(DeviceStatus{.Device = "D1", .GoRoutines = 4}).has_value());
    auto s2 = *db->GetDeviceStatus("D1");
    EXPECT_EQ(s2.GoRoutines, 4);
    EXPECT_EQ(s2.CreatedAt, s1.CreatedAt);
    EXPECT_GT(s2.UpdatedAt, s1.UpdatedAt);

    ASSERT_TRUE(db->SetDeviceConfig("D1", "polled", "{\"a\":1}", false).has_value());
    auto c1 = *db->GetDeviceConfig("D1", "polled");
    // The hash is spelled out, so a different hash function or any reformatting of the text before
    // hashing makes this fail.
    EXPECT_EQ(c1.Hash, "015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862");
    EXPECT_EQ(c1.Device, "D1");
    EXPECT_EQ(c1.Stage, "polled");
    ASSERT_TRUE(db->SetDeviceConfig("D1", "polled", "{\"a\":1}", false).has_value());
    auto c2 = *db->GetDeviceConfig("D1", "polled");
    EXPECT_EQ(c2.UpdatedAt, c1.UpdatedAt) << "unchanged text, not forced: nothing changes";
    // The last argument forces the write. Equal text without it leaves UpdatedAt alone; with it
    // UpdatedAt moves and CreatedAt stays. Changed text is stored either way, as the next call
    // shows.
    ASSERT_TRUE(db->SetDeviceConfig("D1", "polled", "{\"a\":1}", true).has_value());
    auto c3 = *db->GetDeviceConfig("D1", "polled");
    EXPECT_GT(c3.UpdatedAt, c1.UpdatedAt);
    EXPECT_EQ(c3.CreatedAt, c1.CreatedAt);
    ASSERT_TRUE(db->SetDeviceConfig("D1", "polled", "{\"a\":2}", false).has_value());
    EXPECT_EQ(db->GetDeviceConfig("D1", "polled")->Configuration, "{\"a\":2}");
    EXPECT_FALSE(db->GetDeviceConfig("D1", "pushed").has_value());
}

// Status, version and folder records are written thousands of times a
// second in a large fleet: their stamps follow the clock, later than the
// record's own previous stamp, and do not run ahead of the clock as stamps
// unique across the process would (20,000 writes: 20 s ahead).
TEST_F(RamDBTest, ObservationStampsKeepToTheClock) {
    // Every round writes the same 2000 devices, so a single record is written 10 times, while each
    // kind of record sees 20,000 writes in all. A stamp that advanced once per write across all
    // records would end far beyond the limit below.
    constexpr int kDevices = 2000, kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kDevices; ++i) {
            std::string id = "D" + std::to_string(i);
            ASSERT_TRUE(db->SetDeviceStatus(DeviceStatus{.Device = id, .Uptime = round}).has_value());
            ASSERT_TRUE(db->SetDeviceVersion(DeviceVersion{.Device = id}).has_value());
            DeviceFolderSummary sum;
            sum.Device = id;
            // Spreads the devices over 50 folders, 40 in each; device 73, for example, goes to
            // f23. The loop that reads the stamps back repeats the formula to find the same
            // folder.
            sum.Folder = "f" + std::to_string(i % 50);
            ASSERT_TRUE(db->SetDeviceFolderSummary(sum).has_value());
        }
    }
    // At most one millisecond per write of the same record beyond the clock.
    Time limit = timeNow().addMillis(kRounds + 1);
    Time latest;
    for (int i = 0; i < kDevices; ++i) {
        std::string id = "D" + std::to_string(i);
        latest = std::max({latest, db->GetDeviceStatus(id)->UpdatedAt, db->GetDeviceVersion(id)->UpdatedAt,
                           db->GetDeviceFolderSummary(id, "f" + std::to_string(i % 50))->UpdatedAt});
    }
    EXPECT_LE(latest, limit) << formatRFC3339(latest) << " is ahead of the clock " << formatRFC3339(limit);
    // The stamps of one record still increase with every write.
    auto before = db->GetDeviceStatus("D0")->UpdatedAt;
    ASSERT_TRUE(db->SetDeviceStatus(DeviceStatus{.Device = "D0"}).has_value());
    EXPECT_GT(db->GetDeviceStatus("D0")->UpdatedAt, before);
}

TEST_F(RamDBTest, Folders) {
    // This failed lookup matters later: it leaves an empty folder "zzz" behind, which then shows
    // up in the lists.
    EXPECT_FALSE(db->GetDeviceFolderSummary("D1", "zzz").has_value());
    // Listing an unknown folder's summaries or errors creates nothing.
    EXPECT_TRUE(db->ListDeviceFolderSummaries("yyy")->empty());
    EXPECT_TRUE(db->ListDeviceFolderErrors("D1", "yyy")->empty());
    auto folders = *db->ListFolders();
    ASSERT_EQ(folders.size(), 1u) << "a lookup leaves an empty container behind, a listing does not";
    EXPECT_EQ(folders[0].String(), "zzz");

    ASSERT_TRUE(db->SetFolderLabel("f1", "Beta").has_value());
    ASSERT_TRUE(db->SetFolderLabel("f2", "").has_value());
    ASSERT_TRUE(db->SetFolderLabel("f3", "Alpha").has_value());
    std::vector<std::string> order;
    auto list3 = *db->ListFolders();

    for (auto& f : list3) order.push_back(f.String());
    // Folders are sorted by the text that String gives, which is the label or, when that is empty,
    // the ID. So f3 comes first as "Alpha", f1 follows as "Beta", and f2 and zzz stand under their
    // own IDs.
    EXPECT_EQ(order, (std::vector<std::string>{"Alpha", "Beta", "f2", "zzz"}));

    DeviceFolderSummary s{.Device = "D1", .Folder = "f1", .NeedFiles = 2};
    ASSERT_TRUE(db->SetDeviceFolderSummary(s).has_value());
    auto g1 = *db->GetDeviceFolderSummary("D1", "f1");
    EXPECT_EQ(g1.NeedFiles, 2);
    s.NeedFiles = 0;
    ASSERT_TRUE(db->SetDeviceFolderSummary(s).has_value());
    auto g2 = *db->GetDeviceFolderSummary("D1", "f1");
    EXPECT_EQ(g2.CreatedAt, g1.CreatedAt);
    EXPECT_GT(g2.UpdatedAt, g1.UpdatedAt);

    ASSERT_TRUE(db->SetDeviceFolderErrors(DeviceFolderErrors{"D1", "f1", std::vector<FolderError>{{"e1", "p1"}, {"e2", "p2"}}}).has_value());
    // An empty error list is stored and not ignored. ListAllDeviceFolderErrors shows f3 for D1,
    // while CountDeviceFolderErrors leaves out folders with a count of zero, so D1 counts only f1
    // with 2.
    ASSERT_TRUE(db->SetDeviceFolderErrors(DeviceFolderErrors{"D1", "f3", std::vector<FolderError>{}}).has_value());
    ASSERT_TRUE(db->SetDeviceFolderErrors(DeviceFolderErrors{"D2", "f3", std::vector<FolderError>{{"x", "y"}}}).has_value());
    EXPECT_EQ(db->ListDeviceFolderErrors("D1", "f1")->size(), 2u);
    EXPECT_TRUE(db->ListDeviceFolderErrors("D1", "nowhere")->empty());
    auto all = *db->ListAllDeviceFolderErrors("D1");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all["f1"].size(), 2u);
    EXPECT_TRUE(all.contains("f3")) << "an empty entry is listed too";
    auto counts = *db->CountDeviceFolderErrors();
    EXPECT_EQ(counts["D1"], (std::map<std::string, int64_t>{{"f1", 2}}));
    EXPECT_EQ(counts["D2"], (std::map<std::string, int64_t>{{"f3", 1}}));
}

TEST(RamDBWindow, OldFoldersDropOutOfListsButKeepErrors) {
    TempDir dir;
    // The two folders were last updated 8 and 6 days ago, on either side of the age limit for
    // lists. The stamps are computed from the current time, so the test does not expire. They can
    // only be set through a file, since the setters stamp records themselves.
    Time old = truncNow().addSeconds(-8 * 24 * 3600);
    Time fresh = truncNow().addSeconds(-6 * 24 * 3600);
    std::string text = R"({"folders_v2":{
        "old":{"folder":"old","label":"Old","summaries":{"D1":{"device":"D1","folder":"old"}},
               "errors":{"D1":{"device":"D1","folder":"old","errors":[{"error":"e","path":"p"}]}},
               "createdAt":")" + rfc(old) + R"(","updatedAt":")" + rfc(old) + R"("},
        "new":{"folder":"new","summaries":{"D1":{"device":"D1","folder":"new"}},
               "errors":{"D1":{"device":"D1","folder":"new","errors":[{"error":"e","path":"p"}]}},
               "createdAt":")" + rfc(fresh) + R"(","updatedAt":")" + rfc(fresh) + R"("}}})";
    writeGzip(dir.file("tavro.db"), text);
    auto db = open(dir.file("tavro.db"));
    ASSERT_TRUE(db);
    auto folders = *db->ListFolders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].Folder, "new");
    EXPECT_TRUE(db->ListDeviceFolderSummaries("old")->empty());
    EXPECT_EQ(db->ListDeviceFolderSummaries("new")->size(), 1u);
    EXPECT_EQ(db->ListDeviceFolderErrors("D1", "old")->size(), 1u) << "no age limit here";
    EXPECT_EQ(db->ListAllDeviceFolderErrors("D1")->size(), 1u);
    EXPECT_EQ(db->CountDeviceFolderErrors()->at("D1").size(), 1u);
    // Summaries are still readable one by one, and a new summary revives the folder.
    EXPECT_TRUE(db->GetDeviceFolderSummary("D1", "old").has_value());
    // A new summary from D2 refreshes the folder, not just its own record. D1's old summary is
    // therefore listed again too, which makes two.
    ASSERT_TRUE(db->SetDeviceFolderSummary(DeviceFolderSummary{.Device = "D2", .Folder = "old"}).has_value());
    EXPECT_EQ(db->ListDeviceFolderSummaries("old")->size(), 2u);
}

TEST(RamDBUsers, AccountsAndAuthentication) {
    TempDir dir;
    auto db = open(dir.file("tavro.db"), "s3cret");
    ASSERT_TRUE(db);
    auto admin = db->GetUser("Admin");
    ASSERT_TRUE(admin.has_value()) << "user IDs are matched in lower case";
    EXPECT_EQ(admin->UserID, "admin");
    EXPECT_EQ(admin->Name, "Admin Istrator");
    EXPECT_EQ(admin->Permissions, (Permissions{true, true, true}));
    // The prefix of a bcrypt hash names its variant, 2a, and the cost, 10, which means 2^10 = 1024
    // rounds.
    EXPECT_EQ(admin->Hash.substr(0, 7), "$2a$10$");
    EXPECT_TRUE(db->Authenticate("ADMIN", "s3cret").has_value());
    auto bad = db->Authenticate("admin", "wrong");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().is(errMismatchedHashAndPassword));
    EXPECT_FALSE(db->AuthIsExternal());

    // The ID is folded to lower case when stored, so "Jo", "jo" and "JO" all mean one user. The
    // e-mail address is kept and compared as written.
    User u{"Jo", "", "Jo", "Jo@Example.org", false, Permissions{false, true, false}, Time::fromUnix(1), Time{}};
    ASSERT_TRUE(db->SetUser(u).has_value());
    auto jo = *db->GetUser("jo");
    EXPECT_EQ(jo.UserID, "jo");
    EXPECT_NE(jo.CreatedAt, Time::fromUnix(1)) << "a passed CreatedAt is ignored";
    EXPECT_TRUE(db->GetUserByEmail("Jo@Example.org").has_value());
    EXPECT_FALSE(db->GetUserByEmail("jo@example.org").has_value()) << "e-mail addresses match exactly";
    std::vector<std::string> ids;
    auto list4 = *db->ListUsers();

    for (auto& x : list4) ids.push_back(x.UserID);
    EXPECT_EQ(ids, (std::vector<std::string>{"admin", "jo"}));
    ASSERT_TRUE(db->DeleteUser("JO").has_value());
    EXPECT_FALSE(db->GetUser("jo").has_value());
    // Deleting a user who does not exist counts as success, so a deletion can be repeated.
    EXPECT_TRUE(db->DeleteUser("never").has_value());

    // No password, no initial administrator.
    TempDir other;
    auto empty = open(other.file("tavro.db"));
    EXPECT_TRUE(empty->ListUsers()->empty());
}

TEST(RamDBUsers, ResetTokens) {
    TempDir dir;
    // The users are two days old so that both tokens are younger than their owners. Otherwise
    // loading would drop them as tokens of a former user, and the age limit would not be what is
    // tested.
    Time userMade = truncNow().addSeconds(-48 * 3600);
    // One millisecond past 24 hours, the smallest step beyond the limit that these stamps can
    // express.
    Time cutoffish = truncNow().addMillis(-(24 * 3600 * 1000LL + 1));
    // The same JSON serves for both users although it says "keep". The key in the users map
    // decides the ID, so the second entry becomes "old".
    std::string user = R"({"userID":"keep","createdAt":")" + rfc(userMade) + R"("})";
    std::string text = R"({"users":{"keep":)" + user + R"(,"old":)" + user + R"(},"resetTokens":[)" +
                       R"({"token":"OLD","userID":"old","createdAt":")" + rfc(cutoffish) + R"("},)" +
                       R"({"token":"KEEP","userID":"keep","createdAt":")" + rfc(truncNow()) + R"("}]})";
    writeGzip(dir.file("tavro.db"), text);
    auto db = open(dir.file("tavro.db"));
    ASSERT_TRUE(db);
    EXPECT_FALSE(db->CheckResetToken("OLD").has_value()) << "a token older than 24 hours is dead";

    ASSERT_TRUE(db->SetUser(User{.UserID = "jo"}));
    auto tok = db->NewResetToken("Jo");
    ASSERT_TRUE(tok.has_value());
    // 43 characters drawn from 62 letters and digits can carry about 256 bits (43 × 5.95); 42
    // would fall short of that.
    EXPECT_EQ(tok->size(), 43u);
    EXPECT_EQ(tok->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
    // A successful check uses the token up and returns the stored lower-case ID, although the
    // token was requested for "Jo".
    EXPECT_EQ(*db->CheckResetToken(*tok), "jo");
    EXPECT_FALSE(db->CheckResetToken(*tok).has_value()) << "a token works once";
    EXPECT_EQ(*db->CheckResetToken("KEEP"), "keep");
    EXPECT_NE(*tokenString(), *tokenString());
}

// A token belongs to the user record it was made for: it ends with the
// record, or when the address it was mailed to changes; only a user's newest
// few tokens live.
TEST(RamDBUsers, ResetTokensEndWithTheirUser) {
    TempDir dir;
    auto db = open(dir.file("tavro.db"));
    ASSERT_TRUE(db);
    // Writes bob's record anew each time, whether or not he exists. Calls that pass just an
    // address reset the name to "Bob".
    auto bob = [&](std::string email, std::string name = "Bob") {
        ASSERT_TRUE(db->SetUser(User{.UserID = "bob", .Name = std::move(name), .Email = std::move(email)}));
    };
    bob("bob@example.org");
    ASSERT_TRUE(db->SetUser(User{.UserID = "ann"}));
    // Ann's token is made before all of bob's changes and checked at the very end, so any clean-up
    // that reaches beyond bob's own tokens shows.
    std::string ann = db->NewResetToken("ann").value();

    struct Case {
        const char* name;
        std::function<void()> change;
        bool tokenWorks;
    } cases[] = {
        {"name changed", [&] { bob("robert@example.org", "Robert"); }, true},
        {"address changed", [&] { bob("bob@example.org"); }, false},
        {"deleted", [&] { ASSERT_TRUE(db->DeleteUser("BOB")); }, false},
        {"deleted and made anew",
         [&] {
             ASSERT_TRUE(db->DeleteUser("bob"));
             bob("robert@example.org");
         },
         false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts bob into a known state before the token is made, since an earlier case may have
        // deleted him or changed his address. Made after the token, this call could itself end it.
        bob("robert@example.org");
        std::string tok = db->NewResetToken("bob").value();
        c.change();
        auto got = db->CheckResetToken(tok);
        EXPECT_EQ(got.has_value(), c.tokenWorks);
        if (!got) {
            // A token that no longer works gives the same answer as one that never existed.
            EXPECT_EQ(got.error().message(), "user: not found");
        }
    }
    auto none = db->NewResetToken("nobody");
    ASSERT_FALSE(none.has_value()) << "no token for a user that does not exist";
    EXPECT_TRUE(none.error().is(errNotFound));

    // Five requests: the newest three tokens work.
    bob("bob@example.org");
    // The fourth and fifth requests each push out the oldest token. Tokens 0 and 1 are dead and 2,
    // 3 and 4 work, hence i >= 2 in the check below.
    std::vector<std::string> toks;
    for (int i = 0; i < 5; ++i) toks.push_back(db->NewResetToken("bob").value());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(db->CheckResetToken(toks[i]).has_value(), i >= 2) << i;
    EXPECT_EQ(*db->CheckResetToken(ann), "ann") << "other users' tokens stay";
}

// Files written before tokens ended with their user still load; a token
// whose user is gone, or was made anew after the token, is dropped.
TEST(RamDBUsers, TokensOfFormerUsersInAFileAreDropped) {
    TempDir dir;
    // Two instants cover the cases. Bob was created a minute ago but his token is an hour old, so
    // it belonged to an earlier bob. Ann was created an hour ago and her token is newer, so it
    // stays. Carl has a token but no user record.
    Time earlier = truncNow().addSeconds(-3600), later = truncNow().addSeconds(-60);
    auto tokenJSON = [](const char* tok, const char* user, const Time& t) {
        return std::string(R"({"token":")") + tok + R"(","userID":")" + user + R"(","createdAt":")" + rfc(t) + R"("})";
    };
    std::string text = R"({"users":{"bob":{"userID":"bob","createdAt":")" + rfc(later) + R"("},"ann":{"userID":"ann","createdAt":")" +
                       rfc(earlier) + R"("}},"resetTokens":[)" + tokenJSON("GONE", "carl", later) + "," +
                       tokenJSON("FORMERBOB", "bob", earlier) + "," + tokenJSON("ANN", "ann", later) + "]}";
    writeGzip(dir.file("tavro.db"), text);
    auto db = open(dir.file("tavro.db"));
    ASSERT_TRUE(db);
    EXPECT_FALSE(db->CheckResetToken("GONE"));
    EXPECT_FALSE(db->CheckResetToken("FORMERBOB"));
    EXPECT_EQ(db->CheckResetToken("ANN").value_or(""), "ann");
}

// An unknown user, or one without a password, costs the same bcrypt work as
// a wrong password: the time a login takes does not tell which users exist.
TEST(RamDBUsers, UnknownUsersCostABcryptComparison) {
    TempDir dir;
    auto db = open(dir.file("tavro.db"), "s3cret-admin");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->SetUser(User{.UserID = "nopass"}));
    // A user without a hash gets the same mismatch error as a wrong password, and an unknown user
    // gets "not found". What must be equal in all three cases is the number of comparisons.
    struct Case {
        const char* user;
        const char* want;
    } cases[] = {
        {"admin", "crypto/bcrypt: hashedPassword is not the hash of the given password"},
        {"nobody", "user: not found"},
        {"nopass", "crypto/bcrypt: hashedPassword is not the hash of the given password"},
    };
    (void)db->Authenticate("nobody", "warm-up");  // the dummy hash is made at the first use
    for (auto& c : cases) {
        SCOPED_TRACE(c.user);
        // The counter is read before and after, so only the difference counts. It must be exactly
        // 1: 0 would be a quick refusal, and 2 would make that case slower than the others.
        uint64_t before = bcryptCompareCount();
        auto st = db->Authenticate(c.user, "a wrong password");
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.want);
        EXPECT_EQ(bcryptCompareCount() - before, 1u);
    }
}

// bcrypt reads 72 bytes: a longer password is never hashed, and never
// matches a hash by its first 72 bytes.
TEST(Bcrypt, PasswordsOverSeventyTwoBytes) {
    // Exactly 72 bytes is the longest password accepted. One more byte makes bcryptHash fail
    // instead of quietly ignoring the end.
    std::string p72(72, 'p');
    auto tooLong = bcryptHash(p72 + "q");
    ASSERT_FALSE(tooLong);
    EXPECT_TRUE(tooLong.error().is(errPasswordTooLong));
    EXPECT_EQ(tooLong.error().message(), "password too long (more than 72 bytes)");
    // Cost 4 is the lowest that bcrypt defines, 16 rounds where the default seen above takes 1024.
    auto h = bcryptHash(p72, 4);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_TRUE(bcryptCompare(*h, p72));
    // Both candidates share their first 72 bytes with the real password. A comparison that passed
    // them straight to bcrypt would accept them, so the length must be checked first.
    for (std::string tail : {"q", "anything at all"}) {
        auto st = bcryptCompare(*h, p72 + tail);
        ASSERT_FALSE(st) << tail;
        EXPECT_TRUE(st.error().is(errMismatchedHashAndPassword));
    }
}

// ---------------------------------------------------------------------------
// The file.

TEST(RamDBFile, WriteRenameSequenceAndFormat) {
    TempDir dir;
    std::string path = dir.file("tavro.db");
    auto db = open(path);
    ASSERT_TRUE(db->SetDevice(Device{.DeviceID = "D1", .Label = "<one>"}).has_value());
    ASSERT_TRUE(db->SetTemplate(Template{.ID = 10, .Op = "set"}).has_value());
    // Template 9 is stored after 10. The counter in the file must still say 10, since it holds the
    // highest ID used and not the latest.
    ASSERT_TRUE(db->SetTemplate(Template{.ID = 9, .Op = "set"}).has_value());
    ASSERT_TRUE(db->SetDeviceError("D1", std::nullopt).has_value());
    ASSERT_TRUE(db->WriteNow().has_value());
    // The temporary file has been renamed into place, and as there was no earlier database file
    // there is nothing to keep as .0 yet.
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    EXPECT_FALSE(fs::exists(path + ".0"));
    std::string first = readGzipFile(path);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back(), '\n');
    const char* keys[] = {"\"devices\":",     "\"folders_v2\":",    "\"tags\":",          "\"tagDevices\":",
                          "\"tagTemplates\":", "\"deviceConfig\":",  "\"deviceError\":",   "\"deviceStatus\":",
                          "\"deviceVersion\":", "\"nextTemplateID\":10", "\"templates\":{\"10\":", "\"9\":",
                          "\"users\":",        "\"resetTokens\":",   "\"folders\":null",   "\"folderDeviceSummary\":null",
                          "\"deviceFolderErrors\":null"};
    // Each search starts where the last key was found, so the keys must appear in this order, not
    // merely be present. Template "10" comes before "9" because keys are sorted as strings.
    size_t pos = 0;
    for (auto* k : keys) {
        size_t at = first.find(k, pos);
        ASSERT_NE(at, std::string::npos) << k << " in order in " << first;
        pos = at;
    }
    EXPECT_NE(first.find("\\u003cone\\u003e"), std::string::npos);
    EXPECT_NE(first.find("\"deviceError\":{\"D1\":null}"), std::string::npos);

    ASSERT_TRUE(db->SetDevice(Device{.DeviceID = "D2"}).has_value());
    ASSERT_TRUE(db->WriteNow().has_value());
    EXPECT_EQ(readGzipFile(path + ".0"), first) << "the previous file is kept as .0";
    EXPECT_NE(readGzipFile(path).find("\"D2\""), std::string::npos);

    // Reloading gives the same content back.
    auto again = open(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->GetDevice("D1")->Label, "<one>");
    EXPECT_EQ(*again->GetDeviceError("D1"), std::nullopt);
    EXPECT_EQ(*again->SetTemplate(Template{.Op = "set"}), 11);
    ASSERT_TRUE(again->WriteNow().has_value());
    std::string third = readGzipFile(path);
    // Adding a template changes the file from nextTemplateID on. Everything before that key must
    // match the previous file byte for byte, which shows that loading and writing again alters
    // nothing there.
    EXPECT_EQ(third.substr(0, third.find("\"nextTemplateID\"")), readGzipFile(path + ".0").substr(0, third.find("\"nextTemplateID\"")));
}

// Stages holding the same text keep it once, in memory and after a reload;
// a stage that changes gets its own text and leaves the others as they were.
TEST(RamDBFile, EqualConfigurationStagesShareTheirText) {
    TempDir dir;
    std::string path = dir.file("tavro.db");
    auto db = open(path);
    const std::string a = "{\n  \"a\": 1\n}", b = "{\n  \"b\": 2\n}";
    ASSERT_TRUE(db->SetDeviceConfig("D1", "polled", a, false).has_value());
    ASSERT_TRUE(db->SetDeviceConfig("D1", "generated", b, true).has_value());
    ASSERT_TRUE(db->SetDeviceConfig("D1", "pushed", b, true).has_value());
    ASSERT_TRUE(db->SetDeviceConfig("D2", "polled", b, false).has_value());
    // sameAs asks whether two texts share one stored copy, not whether they are equal: D2 holds
    // the same text as D1 further down and must still answer false.
    auto stage = [](RamDB& d, const char* dev, const char* s) { return d.GetDeviceConfig(dev, s)->Configuration; };
    EXPECT_TRUE(stage(*db, "D1", "generated").sameAs(stage(*db, "D1", "pushed")));
    EXPECT_FALSE(stage(*db, "D1", "polled").sameAs(stage(*db, "D1", "pushed")));
    EXPECT_FALSE(stage(*db, "D2", "polled").sameAs(stage(*db, "D1", "pushed"))) << "shared within a device only";

    // The device now answers what was pushed: polled takes the same text.
    ASSERT_TRUE(db->SetDeviceConfig("D1", "polled", b, false).has_value());
    EXPECT_TRUE(stage(*db, "D1", "polled").sameAs(stage(*db, "D1", "pushed")));
    // A new generation that differs leaves the others' text alone.
    ASSERT_TRUE(db->SetDeviceConfig("D1", "generated", a, true).has_value());
    EXPECT_EQ(stage(*db, "D1", "generated"), a);
    EXPECT_EQ(stage(*db, "D1", "pushed"), b);
    EXPECT_EQ(stage(*db, "D1", "polled"), b);
    EXPECT_EQ(db->GetDeviceConfig("D1", "pushed")->Hash, db->GetDeviceConfig("D1", "polled")->Hash);

    ASSERT_TRUE(db->WriteNow().has_value());
    auto again = open(path);
    // Sharing has to be established again while loading. Polled and pushed hold equal texts and
    // share one copy, and generated, which differs, keeps its own.
    ASSERT_TRUE(again);
    EXPECT_EQ(stage(*again, "D1", "generated"), a);
    EXPECT_EQ(stage(*again, "D1", "pushed"), b);
    EXPECT_TRUE(stage(*again, "D1", "polled").sameAs(stage(*again, "D1", "pushed")));
    EXPECT_FALSE(stage(*again, "D1", "generated").sameAs(stage(*again, "D1", "pushed")));
}

// Configuration texts are kept compressed: what the database gives back, the
// hash and the file hold the exact bytes stored, for texts of every kind.
TEST(RamDBFile, ConfigurationTextsComeBackExactly) {
    TempDir dir;
    std::string path = dir.file("tavro.db");
    auto db = open(path);
    std::string large = "{\n  \"devices\": [\n";
    // The rows contain angle brackets, an ampersand and a non-ASCII letter. The writer escapes
    // some of these in JSON, so they show whether escaping is undone exactly.
    for (int i = 0; i < 3000; ++i) large += "    {\"name\": \"dev <" + std::to_string(i) + "> & \u00e9\"},\n";
    large += "    {}\n  ]\n}";
    const std::pair<const char*, std::string> texts[] = {
        {"empty", ""},
        {"short", "{}"},
        {"not JSON", std::string("\x01\x02 not json \"quoted\" <&> ") + std::string(300, 'x')},
        {"large", large},
    };
    for (auto& [dev, text] : texts) {
        ASSERT_TRUE(db->SetDeviceConfig(dev, "polled", text, false).has_value());
        // Stores the same text under a second stage, forced, so that the loop below can also check
        // for a shared copy with each kind of text.
        ASSERT_TRUE(db->SetDeviceConfig(dev, "pushed", text, true).has_value());
    }
    ASSERT_TRUE(db->WriteNow().has_value());
    // Parses the file directly as well, so a mistake that the database made in writing and undid
    // in reading would still be seen.
    auto file = parseJSON(readGzipFile(path));
    ASSERT_TRUE(file);
    auto again = open(path);
    ASSERT_TRUE(again);
    for (auto& [dev, text] : texts) {
        SCOPED_TRACE(dev);
        // The same checks run on the database that took the texts and on the one loaded from its
        // file.
        for (auto* d : {db.get(), again.get()}) {
            auto c = d->GetDeviceConfig(dev, "polled");
            ASSERT_TRUE(c);
            EXPECT_EQ(c->Configuration.str(), text);
            EXPECT_EQ(c->Hash, configurationHash(text));
            EXPECT_TRUE(c->Configuration.sameAs(d->GetDeviceConfig(dev, "pushed")->Configuration));
        }
        const Value* stored = file->find("deviceConfig")->find(dev)->find("polled")->find("configuration");
        if (text.empty()) EXPECT_EQ(stored, nullptr) << "left out when empty";
        else EXPECT_EQ(stored ? stored->asString() : "(missing)", text);
    }
}

// Tag lists in a file written by another writer need not be sorted or free
// of repeats; tagging and untagging still work on them.
TEST(RamDBFile, UnsortedTagListsFromAFile) {
    TempDir dir;
    std::string path = dir.file("tavro.db");
    // D3 appears twice in the list and comes before D1, which the database's own writer would not
    // produce.
    writeGzip(path, R"({"devices":{"D1":{"deviceID":"D1"},"D2":{"deviceID":"D2"},"D3":{"deviceID":"D3"}},)"
                    R"("tags":["web"],"tagDevices":{"web":["D3","D1","D3"]}})");
    auto db = open(path);
    ASSERT_TRUE(db);
    auto ids = [&](std::string_view tag) {
        std::vector<std::string> out;
        auto devices = db->ListDevicesWithTag(tag);
        for (auto& d : devices.value()) out.push_back(d.DeviceID);
        return out;
    };
    EXPECT_EQ(ids("web"), (std::vector<std::string>{"D1", "D3"}));
    ASSERT_TRUE(db->SetDeviceTag("D3", "web").has_value());
    ASSERT_TRUE(db->SetDeviceTag("D2", "web").has_value());
    EXPECT_EQ(ids("web"), (std::vector<std::string>{"D1", "D2", "D3"}));
    // Untagging must remove both entries for D3. If one of them stayed behind, the device would
    // still count as tagged.
    ASSERT_TRUE(db->DeleteDeviceTag("D3", "web").has_value());
    EXPECT_EQ(ids("web"), (std::vector<std::string>{"D1", "D2"}));
    EXPECT_EQ(db->GetDevice("D3")->Tags, std::vector<std::string>{});
    EXPECT_EQ(db->GetDevice("D1")->Tags, (std::vector<std::string>{"web"}));
}

TEST(RamDBFile, FailedWriteIsLoggedAndKeepsData) {
    TempDir dir;
    // Opening succeeds, because a missing file just means an empty database. The missing directory
    // matters only when the file is written.
    std::string path = dir.file("sub/tavro.db");  // the directory does not exist
    auto db = open(path);
    ASSERT_TRUE(db->SetDevice(Device{.DeviceID = "D1"}).has_value());
    std::vector<std::string> lines;
    setLogSink([&](std::string_view l) { lines.emplace_back(l); });
    auto st = db->WriteNow();
    // The sink holds a reference to the local vector, so it must be taken out before lines goes
    // out of scope. Doing so before the first ASSERT means that an early return cannot leave it
    // installed.
    setLogSink({});
    ASSERT_FALSE(st.has_value());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Warning: database write: open " + path + ".tmp: no such file or directory"), std::string::npos)
        << lines[0];
    EXPECT_TRUE(db->GetDevice("D1").has_value());
    // Nothing has to be reset after a failed write: once the directory exists, the same object
    // writes normally.
    fs::create_directory(dir.file("sub"));
    EXPECT_TRUE(db->WriteNow().has_value()) << "the next write tries again";
}

TEST(RamDBFile, UnusableFileRefusesToOpenAndStaysUntouched) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* cause;
    } cases[] = {
        {"not gzip", [](const std::string& p) { std::ofstream(p) << "{\"devices\":{}}"; }, "gzip: invalid header"},
        {"truncated gzip",
         [](const std::string& p) {
             // Half of the compressed file keeps a valid gzip header and loses the end, so the
             // failure comes while unpacking.
             writeGzip(p, std::string(100000, 'x'));
             fs::resize_file(p, fs::file_size(p) / 2);
         },
         "unexpected EOF"},
        {"bad JSON", [](const std::string& p) { writeGzip(p, "{\"devices\":{"); }, "unexpected end of JSON input"},
        {"JSON of the wrong shape", [](const std::string& p) { writeGzip(p, R"({"devices":{"D1":{"apiPort":"x"}}})"); },
         "json: cannot unmarshal string into Go struct field Device.devices.apiPort of type int"},
        {"bad template key", [](const std::string& p) { writeGzip(p, R"({"templates":{"x":{}}})"); },
         "json: cannot unmarshal number x into Go value of type int64"},
        {"unreadable (a directory)", [](const std::string& p) { fs::create_directory(p); }, "is a directory"},
    };
    for (auto& c : cases) {
        TempDir dir;
        std::string path = dir.file("tavro.db");
        c.make(path);
        std::string before = fs::is_directory(path) ? "" : slurp(path);
        // The password would create an administrator in a new database. A damaged file must not be
        // treated as a new database, or the next write would replace data that might still be
        // recovered.
        auto db = newRAMDB(path, "pw");
        ASSERT_FALSE(db.has_value()) << c.name;
        // The message has to name the file as well as the cause, so whoever starts the program
        // knows which file to look at.
        EXPECT_NE(db.error().message().find(path), std::string::npos) << db.error().message();
        EXPECT_NE(db.error().message().find(c.cause), std::string::npos) << c.name << ": " << db.error().message();
        if (!fs::is_directory(path)) {
            EXPECT_EQ(slurp(path), before) << c.name;
        }
        EXPECT_FALSE(fs::exists(path + ".tmp"));
        EXPECT_FALSE(fs::exists(path + ".0"));
    }
}

TEST(RamDBFile, LegacyContentLoads) {
    TempDir dir;
    std::string path = dir.file("tavro.db");
    // Holds folders in the older layout: labels, summaries and errors under three separate keys.
    // Loading merges them into one container per folder. "Tags" with a capital letter and an
    // unknown key must not stop it.
    std::string text = R"({
        "users":{"bob":{"userID":"someone-else","admin":true,"hash":"h"}},
        "folders":{"f1":"Photos"},
        "folderDeviceSummary":{"f1":{
            "D1":{"device":"D1","folder":"f1","needFiles":1,"createdAt":"2020-01-01T00:00:00Z","updatedAt":"2020-01-03T00:00:00Z"},
            "D2":{"device":"D2","folder":"f1","createdAt":"2019-06-01T00:00:00Z","updatedAt":"2020-01-02T00:00:00Z"}}},
        "deviceFolderErrors":{"D1":{"f1":[{"error":"e","path":"p"}],"f2":[]}},
        "Tags":["x"], "unknownKey":{"a":1}})";
    writeGzip(path, text);
    auto db = open(path);
    ASSERT_TRUE(db);
    auto bob = *db->GetUser("bob");
    // The map key wins over the userID inside the record. The old admin flag becomes all three
    // permissions and is then cleared.
    EXPECT_EQ(bob.UserID, "bob");
    EXPECT_FALSE(bob.DeprecatedAdmin);
    EXPECT_EQ(bob.Permissions, (Permissions{true, true, true}));
    EXPECT_EQ(*db->ListTags(), (std::vector<std::string>{"x"})) << "keys match regardless of case";
    EXPECT_EQ(db->GetDeviceFolderSummary("D1", "f1")->NeedFiles, 1);
    EXPECT_EQ(db->ListDeviceFolderErrors("D1", "f1")->size(), 1u);
    // Folder f2 has an empty error list and no summary, yet it survives the move to the new layout
    // and is counted.
    EXPECT_EQ(db->ListAllDeviceFolderErrors("D1")->size(), 2u);
    auto folders = *db->ListFolders();
    ASSERT_FALSE(folders.empty());
    EXPECT_EQ(folders[0].Label, "Photos");

    ASSERT_TRUE(db->WriteNow().has_value());
    std::string out = readGzipFile(path);
    // After a write the three old keys are null, because their content has moved to folders_v2.
    // The next load then has nothing to merge a second time.
    EXPECT_NE(out.find("\"folders\":null,\"folderDeviceSummary\":null,\"deviceFolderErrors\":null}"), std::string::npos);
    // The container takes the earliest creation time among its summaries: D2's of June 2019, not
    // D1's of January 2020.
    EXPECT_NE(out.find("\"createdAt\":\"2019-06-01T00:00:00Z\",\"updatedAt\""), std::string::npos)
        << "the container starts with its earliest summary: " << out;
    auto reread = open(path);
    EXPECT_EQ(reread->GetDeviceFolderSummary("D2", "f1")->CreatedAt, *parseRFC3339("2019-06-01T00:00:00Z"));
}

TEST(RamDBFile, MissingFileStartsEmpty) {
    TempDir dir;
    auto db = open(dir.file("tavro.db"));
    ASSERT_TRUE(db);
    EXPECT_EQ(*db->NumDevices(), 0);
    // Opening alone creates no file; that happens with the first write.
    EXPECT_FALSE(fs::exists(dir.file("tavro.db")));
}

TEST(RamDBService, ServeWritesUntilStoppedThenOnceMore) {
    TempDir dir;
    std::string path = dir.file("tavro.db");
    auto db = open(path);
    boost::asio::io_context io;
    bool done = false;
    boost::asio::co_spawn(io, db->Serve(), [&](std::exception_ptr e) {
        EXPECT_FALSE(e);
        done = true;
    });
    boost::asio::steady_timer t(io);
    // The delay gives Serve time to start, so the change and the stop arrive while it is running.
    t.expires_after(std::chrono::milliseconds(50));
    t.async_wait([&](auto) {
        ASSERT_TRUE(db->SetDevice(Device{.DeviceID = "LAST"}).has_value());
        // Stop runs on a thread of its own, which leaves the io thread free to finish Serve. The
        // lambda copies the shared pointer, so the database lives as long as the detached thread
        // needs it.
        std::thread([db] { db->Stop(); }).detach();
    });
    // Ten seconds is an upper bound. The call returns as soon as no work is left, and done tells a
    // finished Serve from a timeout.
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(done);
    EXPECT_NE(readGzipFile(path).find("\"LAST\""), std::string::npos) << "the final write holds the last change";
}

TEST(RamDBService, StopWithoutServeWrites) {
    TempDir dir;
    std::string path = dir.file("tavro.db");
    auto db = open(path);
    ASSERT_TRUE(db->SetDevice(Device{.DeviceID = "D1"}).has_value());
    db->Stop();
    EXPECT_NE(readGzipFile(path).find("\"D1\""), std::string::npos);
}

TEST(RamDBFile, NotANumberDoesNotBlockWrites) {
    TempDir dir;
    std::string path = dir.file("tavro.db");
    auto db = open(path);
    // JSON has no way to write NaN. The write must go through all the same, and the field reads
    // back as 0.
    ASSERT_TRUE(db->SetDeviceStatus(DeviceStatus{.Device = "D1", .CPUPercent = std::nan("")}).has_value());
    ASSERT_TRUE(db->WriteNow().has_value());
    auto again = open(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->GetDeviceStatus("D1")->CPUPercent, 0);
}

// Writes run beside changes: every file written must be a consistent,
// loadable state, and no change may be lost from memory.
TEST(RamDBFile, WritesBesideChanges) {
    TempDir dir;
    std::string path = dir.file("tavro.db");
    auto db = open(path);
    constexpr int kDevices = 200;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Stops after 20 rounds or once the main thread has finished its changes, whichever comes
        // first.
        for (int k = 0; k < 20 && !stop; ++k) {
            EXPECT_TRUE(db->WriteNow().has_value());
            // Loads the file into a separate database while the first one keeps changing, so the
            // checks below see just what that write captured. A failed ASSERT here leaves the
            // lambda, not the test.
            auto snapshot = newRAMDB(path, "");
            ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
            // Each device is stored before its summary: a snapshot never holds a summary without its device.
            auto folders = *(*snapshot)->ListFolders();
            for (auto& f : folders) {
                auto sums = *(*snapshot)->ListDeviceFolderSummaries(f.Folder);
                for (auto& s : sums) EXPECT_TRUE((*snapshot)->GetDevice(s.Device).has_value()) << s.Device;
            }
        }
    });
    for (int round = 0; round < 5; ++round) {
        for (int n = 0; n < kDevices; ++n) {
            std::string id = "D" + std::to_string(n);
            ASSERT_TRUE(db->SetDevice(Device{.DeviceID = id, .Label = std::to_string(round)}).has_value());
            // Device 7 lands in folder f0 because 7 % 7 is 0, which is where the final check looks
            // for it.
            ASSERT_TRUE(db->SetDeviceFolderSummary(DeviceFolderSummary{.Device = id, .Folder = "f" + std::to_string(n % 7), .Sequence = round}).has_value());
            ASSERT_TRUE(db->SetDeviceConfig(id, "polled", std::string(2000, 'a' + round), false).has_value());
        }
    }
    stop = true;
    // The writer must have ended before the last WriteNow, so that the file read afterwards is the
    // one holding the final state. Round 4 is the last: label "4", sequence 4, and 'a' + 4 = 'e'
    // for the configuration.
    writer.join();
    ASSERT_TRUE(db->WriteNow().has_value());
    auto last = open(path);
    EXPECT_EQ(*last->NumDevices(), kDevices);
    EXPECT_EQ(last->GetDevice("D7")->Label, "4");
    EXPECT_EQ(last->GetDeviceFolderSummary("D7", "f0")->Sequence, 4);
    EXPECT_EQ(last->GetDeviceConfig("D7", "polled")->Configuration, std::string(2000, 'e'));
}

namespace {

// Inflates exactly one gzip member, as a reader that does not look for
// further members does; fails unless the member ends the data.
std::string inflateOneMember(const std::string& data) {
    z_stream z{};
    // 15 selects the largest window, 32 KB, and adding 16 makes zlib expect a gzip header and
    // check the trailer.
    EXPECT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[1 << 16];
    int rc;
    // inflate returns Z_OK as long as there is more to do. The loop ends at the end of the member
    // or on an error, and running out of input early is such an error, so a cut-off member cannot
    // loop forever.
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END) << (z.msg ? z.msg : "");
    EXPECT_EQ(z.avail_in, 0u) << "data after the first member";
    inflateEnd(&z);
    return out;
}

}  // namespace

// Text and pieces compressed earlier, in any order, make one gzip member
// that decompresses to the texts in their order; a piece compressed behind
// the text before it refers back into that text.
TEST(GzipPieces, MixedWithTextInOneMember) {
    std::string big;
    // Grows to 200,000 bytes, well beyond deflate's 32 KB window. The numbers vary but recur,
    // since i * 7919 % 1000 repeats every 1000 rows.
    for (int i = 0; big.size() < 200000; ++i) big += "{\"n\":" + std::to_string(i * 7919 % 1000) + "},";
    enum Kind { kText, kPiece, kPieceBehind };  // kPieceBehind: compressed behind all text before it
    struct Case {
        const char* name;
        std::vector<std::pair<Kind, std::string>> parts;
    };
    // Shaped like one record in the database file, starting with the comma that separates it from
    // the one before. The first member of a list has no comma, hence substr(1) in the cases.
    std::string member = ",\"ABCDEFG-HIJKLMN\":{\"label\":\"a device\",\"apiPort\":8384,\"apiAddress\":\"10.0.0.1\"}";
    std::vector<Case> cases = {
        {"text only", {{kText, "abc"}, {kText, "def"}}},
        {"pieces only", {{kPiece, "abc"}, {kPiece, "abcabcabc"}, {kPiece, ""}}},
        {"nothing", {}},
        {"text between pieces", {{kText, "{\"a\":"}, {kPiece, "[1,2,3]"}, {kText, ",\"a\":"}, {kPiece, "[1,2,3]"}, {kText, "}"}}},
        {"repeats across a piece", {{kText, big.substr(0, 5000)}, {kPiece, big.substr(0, 5000)}, {kText, big.substr(0, 5000)}}},
        {"large", {{kPiece, big}, {kText, big}, {kPiece, big}}},
        {"pieces behind pieces", {{kPiece, member.substr(1)}, {kPieceBehind, member}, {kPieceBehind, member}, {kPieceBehind, ""}, {kPieceBehind, member}}},
        {"a piece behind text", {{kText, big.substr(0, 3000)}, {kPieceBehind, big.substr(0, 3000)}, {kText, "}"}}},
        {"behind more than the window", {{kPiece, big}, {kPieceBehind, big.substr(0, 40000)}, {kPieceBehind, big.substr(100000, 40000)}}},
    };
    for (auto& c : cases) {
        TempDir dir;
        std::string path = dir.file("out.gz");
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::string want;
        {
            GzipFileWriter gz(f);
            // want holds the text written so far and is extended only after the part was added. A
            // kPieceBehind part is therefore compressed against exactly what a reader will have
            // unpacked when reaching it; adding the text first would break its references.
            for (auto& [kind, text] : c.parts) {
                Status st = kind == kText ? gz.write(text)
                            : kind == kPiece ? gz.piece(deflatePiece(text))
                                             : gz.piece(deflatePiece(text, want));
                ASSERT_TRUE(st.has_value()) << c.name;
                want += text;
            }
            ASSERT_TRUE(gz.close().has_value()) << c.name;
        }
        std::fclose(f);
        std::string raw = slurp(path);
        // Two readers check the result. The first insists on a single member with nothing after
        // it, which a reader that accepts several members in a row would not notice.
        EXPECT_EQ(inflateOneMember(raw), want) << c.name;
        EXPECT_EQ(*gunzip(raw), want) << c.name;
    }
}

// A write reuses the compressed records of the previous one where they did
// not change: after changes, removals, additions and a new first member,
// the file is still one gzip member holding exactly what a fresh write of
// the same content holds.
TEST(RamDBFile, IncrementalWriteMatchesAFreshOne) {
    TempDir dir;
    std::string path = dir.file("tavro.db");
    auto db = open(path);
    // Touches all the kinds of record kept per device, so a write has something to reuse in each
    // section. round goes into Alloc, and the folder is n % 3, which makes devices share three
    // folders.
    auto fill = [&](int n, int round) {
        std::string id = "D" + std::to_string(n);
        ASSERT_TRUE(db->SetDevice(Device{.DeviceID = id, .Label = "dev " + std::to_string(n)}).has_value());
        ASSERT_TRUE(db->SetDeviceStatus(DeviceStatus{.Device = id, .Alloc = round, .Uptime = n}).has_value());
        ASSERT_TRUE(db->SetDeviceVersion(DeviceVersion{.Device = id, .Version = "v1"}).has_value());
        ASSERT_TRUE(db->SetDeviceConfig(id, "polled", "{\n  \"n\": " + std::to_string(n) + "\n}", false).has_value());
        ASSERT_TRUE(db->SetDeviceFolderSummary(DeviceFolderSummary{.Device = id, .Folder = "f" + std::to_string(n % 3)}).has_value());
    };
    for (int n = 1; n <= 30; ++n) fill(n, 0);
    ASSERT_TRUE(db->WriteNow().has_value());

    struct Step {
        const char* what;
        std::function<void()> change;
        const char* expect;  // in the file afterwards
    };
    // Steps build on one another, and members are ordered as strings. D0 sorts before D1 and so
    // becomes the first member, the one without a leading comma; D125 falls between D12 and D13.
    std::vector<Step> steps = {
        {"nothing changed", [] {}, "\"D30\""},
        {"one status", [&] { (void)db->SetDeviceStatus(DeviceStatus{.Device = "D5", .Alloc = 4242}); }, "\"alloc\":4242"},
        {"a configuration stage added", [&] { (void)db->SetDeviceConfig("D6", "generated", "{\"g\":1}", true); }, "{\\\"g\\\":1}"},
        {"a device removed", [&] { (void)db->DeleteDevice("D7"); }, "\"D8\""},
        {"a new first member", [&] { fill(0, 1); }, "\"D0\""},
        {"the first member removed", [&] { (void)db->DeleteDevice("D0"); }, "\"D1\""},
        // Each member is compressed behind the one before it: a member
        // whose neighbour changed must not keep a piece made behind the
        // neighbour's old text.
        {"a device in the middle changed", [&] { (void)db->SetDevice(Device{.DeviceID = "D12", .Label = "renamed twelve"}); }, "renamed twelve"},
        {"nothing changed after a neighbour did", [] {}, "renamed twelve"},
        {"a configuration in the middle changed", [&] { (void)db->SetDeviceConfig("D14", "polled", "{\"n\": \"fourteen\"}", false); }, "fourteen"},
        {"two neighbours changed", [&] {
             (void)db->SetDeviceConfig("D15", "polled", "{\"n\": \"fifteen\"}", false);
             (void)db->SetDeviceConfig("D16", "polled", "{\"n\": \"sixteen\"}", false);
         }, "sixteen"},
        {"a member added between two", [&] { fill(125, 1); }, "\"D125\""},
        {"the member between two removed", [&] { (void)db->DeleteDevice("D125"); }, "\"D13\""},
        {"a folder in the middle changed", [&] { (void)db->SetDeviceFolderSummary(DeviceFolderSummary{.Device = "D3", .Folder = "f1", .Sequence = 99}); }, "\"sequence\":99"},
    };
    for (auto& s : steps) {
        // Writing after every step, even one without changes, means that each write starts from
        // pieces left by the previous one, including pieces it has itself reused.
        s.change();
        ASSERT_TRUE(db->WriteNow().has_value()) << s.what;
        std::string written = inflateOneMember(slurp(path));
        EXPECT_NE(written.find(s.expect), std::string::npos) << s.what;

        TempDir other;
        fs::copy_file(path, other.file("tavro.db"));
        // A database just loaded has no pieces from an earlier write, so its output serves as the
        // reference. The comparison is on the unpacked text, since the compressed bytes may
        // differ.
        auto fresh = open(other.file("tavro.db"));
        ASSERT_TRUE(fresh);
        ASSERT_TRUE(fresh->WriteNow().has_value());
        EXPECT_EQ(readGzipFile(other.file("tavro.db")), written) << s.what;
    }
    // D7 was removed early on. Looking for it after the last step shows that no later write
    // brought it back from an old piece.
    EXPECT_EQ(readGzipFile(path).find("\"D7\""), std::string::npos);
}
