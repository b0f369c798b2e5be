// The REST API of the real tavrosrv binary over TLS on a loopback port, with
// a database file prepared before start: who may reach which route, login,
// logout and reset tokens, the summaries' numbers, the exact response forms
// and bad input.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>

#include "common/file.hpp"
#include "common/format.hpp"
#include "common/json.hpp"
#include "store/bcrypt.hpp"
#include "store/gzip.hpp"
#include "store/ramdb.hpp"
#include "tavrosrv_process.hpp"
#include "tempdir.hpp"

namespace fs = std::filesystem;

namespace tavro::testing {
namespace {

// ---- the prepared database

// Devices of the summary data. Tags, poll results, folder errors and folder
// summaries are chosen so that every counting rule changes some number.
const std::string kInSync = "DEV1-INSYNC";        // tags a; online, clean, needs nothing
const std::string kSyncing = "DEV2-SYNCING";      // tags a, b; online, clean, needs bytes
const std::string kErrored = "DEV3-ERRORED";      // tags b; online, folder errors in docs
const std::string kOffline = "DEV4-OFFLINE";      // tags a; last poll failed; has folder errors
const std::string kNeverPolled = "DEV5-NEVER";    // tags b, z; no poll result at all
const std::string kNoFolders = "DEV6-NOFOLDERS";  // no tags; online, shares no folder
const std::string kDeletes = "DEV7-DELETES";      // tags c; online, needs only deletes
const std::string kTwoFolders = "DEV8-TWO";       // tags a, c; one folder done, one needing files
const std::string kGhost = "DEV9-GHOST";          // a poll result but no device record

// prepareHome hashes these into the database file and SetUpTestSuite logs in with the same
// constants, so a change here reaches both ends. The viewer, devs and tpls accounts share
// kUserPassword; what sets them apart is their permissions.
const std::string kAdminPassword = "admin-password-1";
const std::string kUserPassword = "user-password-1";
const std::string kResetOldPassword = "reset-old-password";

// Three reset tokens of the same user, resetme. A token is used up by its first successful login,
// so a further test that needs one has to add its own here instead of borrowing fresh or spare.
struct PreparedTokens {
    std::string fresh, spare, expired;
};

// Fills in the byte and file counts and leaves the Need fields at the record's defaults, so a
// folder that is to need something has those set by the caller afterwards. Local bytes are taken
// equal to the in-sync bytes, and the file counts agree at 3, so neither of them hints at missing
// data.
DeviceFolderSummary folderSum(const std::string& dev, const std::string& folder, int64_t global, int64_t inSync) {
    DeviceFolderSummary s;
    s.Device = dev;
    s.Folder = folder;
    s.GlobalBytes = global;
    s.InSyncBytes = inSync;
    s.LocalBytes = inSync;
    s.GlobalFiles = 3;
    s.LocalFiles = 3;
    return s;
}

::testing::AssertionResult ok(const Status& s) {
    // The error text is read only after the status has tested false, and it travels in the
    // assertion result, so EXPECT_TRUE(ok(s)) prints the cause and not just "false".
    if (s) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << s.error().message();
}

// Writes home/tavro.db through the database's own code; returns the reset
// tokens it holds ("expired" dated back two days in the file).
std::optional<PreparedTokens> prepareHome(const std::string& home) {
    // The directory has to exist before WriteNow and the fopen further down can create the file in
    // it; an existing directory is no error here.
    fs::create_directories(home);
    std::string path = home + "/tavro.db";
    auto opened = newRAMDB(path, "");
    if (!opened) {
        ADD_FAILURE() << opened.error().message();
        return std::nullopt;
    }
    // A reference into the object that opened owns. It dangles once opened->reset() has run, so
    // database calls belong above that line.
    auto& db = **opened;
    bool good = true;
    // Records a failure and carries on, so one run reports each step that went wrong. good
    // remembers it for the return after the file is written. An ASSERT here would leave just the
    // lambda, not prepareHome.
    auto check = [&](const Status& s) { good = good && ok(s); EXPECT_TRUE(ok(s)); };

    // Stores the record straight in the database with a bcrypt hash, without going through the
    // HTTP API. Permissions is filled by position: devs gets the second flag and tpls the third,
    // and the route matrix relies on these being device and template editing.
    auto user = [&](const std::string& id, const std::string& pw, Permissions p) {
        User u;
        u.UserID = id;
        u.Hash = bcryptHash(pw).value();
        u.Name = "Name of " + id;
        u.Email = id + "@example.invalid";
        u.Permissions = p;
        check(db.SetUser(u));
    };
    user("admin", kAdminPassword, {true, true, true});
    user("viewer", kUserPassword, {});
    user("devs", kUserPassword, {false, true, false});
    user("tpls", kUserPassword, {false, false, true});
    // Kept apart from the four accounts that SetUpTestSuite logs in, because the login test
    // changes this user's password and uses up its tokens.
    user("resetme", kResetOldPassword, {});

    struct Dev {
        std::string id, label;
        std::vector<std::string> tags;
    };
    // kGhost is missing from this list on purpose: it gets a poll result below without a device
    // record, and the summaries must not count it.
    for (const Dev& d : std::vector<Dev>{{kInSync, "insync one", {"a"}},
                                         {kSyncing, "syncing two", {"a", "b"}},
                                         {kErrored, "errored three", {"b"}},
                                         {kOffline, "offline four", {"a"}},
                                         {kNeverPolled, "never five", {"b", "z"}},
                                         {kNoFolders, "nofolders six", {}},
                                         {kDeletes, "deletes seven", {"c"}},
                                         {kTwoFolders, "two eight", {"a", "c"}}}) {
        Device dev;
        dev.DeviceID = d.id;
        dev.Label = d.label;
        dev.APIAddress = "127.0.0.1:9";  // closed: nothing is ever reached
        dev.APIKey = "key-" + d.id;
        check(db.SetDevice(dev));
        // Each tag is a separate record tied to the device ID. kNoFolders has an empty list and so
        // shows up in the untagged total alone.
        for (auto& t : d.tags) check(db.SetDeviceTag(d.id, t));
    }
    // Poll results: nullopt is a successful poll.
    for (auto& id : {kInSync, kSyncing, kErrored, kNoFolders, kDeletes, kTwoFolders, kGhost}) check(db.SetDeviceError(id, std::nullopt));
    // A recorded error text is what makes a device offline. kNeverPolled appears neither here nor
    // in the loop above, which is a third state: no result at all.
    check(db.SetDeviceError(kOffline, "dial tcp 127.0.0.1:9: connect: connection refused"));

    // Folders: "Photos" (photos-id), "Documents" (docs-id), "music" (no label).
    check(db.SetFolderLabel("photos-id", "Photos"));
    // The folder music gets no label, so the summary has to sort and filter it by its ID.
    check(db.SetFolderLabel("docs-id", "Documents"));
    // Half done: 50 of 100 bytes are in sync, and the two Need fields below agree with the missing
    // 50 bytes.
    auto syncing = folderSum(kSyncing, "photos-id", 100, 50);
    syncing.NeedBytes = 50;
    syncing.NeedFiles = 1;
    auto deletes = folderSum(kDeletes, "photos-id", 20, 20);
    deletes.NeedDeletes = 3;  // needs something although all bytes are in sync
    // 90 of 100 bytes are in sync, but NeedBytes is left alone and just NeedFiles is set, so the
    // device counts as syncing because of files. Its other folder is complete at 5 of 5, which
    // shows that one unfinished folder is enough.
    auto music = folderSum(kTwoFolders, "music", 100, 90);
    music.NeedFiles = 1;
    // kNoFolders has no entry here, so it is online yet neither in sync, syncing nor errored.
    // photos-id has six entries, the number the summary test later expects from the folder's own
    // route.
    for (auto& s : {folderSum(kInSync, "photos-id", 100, 100), syncing, folderSum(kErrored, "photos-id", 10, 10),
                    folderSum(kOffline, "photos-id", 100, 0), deletes, folderSum(kTwoFolders, "photos-id", 5, 5),
                    folderSum(kErrored, "docs-id", 7, 7), folderSum(kNeverPolled, "docs-id", 7, 0),
                    folderSum(kOffline, "docs-id", 7, 7), music})
        check(db.SetDeviceFolderSummary(s));
    // Replaces nothing else of the device: errors are kept per pair of device and folder, so a
    // device can be errored in one folder and in sync in another.
    auto folderErrors = [&](const std::string& dev, const std::string& folder, std::vector<FolderError> errs) {
        DeviceFolderErrors e;
        e.Device = dev;
        e.Folder = folder;
        e.Errors = std::move(errs);
        check(db.SetDeviceFolderErrors(e));
    };
    // Two errors in one folder still make one errored device, which tells counting devices from
    // counting errors.
    folderErrors(kErrored, "docs-id", {{"permission denied", "a.txt"}, {"permission denied", "b.txt"}});
    // This device's last poll failed as well. The expected numbers count it as offline and not as
    // errored, so the poll result takes precedence over folder errors.
    folderErrors(kOffline, "docs-id", {{"no space left on device", "c.txt"}});
    folderErrors(kInSync, "photos-id", {});  // an empty list is no error

    // What the per-device routes read.
    DeviceStatus st;
    st.Device = kInSync;
    st.Alloc = 123456;
    st.PathSeparator = "/";
    st.Uptime = 42;
    check(db.SetDeviceStatus(st));
    DeviceVersion ver;
    ver.Device = kInSync;
    ver.Version = "v1.27.0";
    ver.OS = "linux";
    ver.Arch = "amd64";
    check(db.SetDeviceVersion(ver));
    // Only the "polled" configuration is stored. ResponseForms asks for "generated" on the same
    // device and expects "not found", so adding one here would break that case.
    check(db.SetDeviceConfig(kInSync, "polled", R"({"devices":[],"folders":[],"options":{"urAccepted":0}})", true));

    // Template 1 (tag "a") and template 2 (tag "solo").
    Template t;
    t.Label = "accept usage reporting";
    t.Key = "options.urAccepted";
    t.Op = "set";
    t.Template = "-1";
    // The tests write template IDs 1 and 2 into their paths, so the order of these two calls
    // matters; the check below confirms the numbers handed out.
    auto id1 = db.SetTemplate(t);
    t.Label = "second";
    auto id2 = db.SetTemplate(t);
    EXPECT_TRUE(id1 && *id1 == 1 && id2 && *id2 == 2);
    check(db.SetTemplateTag(1, "a"));
    // The single tag of template 2, so that deleting it in ResponseForms leaves an empty list and
    // shows the "null" answer.
    check(db.SetTemplateTag(2, "solo"));

    PreparedTokens tokens;
    // The three tokens are equally new at this point. The third becomes expired only by the edit
    // of the file's text further down.
    auto fresh = db.NewResetToken("resetme");
    auto spare = db.NewResetToken("resetme");
    auto expired = db.NewResetToken("resetme");
    if (!fresh || !spare || !expired) {
        ADD_FAILURE() << "reset tokens";
        return std::nullopt;
    }
    tokens = {*fresh, *spare, *expired};
    // The file must hold the tokens before it is read back below; a failed write clears good and
    // ends the preparation two lines later.
    check(db.WriteNow());
    // Destroys the database object before its file is rewritten by hand, so that no live object
    // stands behind the file while the text is changed.
    opened->reset();
    if (!good) return std::nullopt;

    // Date the third token back by two years in the file itself.
    auto raw = readFile(path);
    // gunzip runs only on a file that was read. The explicit Result in the other branch gives both
    // arms of the conditional one type and turns a read failure into the error reported below.
    auto text = raw ? gunzip(*raw) : Result<std::string>(fail("no file"));
    if (!text) {
        ADD_FAILURE() << text.error().message();
        return std::nullopt;
    }
    // Matches the token's record as it is written, with token, userID and createdAt in this order
    // and no spaces. Group 1 is everything up to the year and group 2 the four digits of the year.
    // If the database's layout changes, the search fails and says so.
    std::regex created("(\"token\":\"" + tokens.expired + "\",\"userID\":\"resetme\",\"createdAt\":\")(\\d{4})");
    std::smatch m;
    if (!std::regex_search(*text, m, created)) {
        ADD_FAILURE() << "reset token not found in the file";
        return std::nullopt;
    }
    // Joins the text before the match, group 1, the year less 2 and the rest: a createdAt of
    // 2024-05-06 becomes 2022-05-06. Just these digits change, so the JSON stays valid and the
    // token is far older than the one day allowed. The match points into *text, which has to stay
    // unchanged until here.
    std::string aged = m.prefix().str() + m[1].str() + std::to_string(std::stoi(m[2].str()) - 2) + m.suffix().str();
    // Mode "wb" empties the old file first; the whole database is written anew in compressed form,
    // not patched in place.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return std::nullopt;
    bool written;
    {
        // The inner block ends the writer's life before fclose, so it never holds a closed file.
        // close() is called explicitly because its status, such as a failure to write the last
        // data, has to count as a failed preparation.
        GzipFileWriter gz(f);
        written = ok(gz.write(aged)) && ok(gz.close());
    }
    std::fclose(f);
    if (!written) return std::nullopt;
    return tokens;
}

// ---- credentials

struct Login {
    std::string cookie;  // "tavro-session=..."
    // The bare value without the cookie's name, since it is sent back in the X-CSRF-Token header,
    // unlike cookie, which is kept as the whole pair for the Cookie header.
    std::string csrf;
    std::string token;
};

// Returns the first matching cookie as name=value with its attributes cut off: "tavro-session=abc;
// Path=/" gives "tavro-session=abc". The "=" in the comparison keeps a longer name with the same
// beginning from matching. Without such a cookie the result is empty, which the tests use to tell
// that none was set.
std::optional<std::string> setCookie(const HTTPResult& r, const std::string& name) {
    for (auto& c : r.headerValues("Set-Cookie"))
        if (c.starts_with(name + "=")) return c.substr(0, c.find(';'));
    return std::nullopt;
}

// ---- the server, once per test program

class RestAPI : public ::testing::Test {
protected:
    // Each early return leaves port_ at 0 or logins_ short of four entries. SetUp checks both, so
    // a failed preparation shows up as a failure of each test with the server's log instead of as
    // odd answers later.
    static void SetUpTestSuite() {
        tmp_.emplace("tavrosrv-rest-");
        dir_ = tmp_->path();
        auto t = prepareHome(dir_ + "/home");
        if (!t) return;
        tokens_ = *t;
        // A day between checks: no device is polled while the tests run, so
        // the prepared poll results stay as they are.
        server_ = std::make_unique<TavrosrvProcess>(dir_, std::vector<std::string>{"--check-interval=24h"});
        port_ = server_->waitForPort();
        if (!port_) return;
        // Done once for the suite; the tests reuse these sessions and tokens. An incomplete login
        // stops the loop, which SetUp then notices by the number of entries.
        for (auto [id, pw] : {std::pair{"admin", kAdminPassword}, {"viewer", kUserPassword}, {"devs", kUserPassword},
                              {"tpls", kUserPassword}}) {
            auto r = httpRequest(port_, "POST", "/api/v1/login", {}, strprintf(R"({"userID":%q,"password":%q})", id, pw));
            auto v = parseJSON(r.body);
            auto cookie = setCookie(r, "tavro-session");
            auto csrf = setCookie(r, "tavro-csrf-token");
            if (r.status != 200 || !v || !v->find("token") || !cookie || !csrf) return;
            // Cuts "tavro-csrf-token=" off the pair, because the header carries the value alone.
            // The session pair is kept whole.
            logins_[id] = Login{*cookie, csrf->substr(std::string("tavro-csrf-token=").size()), v->find("token")->asString()};
        }
    }
    // The order matters: destroying the process object sends SIGTERM and waits for the exit, and
    // the server writes its database into the directory while stopping. Removing the directory
    // first would pull it away from under the server.
    static void TearDownTestSuite() {
        server_.reset();
        tmp_.reset();
    }
    void SetUp() override {
        ASSERT_NE(port_, 0) << (server_ ? server_->log() : "the database could not be prepared");
        // A port other than 0 implies that server_ exists, so its log can be read here without the
        // check made in the line above.
        ASSERT_EQ(logins_.size(), 4u) << server_->log();
    }

