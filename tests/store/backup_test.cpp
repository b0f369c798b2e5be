/*
 * Saves databases to backup files, restores them into other databases and compares the two, then
 * checks how damaged files are refused. A typical test fills a RamDB in a temporary directory,
 * writes it with createBackup and hands the file to readBackup, which only decodes it, or to
 * restoreBackup, which stores its content in a second database. Files with content that needs to
 * be made by hand go through encodeProto and writeRaw instead, so the reading side is tested
 * without createBackup.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/file.hpp"
#include "store/backup.hpp"
#include "store/gzip.hpp"
#include "store/ramdb.hpp"
#include "store/records_proto.hpp"
#include "tempdir.hpp"

using namespace tavro;
namespace fs = std::filesystem;

namespace {

using Dir = tavro::testing::TempDir;

// With the default empty pw no administrator is created, so the database starts without users and
// whatever a restore brings in can be counted exactly.
std::shared_ptr<RamDB> open(const std::string& path, const std::string& pw = "") {
    auto db = newRAMDB(path, pw);
    EXPECT_TRUE(db.has_value()) << db.error().message();
    return *db;
}

void writeRaw(const std::string& path, std::string_view bytes, bool gzip) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (gzip) {
        GzipFileWriter gz(f);
        ASSERT_TRUE(gz.write(bytes).has_value());
        ASSERT_TRUE(gz.close().has_value());
    } else {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
    }
    std::fclose(f);
}

// Decodes the backup with zcat and protoc rather than the project's own reader, so an encoding
// error shared by writer and reader still shows. Stderr is merged into the output, which makes
// protoc's complaint part of the failure text. The shell reports the status of the last command in
// the pipe, so the check on pclose is about protoc.
std::string protocDecode(const std::string& gzPath) {
    std::string cmd = "zcat " + gzPath + " | protoc -I" TAVRO_STORE_SRC " -I/usr/include --decode=Backup db.proto 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
    return out;
}

}  // namespace

TEST(Backup, NewDatabaseHoldsOnlyTheAdministrator) {
    Dir dir;
    auto db = open(dir.file("tavro.db"), "pw");
    std::string file = dir.file("b.gz");
    ASSERT_TRUE(createBackup(file, *db, "1.1.9").has_value());

    auto raw = readFile(file);
    ASSERT_TRUE(raw.has_value());
    // A gzip header has 10 fixed bytes, and the flags are the byte at offset 3. The mask 0x18
    // joins 0x08 (file name present) and 0x10 (comment present), so the result must be 0.
    ASSERT_GE(raw->size(), 10u);
    EXPECT_EQ(static_cast<unsigned char>((*raw)[3]) & 0x18, 0) << "no file name or comment in the gzip header";

    std::string text = protocDecode(file);
    EXPECT_EQ(text.find("\ndevices {"), std::string::npos) << text;
    EXPECT_EQ(text.find("\ntemplates {"), std::string::npos) << text;
    EXPECT_NE(text.find("version: \"1.1.9\""), std::string::npos);
    EXPECT_NE(text.find("users {\n  user_id: \"admin\"\n  hash: \"$2a$10$"), std::string::npos) << text;

    Dir other;
    // Opened without a password, so the single user counted below can have come only from the
    // backup, and the login with "pw" proves that the hash travelled unchanged.
    auto fresh = open(other.file("tavro.db"));
    ASSERT_TRUE(restoreBackup(file, *fresh).has_value());
    auto users = *fresh->ListUsers();
    ASSERT_EQ(users.size(), 1u);
    auto orig = *db->GetUser("admin");
    EXPECT_EQ(users[0].Hash, orig.Hash);
    EXPECT_EQ(users[0].Permissions, orig.Permissions);
    EXPECT_GT(users[0].CreatedAt, orig.CreatedAt) << "restored users get new timestamps";
    EXPECT_TRUE(fresh->Authenticate("admin", "pw").has_value());
}

TEST(Backup, DevicesTemplatesAndTagsComeBack) {
    Dir dir;
    auto db = open(dir.file("tavro.db"));
    // D2 is stored before D1, and its tags are set as web, then eu. The backup must list D1 first
    // and the tags as eu, web, which shows that it is ordered by value and not by insertion.
    ASSERT_TRUE(db->SetDevice(Device{"D2", "k2", 8384, "fe80::1", true, "two", {}, Time{}, Time{}}).has_value());
    ASSERT_TRUE(db->SetDevice(Device{.DeviceID = "D1"}).has_value());
    ASSERT_TRUE(db->SetDeviceTag("D2", "web").has_value());
    ASSERT_TRUE(db->SetDeviceTag("D2", "eu").has_value());
    ASSERT_TRUE(db->SetTemplate(Template{.ID = 3, .Label = "three", .Priority = 2, .Op = "set", .CreatedAt = Time::fromUnix(100)}).has_value());
    ASSERT_TRUE(db->SetTemplate(Template{.ID = 7, .Label = "seven", .Priority = 1, .Op = "python", .Template = "def x(): pass"}).has_value());
    ASSERT_TRUE(db->SetTemplateTag(3, "web").has_value());
    ASSERT_TRUE(db->SetTemplateTag(7, "db").has_value());
    ASSERT_TRUE(db->SetUser(User{.UserID = "jo", .Hash = "h"}).has_value());
    std::string file = dir.file("b.gz");
    ASSERT_TRUE(createBackup(file, *db, "x").has_value());

    auto b = readBackup(file);
    ASSERT_TRUE(b.has_value()) << b.error().message();
    ASSERT_EQ(b->Devices.size(), 2u);
    EXPECT_EQ(b->Devices[0].DeviceID, "D1");
    EXPECT_EQ(b->Devices[1].Tags, (std::vector<std::string>{"eu", "web"}));
    ASSERT_EQ(b->Templates.size(), 2u);
    EXPECT_EQ(b->Templates[0].ID, 7) << "templates in priority order";

    Dir other;
    auto fresh = open(other.file("tavro.db"));
    ASSERT_TRUE(restoreBackup(file, *fresh).has_value());
    auto d2 = *fresh->GetDevice("D2");
    EXPECT_TRUE(d2.Equal(*db->GetDevice("D2")));
    EXPECT_TRUE(d2.APIReverseHTTP);
    auto t3 = *fresh->GetTemplate(3);
    EXPECT_EQ(t3.Tags, (std::vector<std::string>{"web"}));
    EXPECT_EQ(t3.CreatedAt, Time::fromUnix(100)) << "template creation times are kept";
    EXPECT_EQ(fresh->GetTemplate(7)->Template, "def x(): pass");
    EXPECT_EQ(*fresh->ListTags(), (std::vector<std::string>{"db", "eu", "web"}));
    // Restoring templates 3 and 7 must also move the ID counter: the next template without an ID
    // gets 7 + 1 = 8, so it cannot overwrite a restored one.
    EXPECT_EQ(*fresh->SetTemplate(Template{.Op = "set"}), 8);
    EXPECT_TRUE(fresh->GetUser("jo").has_value());
}

TEST(Backup, LegacyAdministratorFlag) {
    Dir dir;
    Backup b;
    // The user is encoded directly with the old flag set. readBackup must turn the flag into all
    // three permissions and clear it, and the restored user is then found under the lower-case ID
    // "old".
    b.Users.push_back(User{.UserID = "Old", .DeprecatedAdmin = true});
    writeRaw(dir.file("b.gz"), encodeProto(b), true);
    auto read = readBackup(dir.file("b.gz"));
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->Users[0].DeprecatedAdmin);
    EXPECT_EQ(read->Users[0].Permissions, (Permissions{true, true, true}));
    auto db = open(dir.file("tavro.db"), "pw");
    ASSERT_TRUE(restoreBackup(dir.file("b.gz"), *db).has_value());
    EXPECT_EQ(db->GetUser("old")->Permissions, (Permissions{true, true, true}));
    EXPECT_TRUE(db->GetUser("admin").has_value()) << "the initial administrator stays when not replaced";
}

TEST(Backup, BrokenFilesStoreNothing) {
    Dir dir;
    Backup good;
    good.Users.push_back(User{.UserID = "u1"});
    good.Devices.push_back(Device{.DeviceID = "D1"});
    std::string enc = encodeProto(good);
    Backup badOp = good;
    // The bad operation sits between two good templates, which shows where restoring stops:
    // template 1 is stored, 2 fails and 3 is not reached.
    badOp.Templates.push_back(Template{.ID = 1, .Op = "set"});
    badOp.Templates.push_back(Template{.ID = 2, .Op = "bogus"});
    badOp.Templates.push_back(Template{.ID = 3, .Op = "set"});

    struct Case {
        const char* name;
        std::string bytes;
        bool gzip;
        // A null pointer means that the case must fail but its message is not compared.
        const char* want;
        // Files that cannot be decoded must leave the database empty. An unknown operation is
        // noticed only when that template is stored, so what came before it stays.
        bool storesNothing;
    } cases[] = {
        {"not gzip", "hello", false, "gzip: invalid header", true},
        {"truncated encoding", enc.substr(0, enc.size() - 3), true, "unexpected EOF", true},
        {"corrupt encoding", enc.substr(0, 4) + "\x0c" + enc.substr(5), true, nullptr, true},
        {"unknown template operation", encodeProto(badOp), true,
         "set template: unknown operation; valid operations are `remove` and `set`", false},
    };
    for (auto& c : cases) {
        Dir d;
        writeRaw(d.file("b.gz"), c.bytes, c.gzip);
        auto db = open(d.file("tavro.db"));
        auto st = restoreBackup(d.file("b.gz"), *db);
        ASSERT_FALSE(st.has_value()) << c.name;
        if (c.want) {
            EXPECT_EQ(st.error().message(), c.want) << c.name;
        }
        if (c.storesNothing) {
            EXPECT_TRUE(db->ListUsers()->empty()) << c.name;
            EXPECT_EQ(*db->NumDevices(), 0) << c.name;
        } else {
            EXPECT_TRUE(db->GetTemplate(1).has_value());
            EXPECT_FALSE(db->GetTemplate(3).has_value()) << "templates after the bad one are not restored";
        }
    }
    auto missing = readBackup(dir.file("nope.gz"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "open " + dir.file("nope.gz") + ": no such file or directory");
    // A truncated gzip stream.
    writeRaw(dir.file("t.gz"), std::string(5000, 'a'), true);
    // 15 bytes keep the whole 10-byte gzip header and cut into the compressed data, so the error
    // is an unexpected end and not an invalid header.
    fs::resize_file(dir.file("t.gz"), 15);
    auto trunc = readBackup(dir.file("t.gz"));
    ASSERT_FALSE(trunc.has_value());
    EXPECT_EQ(trunc.error().message(), "unexpected EOF");
}