    // A browser login needs both parts: the cookie names the session and the header repeats the
    // CSRF value. at() throws for a user who was not logged in during setup, so a misspelt name
    // fails the test at once.
    static HeaderList session(const std::string& user) {
        auto& l = logins_.at(user);
        return {{"Cookie", l.cookie}, {"X-CSRF-Token", l.csrf}};
    }
    static HeaderList bearer(const std::string& user) { return {{"Authorization", "Bearer " + logins_.at(user).token}}; }
    // Sends exactly the headers given and adds no credential, so a call without h is an anonymous
    // one. adm below is the same call with the administrator's token.
    static HTTPResult req(const std::string& method, const std::string& path, HeaderList h = {}, std::string body = {},
                          ClientOptions o = {}) {
        return httpRequest(port_, method, path, std::move(h), std::move(body), o);
    }
    // As the administrator, with a bearer token.
    static HTTPResult adm(const std::string& method, const std::string& path, std::string body = {}) {
        return req(method, path, bearer("admin"), std::move(body));
    }

    // Shared by the whole suite, server and database included, so what one test changes is still
    // there for the next. The tests therefore write to IDs of their own, such as MATRIX, FORMS and
    // HUGE, and leave the prepared records as they were.
    static inline std::optional<TempDir> tmp_;
    static inline std::string dir_;
    static inline std::unique_ptr<TavrosrvProcess> server_;
    static inline uint16_t port_ = 0;
    static inline PreparedTokens tokens_;
    static inline std::map<std::string, Login> logins_;
};

// ---- who may reach what

enum class Access { Open, User, EditDevices, EditTemplates, EditUsers, DevicesAndTemplates };
// The identity the server is expected to see behind a credential, which is not always the owner of
// the cookie or token sent.
enum class Who { Nobody, Admin, Viewer, DevicesOnly, TemplatesOnly };

// The expected policy, written out independently of the server. Editing devices and editing
// templates do not include each other, and both include what a plain user may do. EditUsers and
// DevicesAndTemplates appear in no narrower case, so only the administrator passes them: a device
// editor alone may not delete a tag.
bool permitted(Who who, Access a) {
    switch (who) {
        case Who::Nobody: return a == Access::Open;
        case Who::Admin: return true;
        case Who::Viewer: return a == Access::Open || a == Access::User;
        case Who::DevicesOnly: return a == Access::Open || a == Access::User || a == Access::EditDevices;
        case Who::TemplatesOnly: return a == Access::Open || a == Access::User || a == Access::EditTemplates;
    }
    // Reached for a value outside the enumeration; the switch handles each named one.
    return false;
}

const std::string kMayNotEvaluate = "evaluating templates needs the permission to edit templates";

TEST_F(RestAPI, EveryRouteGroupChecksCredentialsAndPermissions) {
    // The key matches the option in the prepared "polled" configuration of kInSync, so the
    // evaluate routes have something to work on.
    const std::string tpl = R"({"label":"matrix","key":"options.urAccepted","op":"set","template":"-1"})";
    // The rows run in order against one server. Template 1000 is stored before its tags are
    // changed, and deleting things that do not exist must still answer 204. Repeating a row with
    // another credential must not change its outcome, so each request here can be made several
    // times over. Logging out fits in because it ends no session on the server.
    struct Route {
        std::string method, path, body;
        Access access;
        // What a permitted request gets, which need not be a success: GET on the login route is
        // 405 and an absent file 404, both reachable without a credential.
        int okStatus;
        // Refused to a logged-in user with 403 and this text rather than 401
        // "Unauthorized".
        std::string forbidden = "";
    } routes[] = {
        {"GET", "/debug/pprof/", "", Access::User, 200},
        {"GET", "/debug/pprof/tasks?debug=1", "", Access::User, 200},
        {"GET", "/metrics", "", Access::Open, 200},
        {"GET", "/api/v1/system", "", Access::Open, 200},
        {"GET", "/api/v1/login", "", Access::Open, 405},
        {"GET", "/api/v1/user", "", Access::User, 200},
        {"PUT", "/api/v1/user", R"({"name":"Renamed","email":"renamed@example.invalid"})", Access::User, 204},
        {"POST", "/api/v1/logout", "", Access::User, 200},
        {"GET", "/api/v1/devices/errors", "", Access::User, 200},
        {"GET", "/api/v1/devices/" + kInSync, "", Access::User, 200},
        {"GET", "/api/v1/devices/" + kInSync + "/tags", "", Access::User, 200},
        {"GET", "/api/v1/devices/" + kInSync + "/status", "", Access::User, 200},
        {"GET", "/api/v1/devices/" + kInSync + "/version", "", Access::User, 200},
        {"GET", "/api/v1/devices/" + kInSync + "/config/polled", "", Access::User, 200},
        {"GET", "/api/v1/devices", "", Access::User, 200},
        {"PUT", "/api/v1/devices/MATRIX/tags/m", "", Access::EditDevices, 204},
        {"DELETE", "/api/v1/devices/MATRIX/tags/m", "", Access::EditDevices, 204},
        {"PUT", "/api/v1/devices/MATRIX", R"({"label":"matrix","apiAddress":"127.0.0.1:9"})", Access::EditDevices, 200},
        {"DELETE", "/api/v1/devices/MATRIX-GONE", "", Access::EditDevices, 204},
        {"GET", "/api/v1/folders/photos-id", "", Access::User, 200},
        {"GET", "/api/v1/folders?folderID=photos-id", "", Access::User, 200},
        {"GET", "/api/v1/folders", "", Access::User, 200},
        {"PUT", "/api/v1/folders/photos-id", R"({"label":"Photos"})", Access::EditDevices, 204},
        {"PUT", "/api/v1/folders?folderID=photos-id", R"({"label":"Photos"})", Access::EditDevices, 204},
        {"GET", "/api/v1/tags", "", Access::User, 200},
        {"DELETE", "/api/v1/tags/matrix-unused", "", Access::DevicesAndTemplates, 204},
        {"GET", "/api/v1/summary/devices", "", Access::User, 200},
        {"HEAD", "/api/v1/summary/devices", "", Access::User, 200},
        {"GET", "/api/v1/summary/folders", "", Access::User, 200},
        {"POST", "/api/v1/templates/evaluate", tpl, Access::EditTemplates, 200, kMayNotEvaluate},
        {"GET", "/api/v1/templates/1/evaluate", "", Access::EditTemplates, 200, kMayNotEvaluate},
        {"GET", "/api/v1/templates/1/tags", "", Access::User, 200},
        {"GET", "/api/v1/templates/1", "", Access::User, 200},
        {"GET", "/api/v1/templates", "", Access::User, 200},
        {"PUT", "/api/v1/templates/1000", tpl, Access::EditTemplates, 200},
        {"DELETE", "/api/v1/templates/2000", "", Access::EditTemplates, 204},
        {"PUT", "/api/v1/templates/1000/tags/m", "", Access::EditTemplates, 200},
        {"DELETE", "/api/v1/templates/1000/tags/m", "", Access::EditTemplates, 200},
        {"POST", "/api/v1/templates", tpl, Access::EditTemplates, 200},
        {"GET", "/api/v1/users", "", Access::EditUsers, 200},
        {"GET", "/api/v1/users/viewer", "", Access::EditUsers, 200},
        {"PUT", "/api/v1/users/matrix-user", R"({"name":"Matrix"})", Access::EditUsers, 204},
        {"DELETE", "/api/v1/users/matrix-nobody", "", Access::EditUsers, 204},
        {"GET", "/no-such-file.txt", "", Access::Open, 404},
    };

    const Login& a = logins_.at("admin");
    std::string wrongCSRF = a.csrf;
    // Changes the last digit to one that surely differs: a value ending in 0 then ends in 1, and
    // any other ends in 0. Length and alphabet stay right, so the refusal comes from the
    // comparison and not from the form.
    wrongCSRF.back() = wrongCSRF.back() == '0' ? '1' : '0';
    // who is what the server should make of the headers. The administrator's cookie without its
    // CSRF header counts as Nobody, while a wrong CSRF header next to a good bearer token still
    // counts as Admin, since the token is enough by itself.
    struct Credential {
        std::string name;
        HeaderList headers;
        Who who;
    } creds[] = {
        {"no credential", {}, Who::Nobody},
        {"session without a CSRF header", {{"Cookie", a.cookie}}, Who::Nobody},
        {"session with a wrong CSRF header", {{"Cookie", a.cookie}, {"X-CSRF-Token", wrongCSRF}}, Who::Nobody},
        {"CSRF header without the session", {{"X-CSRF-Token", a.csrf}}, Who::Nobody},
        {"bearer scheme in lower case", {{"Authorization", "bearer " + a.token}}, Who::Nobody},
        {"bearer token as the session", {{"Cookie", "tavro-session=" + a.token}, {"X-CSRF-Token", a.csrf}}, Who::Nobody},
        {"session value as a bearer token", {{"Authorization", "Bearer " + a.cookie.substr(a.cookie.find('=') + 1)}}, Who::Nobody},
        {"session with the right CSRF header", session("admin"), Who::Admin},
        {"bearer token", bearer("admin"), Who::Admin},
        {"wrong CSRF header but a bearer token",
         {{"Cookie", a.cookie}, {"X-CSRF-Token", wrongCSRF}, {"Authorization", "Bearer " + a.token}},
         Who::Admin},
        {"viewer's session", session("viewer"), Who::Viewer},
        {"viewer's bearer token", bearer("viewer"), Who::Viewer},
        {"device editor's session", session("devs"), Who::DevicesOnly},
        {"template editor's bearer token", bearer("tpls"), Who::TemplatesOnly},
    };

    // Every route is tried with every credential, so a new row in either table is checked against
    // the whole of the other.
    for (auto& r : routes) {
        for (auto& c : creds) {
            HeaderList h = c.headers;
            if (!r.body.empty()) h.emplace_back("Content-Type", "application/json");
            auto got = req(r.method, r.path, h, r.body);
            std::string what = r.method + " " + r.path + " with " + c.name;
            ASSERT_EQ(got.error, "") << what;
            if (r.access == Access::Open || permitted(c.who, r.access)) {
                EXPECT_EQ(got.status, r.okStatus) << what << ": " << got.body;
            } else if (!r.forbidden.empty() && c.who != Who::Nobody) {
                // The refusal with a reason is for known users who lack the permission. Someone
                // without a credential gets the plain 401 even on these routes, and so learns
                // nothing about the permission needed.
                EXPECT_EQ(got.status, 403) << what << ": " << got.body;
                EXPECT_EQ(got.body, r.forbidden + "\n") << what;
            } else {
                // Both refusals have status 401 and differ in their text: "Denied" when no user
                // was recognised, "Unauthorized" when the user is known but may not do this. A
                // HEAD answer has no body, though its headers still announce plain text.
                EXPECT_EQ(got.status, 401) << what << ": " << got.body;
                std::string want = c.who == Who::Nobody ? "Denied\n" : "Unauthorized\n";
                EXPECT_EQ(got.body, r.method == "HEAD" ? "" : want) << what;
                EXPECT_EQ(got.header("Content-Type"), "text/plain; charset=utf-8") << what;
            }
        }
    }
}

// ---- the summaries

struct DevCount {
    // An empty tag stands for the total over the selected devices; devices() then leaves the key
    // out instead of writing an empty string.
    std::string tag;
    int online, offline, inSync, syncing, errored, cfgSynced;
};
struct FolderCount {
    std::string folder;
    // These are the columns of a device row without cfgSynced, which the folder answer does not
    // have.
    int online, offline, inSync, syncing, errored;
};

// The answer's exact text: a list indented by four spaces, one object per
// entry, a final newline.
std::string listText(const std::vector<std::vector<std::pair<std::string, std::string>>>& entries) {
    // Values are inserted as ready JSON text, so strings must come with their quotes and numbers
    // without. The pair online and 3 becomes a line of eight spaces, then "online": 3. Commas
    // follow each pair and each object but the last, because the tests compare byte by byte.
    if (entries.empty()) return "[]\n";
    std::string out = "[\n";
    for (size_t i = 0; i < entries.size(); ++i) {
        out += "    {\n";
        for (size_t k = 0; k < entries[i].size(); ++k)
            out += "        \"" + entries[i][k].first + "\": " + entries[i][k].second + (k + 1 < entries[i].size() ? ",\n" : "\n");
        out += i + 1 < entries.size() ? "    },\n" : "    }\n";
    }
    return out + "]\n";
}

// The key order in the loop is part of the expected text. An empty list comes out as "[]", unlike
// in folders() below.
std::string devices(const std::vector<DevCount>& list) {
    std::vector<std::vector<std::pair<std::string, std::string>>> e;
    for (auto& c : list) {
        std::vector<std::pair<std::string, std::string>> f;
        if (!c.tag.empty()) f.emplace_back("tag", "\"" + c.tag + "\"");
        for (auto [k, v] : {std::pair{"online", c.online}, {"offline", c.offline}, {"inSync", c.inSync}, {"syncing", c.syncing},
                            {"errored", c.errored}, {"cfgSynced", c.cfgSynced}})
            f.emplace_back(k, std::to_string(v));
        e.push_back(std::move(f));
    }
    return listText(e);
}

std::string folders(const std::vector<FolderCount>& list) {
    // The folder summary answers an empty result with "null", so this case must not reach
    // listText, which would write "[]".
    if (list.empty()) return "null\n";
    std::vector<std::vector<std::pair<std::string, std::string>>> e;
    for (auto& c : list) {
        std::vector<std::pair<std::string, std::string>> f = {{"folder", "\"" + c.folder + "\""}};
        for (auto [k, v] : {std::pair{"online", c.online}, {"offline", c.offline}, {"inSync", c.inSync}, {"syncing", c.syncing},
                            {"errored", c.errored}})
            f.emplace_back(k, std::to_string(v));
        e.push_back(std::move(f));
    }
    return listText(e);
}

// Compares whole answers and so checks numbers, row order and layout together. A device left
// behind by the route test has no poll result and counts nowhere, like kNeverPolled, so these
// numbers hold whether or not that test ran first.
TEST_F(RestAPI, SummariesCountThePreparedStatuses) {
    // Per device: online 1-3 and 6-8, offline 4, never polled 5 (nowhere),
    // 9 polled but gone (nowhere). In sync: 1; syncing: 2 (bytes), 7 (only
    // deletes), 8 (files in its second folder); errored: 3; 6 shares no
    // folder. No configuration pass has run, so every online device counts
    // as configuration-synchronised.
    const DevCount all{"", 6, 1, 1, 3, 1, 6};
    // Row "a" covers devices 1, 2, 4 and 8: three online, one offline, 1 in sync, 2 and 8 syncing.
    // The tag rows overlap, since device 8 counts under both "a" and "c", so they do not add up to
    // the total. In the total, 6 online are 1 in sync, 3 syncing, 1 errored and the one without
    // folders. Empty pieces of the filter are ignored, so "," filters nothing.
    struct Case {
        std::string query, want;
    } cases[] = {
        {"", devices({all, {"a", 3, 1, 1, 2, 0, 3}, {"b", 2, 0, 0, 1, 1, 2}, {"c", 2, 0, 0, 2, 0, 2}})},
        {"?tags=,", devices({all, {"a", 3, 1, 1, 2, 0, 3}, {"b", 2, 0, 0, 1, 1, 2}, {"c", 2, 0, 0, 2, 0, 2}})},
        // Devices carrying "a", with every tag they carry.
        {"?tags=a", devices({{"", 3, 1, 1, 2, 0, 3}, {"a", 3, 1, 1, 2, 0, 3}, {"b", 1, 0, 0, 1, 0, 1}, {"c", 1, 0, 0, 1, 0, 1}})},
        // Every tag of the filter is needed.
        {"?tags=a,b", devices({{"", 1, 0, 0, 1, 0, 1}, {"a", 1, 0, 0, 1, 0, 1}, {"b", 1, 0, 0, 1, 0, 1}})},
        {"?tags=b,", devices({{"", 2, 0, 0, 1, 1, 2}, {"a", 1, 0, 0, 1, 0, 1}, {"b", 2, 0, 0, 1, 1, 2}})},
        // "z" is carried only by a device never polled; pieces are not trimmed.
        {"?tags=z", devices({})},
        {"?tags=%20a", devices({})},
    };
    for (auto& c : cases) {
        auto r = adm("GET", "/api/v1/summary/devices" + c.query);
        EXPECT_EQ(r.status, 200) << c.query;
        EXPECT_EQ(r.body, c.want) << c.query;
    }

    // Per folder, in label order: a device with errors in that folder is
    // errored, else in sync when its in-sync bytes equal the global bytes;
    // a failed or missing poll is offline.
    const FolderCount docs{"docs-id", 1, 2, 0, 0, 1}, photos{"photos-id", 5, 1, 4, 1, 0}, music{"music", 1, 0, 0, 1, 0};
    // Of the six devices in photos-id, 100/100, 10/10, 20/20 and 5/5 are in sync, 50/100 is
    // syncing and one is offline. kDeletes is in sync here although the device summary calls it
    // syncing, because only bytes are compared; kErrored is in sync too, as its errors lie in
    // docs-id. A filter may match the label, as "Photo" does, or the ID, as "-id" does.
    Case folderCases[] = {
        {"", folders({docs, photos, music})},
        {"?filter=Photo", folders({photos})},
        {"?filter=-id", folders({docs, photos})},
        {"?filter=mus", folders({music})},
        {"?filter=PHOTOS", folders({})},  // case matters
    };
    for (auto& c : folderCases) {
        auto r = adm("GET", "/api/v1/summary/folders" + c.query);
        EXPECT_EQ(r.status, 200) << c.query;
        EXPECT_EQ(r.body, c.want) << c.query;
    }

    // The per-folder lists behind the summary: one entry per device sharing it.
    auto photosList = parseJSON(adm("GET", "/api/v1/folders/photos-id").body);
    ASSERT_TRUE(photosList && photosList->isArray());
    // Offline devices are included: the list holds one entry for each stored summary of the
    // folder, whatever the last poll said.
    EXPECT_EQ(photosList->asArray().size(), 6u);
}

// ---- login, logout and reset tokens

TEST_F(RestAPI, LoginLogoutAndResetTokens) {
    // Login and logout answer in compact JSON, without the four-space indentation of the record
    // routes.
    const std::string okBody = "{\"result\":\"ok\"}\n";
    auto login = req("POST", "/api/v1/login", {}, strprintf(R"({"userID":"admin","password":%q})", kAdminPassword));
    ASSERT_EQ(login.status, 200) << login.body;
    // The match must cover the whole body, so an extra key, a space or a missing final newline
    // fails it.
    EXPECT_TRUE(std::regex_match(login.body, std::regex(R"(\{"result":"ok","token":"[A-Za-z0-9_=-]+"\}\n)"))) << login.body;
    auto cookie = setCookie(login, "tavro-session");
    auto csrf = setCookie(login, "tavro-csrf-token");
    ASSERT_TRUE(cookie && csrf);
    std::string csrfValue = csrf->substr(csrf->find('=') + 1);
    EXPECT_TRUE(std::regex_match(csrfValue, std::regex("[0-9a-f]{64}"))) << csrfValue;
    std::string token = parseJSON(login.body)->find("token")->asString();
    HeaderList sess = {{"Cookie", *cookie}, {"X-CSRF-Token", csrfValue}};
    HeaderList bear = {{"Authorization", "Bearer " + token}};
    EXPECT_EQ(req("GET", "/api/v1/devices", sess).status, 200);

    // Logout: POST only; it answers the same with or without a session.
    auto wrong = req("GET", "/api/v1/logout", sess);
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(wrong.body, "Method Not Allowed\n");
    auto out = req("POST", "/api/v1/logout", sess);
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, okBody);
    auto cleared = setCookie(out, "tavro-session");
    ASSERT_TRUE(cleared);
    // The answer to a logout replaces the session cookie. With the replacement, the CSRF value
    // that was good before no longer helps.
    EXPECT_EQ(req("GET", "/api/v1/devices", {{"Cookie", *cleared}, {"X-CSRF-Token", csrfValue}}).status, 401);
    // A cleared session carries no CSRF value, and an empty header must not count as equal to
    // that.
    EXPECT_EQ(req("GET", "/api/v1/devices", {{"Cookie", *cleared}, {"X-CSRF-Token", ""}}).status, 401);
    // Sessions live in the cookie only: a copy taken before still works,
    // and so does the bearer token.
    EXPECT_EQ(req("GET", "/api/v1/devices", sess).status, 200);
    EXPECT_EQ(req("GET", "/api/v1/devices", bear).status, 200);
    auto bearerOut = req("POST", "/api/v1/logout", bear);
    EXPECT_EQ(bearerOut.status, 200);
    EXPECT_EQ(bearerOut.body, okBody);
    // A caller with a bearer token has no cookie session to clear, so the answer sets none.
    EXPECT_FALSE(bearerOut.has("Set-Cookie"));

    // Reset tokens from the database file: a fresh one logs in once, with a
    // session but no bearer token.
    auto reset = req("POST", "/api/v1/login", {}, strprintf(R"({"token":%q})", tokens_.fresh));
    ASSERT_EQ(reset.status, 200) << reset.body;
    // The exact text shows that the body has no token key, unlike the login with a password above.
    EXPECT_EQ(reset.body, okBody);
    auto rc = setCookie(reset, "tavro-session");
    auto rcsrf = setCookie(reset, "tavro-csrf-token");
    ASSERT_TRUE(rc && rcsrf);
    HeaderList rs = {{"Cookie", *rc}, {"X-CSRF-Token", rcsrf->substr(rcsrf->find('=') + 1)}};
    auto me = req("GET", "/api/v1/user", rs);
    ASSERT_EQ(me.status, 200) << me.body;
    EXPECT_EQ(parseJSON(me.body)->find("userID")->asString(), "resetme");
    // The stored password hash must not leave the server, not even to its own user.
    EXPECT_EQ(parseJSON(me.body)->find("hash"), nullptr);
    // The reset view then sets a new password through the current user.
    auto setPw = req("PUT", "/api/v1/user", rs, R"({"name":"Reset Me","email":"resetme@example.invalid","password":"a-brand-new-password"})");
    EXPECT_EQ(setPw.status, 204) << setPw.body;
    // The old password fails as soon as the new one is set. Keep such wrong guesses few:
    // FailedLoginsAreThrottled expects 429 after five failures from one address, and the requests
    // of this suite share one address.
    EXPECT_EQ(req("POST", "/api/v1/login", {}, strprintf(R"({"userID":"resetme","password":%q})", kResetOldPassword)).status, 401);
    // The name is given in other capitals than the stored resetme, so this also shows that user
    // IDs are matched without regard to case.
    EXPECT_EQ(req("POST", "/api/v1/login", {}, R"({"userID":"ResetMe","password":"a-brand-new-password"})").status, 200);

    // The order is part of the test: the spare token has to succeed once before its second use can
    // fail. It also shows that using up one token, or changing the password, leaves the user's
    // other tokens valid.
    struct Case {
        std::string what, token;
        int status;
    } cases[] = {
        {"the same token again", tokens_.fresh, 401},
        {"an unknown token", "not-a-token-on-record", 401},
        {"a token older than a day", tokens_.expired, 401},
        {"another token of the same user", tokens_.spare, 200},
        {"that one again", tokens_.spare, 401},
    };
    for (auto& c : cases) {
        auto r = req("POST", "/api/v1/login", {}, strprintf(R"({"token":%q})", c.token));
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, c.status == 200 ? okBody : "Denied\n") << c.what;
        // A refused login must not hand out a session cookie, not even an empty one.
        EXPECT_EQ(r.has("Set-Cookie"), c.status == 200) << c.what;
    }

    // A deleted user's bearer token and session stop working at once.
    auto created = adm("PUT", "/api/v1/users/leaver", R"({"name":"Leaver","password":"leaver-password"})");
    ASSERT_EQ(created.status, 204) << created.body;
    auto leaver = req("POST", "/api/v1/login", {}, R"({"userID":"leaver","password":"leaver-password"})");
    ASSERT_EQ(leaver.status, 200) << leaver.body;
    auto lc = setCookie(leaver, "tavro-session");
    auto lcsrf = setCookie(leaver, "tavro-csrf-token");
    ASSERT_TRUE(lc && lcsrf);
    // Both kinds of credential are tried before and after the deletion. The first pair of 200s
    // proves that the later 401s come from the deletion and not from a badly built header.
    HeaderList leaverBearer = {{"Authorization", "Bearer " + parseJSON(leaver.body)->find("token")->asString()}};
    HeaderList leaverSession = {{"Cookie", *lc}, {"X-CSRF-Token", lcsrf->substr(lcsrf->find('=') + 1)}};
    EXPECT_EQ(req("GET", "/api/v1/devices", leaverBearer).status, 200);
    EXPECT_EQ(req("GET", "/api/v1/devices", leaverSession).status, 200);
    EXPECT_EQ(adm("DELETE", "/api/v1/users/leaver").status, 204);
    EXPECT_EQ(req("GET", "/api/v1/devices", leaverBearer).status, 401);
    EXPECT_EQ(req("GET", "/api/v1/devices", leaverSession).status, 401);

    // What the server logged about it, on its standard output.
    std::string log = server_->log();
    // Each text ends at the colon before the client's port, which varies. The user is empty in the
    // token line because a token login sends no user ID.
    for (auto line : {"Successful login for \"admin\" from 127.0.0.1:", "Failed login attempt for \"resetme\" from 127.0.0.1:",
                      "Bad password reset token for \"\" from 127.0.0.1:"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // Both were sent to the server in this test, the password in a refused login and the token in
    // a good and a refused one, so they had their chance to get into the log.
    EXPECT_EQ(log.find(kResetOldPassword), std::string::npos);
    EXPECT_EQ(log.find(tokens_.spare), std::string::npos);
}

// ---- response forms

TEST_F(RestAPI, ResponseForms) {
    const std::string json = "application/json; charset=utf-8", text = "text/plain; charset=utf-8", ns = "no-store";
    // Exact compares the whole body. Indented checks just the layout, for answers whose content
    // depends on times or on what other tests have stored.
    enum Body { Exact, Indented };
    // The rows run in order and some change data: the tag put on FORMS is deleted by the next row,
    // and template 2 loses its only tag for good. An empty cache or contentType means that the
    // header must be absent, as a missing header reads as an empty string.
    struct Case {
        std::string method, path;
        int status;
        std::string contentType;  // "" : no Content-Type at all
        std::string cache;         // Cache-Control
        Body kind;
        std::string body;
    } cases[] = {
        // Lists: empty is "[]" or "null" as each route has it.
        {"GET", "/api/v1/devices?tags=no-such-tag", 200, json, ns, Exact, "[]\n"},
        {"GET", "/api/v1/devices/" + kNoFolders + "/tags", 200, json, ns, Exact, "null\n"},
        {"GET", "/api/v1/devices/" + kSyncing + "/tags", 200, json, ns, Exact, "[\n    \"a\",\n    \"b\"\n]\n"},
        {"GET", "/api/v1/folders/no-such-folder", 200, json, ns, Exact, "[]\n"},
        {"GET", "/api/v1/summary/devices?tags=no-such-tag", 200, json, ns, Exact, "[]\n"},
        {"GET", "/api/v1/summary/folders?filter=no-such-folder", 200, json, ns, Exact, "null\n"},
        {"GET", "/api/v1/templates/1/tags", 200, json, ns, Exact, "[\n    \"a\"\n]\n"},
        {"GET", "/api/v1/templates/999/tags", 200, json, ns, Exact, "null\n"},
        {"DELETE", "/api/v1/templates/2/tags/solo", 200, json, ns, Exact, "null\n"},  // the last tag gone
        // Records, indented by four spaces.
        {"GET", "/api/v1/devices", 200, json, ns, Indented, ""},
        {"GET", "/api/v1/devices/" + kInSync, 200, json, ns, Indented, ""},
        {"GET", "/api/v1/devices/" + kInSync + "/status", 200, json, ns, Indented, ""},
        {"GET", "/api/v1/devices/errors", 200, json, ns, Indented, ""},
        {"GET", "/api/v1/templates/1/evaluate", 200, json, ns, Indented, ""},
        {"GET", "/api/v1/users", 200, json, ns, Indented, ""},
        {"GET", "/api/v1/system", 200, json, "", Indented, ""},
        // No value: 204 without a body; the router's 405 has no body either.
        {"PUT", "/api/v1/devices/FORMS/tags/t", 204, "", ns, Exact, ""},
        {"DELETE", "/api/v1/devices/FORMS/tags/t", 204, "", ns, Exact, ""},
        {"DELETE", "/api/v1/templates/3000", 204, "", ns, Exact, ""},
        {"POST", "/api/v1/devices", 405, "", "", Exact, ""},
        {"DELETE", "/api/v1/summary/devices", 405, "", "", Exact, ""},
        {"PUT", "/api/v1/system/more", 405, "", "", Exact, ""},
        // Errors are plain text with a newline.
        {"GET", "/api/v1/devices/NO-SUCH-DEVICE", 500, text, ns, Exact, "device: not found\n"},
        {"GET", "/api/v1/templates/999", 500, text, ns, Exact, "template: not found\n"},
        {"GET", "/api/v1/users/no-such-user", 500, text, ns, Exact, "user: not found\n"},
        {"GET", "/api/v1/devices/" + kInSync + "/config/generated", 500, text, ns, Exact, "device config: not found\n"},
        {"PATCH", "/api/v1/user", 405, text, ns, Exact, "no such method\n"},
        // Not an API route: the file server answers, without "no-store".
        {"GET", "/api/v1/devices/", 404, text, "public, max-age=600, must-revalidate", Exact, "404 page not found\n"},
        {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", "", Indented, ""},
    };
    for (auto& c : cases) {
        std::string what = c.method + " " + c.path;
        auto r = adm(c.method, c.path);
        ASSERT_EQ(r.error, "") << what;
        EXPECT_EQ(r.status, c.status) << what << ": " << r.body;
        EXPECT_EQ(r.header("Content-Type"), c.contentType) << what;
        EXPECT_EQ(r.header("Cache-Control"), c.cache) << what;
        // The metrics page is marked Indented but is not JSON, so it is taken out of the layout
        // check and searched for one known counter instead.
        if (c.kind == Exact) EXPECT_EQ(r.body, c.body) << what;
        else if (c.path != "/metrics") EXPECT_TRUE(indentedJSON(r)) << what;
        else EXPECT_NE(r.body.find("tavro_api_requests_total{"), std::string::npos) << r.body;
        // An answer without a body may leave Content-Length out or give it as 0; any other value
        // would make a client wait for bytes that do not come. All other answers must state their
        // exact length.
        if (r.status == 204 || (r.status == 405 && r.body.empty())) {
            EXPECT_FALSE(r.has("Content-Length") && r.header("Content-Length") != "0") << what;
        } else {
            EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << what;
        }
    }

    // HEAD on a summary: the headers of GET and no body.
    auto get = adm("GET", "/api/v1/summary/devices");
    auto head = adm("HEAD", "/api/v1/summary/devices");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // HEAD has to announce the length that GET would send, although it sends nothing. The
    // comparison needs both answers to be made from the same data, so nothing may be changed
    // between the two requests.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.header("Content-Type"), json);

    // A device record: its keys in record order (an empty address left
    // out), the path's ID, trimmed texts, times in RFC 3339.
    auto put = adm("PUT", "/api/v1/devices/FORMS", R"({"apiKey":"  k  ","apiPort":8384,"label":" forms ","apiReverseHTTP":true})");
    EXPECT_EQ(put.status, 200);
    // The answer to the PUT repeats the record as it was read from the request: trimmed and with
    // the ID from the path, but with zero times. The real times show only when the record is
    // fetched again, as below.
    EXPECT_EQ(put.body,
              "{\n    \"deviceID\": \"FORMS\",\n    \"apiKey\": \"k\",\n    \"apiPort\": 8384,\n"
              "    \"apiReverseHTTP\": true,\n    \"label\": \"forms\",\n    \"createdAt\": \"0001-01-01T00:00:00Z\",\n"
              "    \"updatedAt\": \"0001-01-01T00:00:00Z\"\n}\n");
    auto stored = adm("GET", "/api/v1/devices/FORMS");
    // createdAt must be in UTC with a fraction of at most nine digits or none. For updatedAt any
    // text that is not empty will do, so this check says nothing about its form.
    EXPECT_TRUE(std::regex_match(stored.body, std::regex(R"(\{\n    "deviceID": "FORMS",\n    "apiKey": "k",\n    "apiPort": 8384,\n)"
                                                         R"(    "apiReverseHTTP": true,\n    "label": "forms",\n)"
                                                         R"(    "createdAt": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z",\n)"
                                                         R"(    "updatedAt": "[^"]+"\n\}\n)")))
        << stored.body;
}

// ---- bad input

TEST_F(RestAPI, BadInputIsRefusedAndChangesNothing) {
    // Lists, single records and summaries are all watched, so a refused request that still altered
    // a record, or added one under a new ID, shows up as a changed answer text.
    const std::vector<std::string> watched = {"/api/v1/devices", "/api/v1/devices/" + kInSync, "/api/v1/templates", "/api/v1/templates/1",
                                              "/api/v1/users", "/api/v1/users/viewer", "/api/v1/folders", "/api/v1/tags",
                                              "/api/v1/summary/devices", "/api/v1/summary/folders"};
    auto snapshot = [&] {
        std::vector<std::string> out;
        for (auto& p : watched) out.push_back(adm("GET", p).body);
        return out;
    };
    auto before = snapshot();

    const std::string dev = "/api/v1/devices/" + kInSync;
    // Three kinds of refusal can be told apart. A body that does not decode, or breaks a rule of
    // the store, gives 500 with the reason. A body whose ID contradicts the path, such as id 2
    // sent to template 1, gives 400 "bad request". The login route says "Bad Request" whatever is
    // wrong with the body. An unsupported method gets an empty 405 from the router, but a text
    // where the route's own handler answers.
    struct Case {
        std::string method, path, body;
        int status;
        std::string answer;  // exact text
    } cases[] = {
        // Bodies that are not the record, or not JSON at all.
        {"PUT", dev, R"({"label": )", 500, "unexpected end of JSON input\n"},
        {"PUT", dev, "", 500, "unexpected end of JSON input\n"},
        {"PUT", dev, "label=x", 500, "invalid character 'l' looking for beginning of value\n"},
        {"PUT", dev, R"({"label":"x"} trailing)", 500, "invalid character 't' after top-level value\n"},
        {"PUT", dev, "[]", 500, "json: cannot unmarshal array into Go value of type main.Device\n"},
        {"PUT", dev, R"({"apiPort":"8384"})", 500, "json: cannot unmarshal string into Go struct field Device.apiPort of type int\n"},
        {"PUT", dev, R"({"label":5})", 500, "json: cannot unmarshal number into Go struct field Device.label of type string\n"},
        {"PUT", dev, R"({"apiPort":1.5})", 500, "json: cannot unmarshal number 1.5 into Go struct field Device.apiPort of type int\n"},
        {"PUT", dev, R"({"deviceID":"DEV-OTHER","label":"x"})", 400, "bad request\n"},
        {"PUT", dev + "/tags/" + std::string(256, 't'), "", 500, "tag length 256 exceeds maximum 255\n"},
        {"PUT", "/api/v1/folders/photos-id", R"({"label":true})", 500,
         "json: cannot unmarshal bool into Go struct field FolderLabel.label of type string\n"},
        {"PUT", "/api/v1/folders/photos-id", R"({"folder":"docs-id","label":"X"})", 400, "bad request\n"},
        {"POST", "/api/v1/templates", R"({"id":5,"key":"k","op":"set","template":"1"})", 400, "bad request\n"},
        {"POST", "/api/v1/templates", R"({"key":"k","op":"bogus","template":"1"})", 500,
         "set template: unknown operation; valid operations are `remove` and `set`\n"},
        {"POST", "/api/v1/templates", R"({"priority":"high"})", 500,
         "json: cannot unmarshal string into Go struct field Template.priority of type int\n"},
        {"PUT", "/api/v1/templates/1", R"({"id":2,"key":"k","op":"set","template":"1"})", 400, "bad request\n"},
        {"PUT", "/api/v1/templates/x1", R"({"key":"k","op":"set"})", 500, "strconv.ParseInt: parsing \"x1\": invalid syntax\n"},
        {"PUT", "/api/v1/users/viewer", R"({"permissions":"all"})", 500,
         "json: cannot unmarshal string into Go struct field .permissions of type main.Permissions\n"},
        {"PUT", "/api/v1/users/newbie", R"({"name":"New","password":"123456789"})", 500, "password too short\n"},
        {"PUT", "/api/v1/user", R"({"password":"123456789"})", 500, "password too short\n"},
        {"PUT", "/api/v1/user", R"({"name":["admin"]})", 500,
         "json: cannot unmarshal array into Go struct field userData.name of type string\n"},
        {"POST", "/api/v1/login", "not json", 400, "Bad Request\n"},
        {"POST", "/api/v1/login", R"({"userID":5})", 400, "Bad Request\n"},
        {"POST", "/api/v1/login", R"(["admin"])", 400, "Bad Request\n"},
        // Methods that no route here serves, and one that HTTP does not define.
        {"PROPFIND", "/api/v1/devices", "", 405, ""},
        {"PATCH", dev, R"({"label":"patched"})", 405, ""},
        {"OPTIONS", "/api/v1/devices", "", 405, ""},
        {"PROPFIND", "/api/v1/user", R"({"name":"brewed"})", 405, "no such method\n"},
        {"BREW", "/api/v1/user", R"({"name":"brewed"})", 501, "501 Not Implemented"},
        {"PATCH", "/api/v1/login", R"({"userID":"admin"})", 405, "Method Not Allowed\n"},
        {"DELETE", "/api/v1/logout", "", 405, "Method Not Allowed\n"},
        // A path that does not decode.
        {"GET", "/api/v1/devices/%zz", "", 400, "400 Bad Request\n"},
    };
    for (auto& c : cases) {
        // The path is cut for the message because one case carries a tag of 256 characters, one
        // more than the limit.
        std::string what = c.method + " " + c.path.substr(0, 80) + " " + c.body;
        auto r = adm(c.method, c.path, c.body);
        ASSERT_EQ(r.error, "") << what;
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.body, c.answer) << what;
        if (!c.answer.empty()) {
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << what;
        }
    }
    // The nine-character password was refused, and the name sent along with it must not have
    // created the user either.
    EXPECT_EQ(adm("GET", "/api/v1/users/newbie").status, 500);  // not created

    auto after = snapshot();
    // Compares the raw texts, so even a changed updatedAt counts as a change.
    for (size_t i = 0; i < watched.size(); ++i) EXPECT_EQ(after[i], before[i]) << watched[i];
    // The administrator's own password is unchanged.
    EXPECT_EQ(req("POST", "/api/v1/login", {}, strprintf(R"({"userID":"admin","password":%q})", kAdminPassword)).status, 200);
}

TEST_F(RestAPI, BodiesOver32MiBAre413AndStoreNothing) {
    // 32 times 1,048,576, that is 33,554,432 bytes.
    const size_t limit = 32u << 20;
    auto before = adm("GET", "/api/v1/devices/" + kInSync).body;
    // A device body just over the limit: its label alone fills it.
    std::string head = R"({"label":")", tail = R"("})";
    // The frame takes 10 bytes in front and 2 behind, so the label gets 33,554,421 characters and
    // the body is 33,554,433 bytes long, one too many. It is valid JSON, so size is the one ground
    // for refusing it.
    std::string over = head + std::string(limit + 1 - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(over.size(), limit + 1);
    // The cases differ in how the server can learn the size. A given length is known from the
    // header; a chunked body has to be counted while it arrives. The last case claims 2^40 bytes
    // and sends 2, so the answer has to come from the header alone, as the rest never arrives.
    struct Case {
        std::string what, path;
        ClientOptions opts;
        std::string body;
    } cases[] = {
        {"new device, length given", "/api/v1/devices/HUGE", {}, over},
        {"new device, chunked", "/api/v1/devices/HUGE", {.chunked = true}, over},
        {"existing device, length given", "/api/v1/devices/" + kInSync, {}, over},
        {"existing device, only a claimed length", "/api/v1/devices/" + kInSync, {.contentLength = uint64_t(1) << 40}, "{}"},
    };
    for (auto& c : cases) {
        auto r = req("PUT", c.path, bearer("admin"), c.body, c.opts);
        EXPECT_EQ(r.error, "") << c.what;
        EXPECT_EQ(r.status, 413) << c.what << ": " << r.body;
        // This text has no final newline, unlike the error texts of the API routes.
        EXPECT_EQ(r.body, "413 Request Entity Too Large: request body larger than 32 MiB") << c.what;
    }
    EXPECT_EQ(adm("GET", "/api/v1/devices/HUGE").status, 500);
    EXPECT_EQ(adm("GET", "/api/v1/devices/" + kInSync).body, before);

    // A body of exactly the limit is read and judged on its content.
    auto atLimit = req("POST", "/api/v1/login", bearer("admin"), std::string(limit, ' '));
    // Spaces are no JSON value, so the login route answers 400. Getting that instead of 413 shows
    // that the full 33,554,432 bytes were accepted, and nothing is stored by it.
    EXPECT_EQ(atLimit.status, 400);
    EXPECT_EQ(atLimit.body, "Bad Request\n");
    // The server still serves.
    EXPECT_EQ(adm("GET", "/api/v1/devices/" + kInSync).status, 200);
}

// Without a session or token of the server's own, a request may send 64 KiB
// of body at most, whatever its route: log-in, password reset and the tunnel
// hold are open to anyone who reaches the listener. The bound is applied
// before the body is read; a token that does not decode, or a session
// without its CSRF token, counts as none.
TEST_F(RestAPI, BodiesWithoutASessionAreBoundTo64KiB) {
    // 64 times 1024, that is 65,536 bytes; over below is one byte longer.
    const size_t open = 64u << 10;
    auto over = std::string(open + 1, ' ');
    // The claimed 32 MiB would be within the limit of a logged-in user, so its refusal proves that
    // the smaller bound applies. The two device rows expect 413 and not 401, which shows that the
    // size is judged before the route checks the credential.
    struct Case {
        std::string what, method, path;
        HeaderList headers;
        ClientOptions opts;
    } cases[] = {
        {"log-in", "POST", "/api/v1/login", {}, {}},
        {"log-in, chunked", "POST", "/api/v1/login", {}, {.chunked = true}},
        {"log-in, a claimed length only", "POST", "/api/v1/login", {}, {.contentLength = uint64_t(32) << 20}},
        {"password reset", "POST", "/api/v1/forgot", {}, {}},
        {"a route that needs a session", "PUT", "/api/v1/devices/HUGE", {}, {}},
        {"a token that is not ours", "PUT", "/api/v1/devices/HUGE", {{"Authorization", "Bearer not-a-token"}}, {}},
    };
    for (auto& c : cases) {
        // A case with a claimed length sends 2 bytes under it; the others really send 65,537.
        auto r = req(c.method, c.path, c.headers, c.opts.contentLength ? std::string("{}") : over, c.opts);
        EXPECT_EQ(r.status, 413) << c.what << ": " << r.body;
        EXPECT_EQ(r.body, "413 Request Entity Too Large: request body larger than 64 KiB") << c.what;
    }
    // Exactly the bound is read and judged on its content.
    auto atLimit = req("POST", "/api/v1/login", {}, std::string(open, ' '));
    EXPECT_EQ(atLimit.status, 400);
    EXPECT_EQ(atLimit.body, "Bad Request\n");
    // A logged-in user's body of that size is read.
    auto withToken = req("POST", "/api/v1/login", bearer("admin"), over);
    // The same 65,537 bytes that drew 413 without a token now reach the login handler, which
    // rejects them for their content. The bound thus depends on the credential and not on the
    // route.
    EXPECT_EQ(withToken.status, 400);
    EXPECT_EQ(withToken.body, "Bad Request\n");
}

}  // namespace
}  // namespace tavro::testing
