// The tavro program against the real tavrosrv over verified HTTPS on a
// loopback port, with a database prepared before start: a session through
// every command, the configuration file's problems and its selection, the
// parser's errors, help, man page and completion, the password prompt and
// the trust of the server's certificate.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "common/hjson.hpp"
#include "selfsigned.hpp"
#include "spawn.hpp"
#include "store/bcrypt.hpp"
#include "store/ramdb.hpp"
#include "tavrosrv_process.hpp"
#include "tempdir.hpp"

namespace fs = std::filesystem;

namespace tavro::testing {
namespace {

// Needed in plain text: the database gets only its bcrypt hash, the login commands pass it on, and
// the prompt test searches the terminal's output for it.
const std::string kAdminPassword = "admin-password-1";
// A configuration with the device's own API key and GUI password hash in
// it, in the form the server stores configurations.
const std::string kPushedConfig =
    "{\n  \"gui\": {\n    \"apiKey\": \"st-key-p\",\n    \"password\": \"$2a$10$st-hash-p\",\n    \"user\": \"st\"\n  }\n}";
const std::string kViewerPassword = "viewer-password-1";

// What one run of the program left. A status of -1 means that it was not started, was ended by a
// signal or ran out of time, so it can't be mistaken for an exit status of the program.
struct Outcome {
    int status = -1;
    std::string out, err;
};

struct RunOptions {
    // These come after the defaults in the list, and tests rely on that to replace HOME or to
    // empty TAVRO_CA_FILE.
    std::vector<std::string> env;  // "NAME=value", added to the defaults
    std::string input;             // standard input
    std::string dir;               // working directory
    bool noHome = false;           // HOME unset
};

// Replaces any earlier content. The stream is a temporary, so the file is flushed and closed
// before the function returns and a process started next sees the whole text.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Waits for a child, at most two minutes (then kills it).
int waitExit(pid_t pid) {
    auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int ws = 0;
    // With WNOHANG, waitpid returns 0 as long as the child runs, so the loop can check the
    // deadline between short sleeps instead of blocking on a child that hangs.
    while (waitpid(pid, &ws, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            // Waits without WNOHANG this time, to reap the killed child so that it doesn't stay
            // behind as a zombie.
            waitpid(pid, &ws, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

// Timestamps as "T", so that whole outputs can be compared.
std::string normalized(const std::string& s) {
    // The quotes belong to the match, so only a JSON string that is a timestamp as a whole is
    // replaced. The fraction is optional, and the zone may be Z or an offset. It is static so that
    // the pattern is compiled once.
    static const std::regex stamp(R"re("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)")re");
    return std::regex_replace(s, stamp, "\"T\"");
}

// The keys of a JSON text in order of appearance.
std::vector<std::string> keysOf(const std::string& s) {
    std::vector<std::string> keys;
    // Takes only names made of letters with a colon right after the closing quote. A string value
    // is followed by a comma or a line end and so isn't counted.
    static const std::regex key(R"re("([A-Za-z]+)":)re");
    for (auto it = std::sregex_iterator(s.begin(), s.end(), key); it != std::sregex_iterator(); ++it) keys.push_back((*it)[1]);
    return keys;
}

// The server (with its own certificate for 127.0.0.1 in its home, as an
// operator would install it) and a user's home directory, shared by the tests.
class TavroE2E : public ::testing::Test {
protected:
    // The order matters: certificate, key and database have to be in the server's home before it
    // starts. If the database can't be prepared, url_ stays empty and SetUp skips the tests, while
    // the failure recorded by prepareDatabase remains.
    static void SetUpTestSuite() {
        dir_ = new TempDir("tavro-cli-");
        std::string home = dir_->file("srv/home");
        fs::create_directories(home);
        auto cert = makeSelfSigned("localhost", "IP:127.0.0.1,DNS:localhost");
        writeFile(home + "/https-cert.pem", cert.certPEM);
        writeFile(home + "/https-key.pem", cert.keyPEM);
        // A second copy outside the server's home, for the clients: tavro() points TAVRO_CA_FILE
        // at it.
        writeFile(dir_->file("server-cert.pem"), cert.certPEM);
        fs::create_directories(dir_->file("user"));
        if (!prepareDatabase(home + "/tavro.db")) return;
        server_ = new TavrosrvProcess(dir_->file("srv"), {"--disable-configurator"});
        uint16_t port = server_->waitForPort();
        if (port == 0) ADD_FAILURE() << "tavrosrv did not start:\n" << server_->log();
        url_ = "https://127.0.0.1:" + std::to_string(port);
    }
    // The server goes first, since its home with the open database lies inside the directory that
    // is removed after it.
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (url_.empty()) GTEST_SKIP() << "no server";
    }

    // Fills the database through the store's own interface before the server runs, which allows
    // states that no command can produce, such as a device with a status, a version and stored
    // configurations. Returns false if any write failed.
    static bool prepareDatabase(const std::string& path) {
        auto opened = newRAMDB(path, "");
        if (!opened) {
            ADD_FAILURE() << opened.error().message();
            return false;
        }
        auto& db = **opened;
        bool good = true;
        // Records a failure and carries on, so one run shows every write that went wrong. good
        // never returns to true once it was false.
        auto check = [&](const Status& s) {
            if (!s) ADD_FAILURE() << s.error().message();
            good = good && s;
        };
        // Name and email are built from the ID, so the session can compare the output of the user
        // command as fixed text.
        auto user = [&](const std::string& id, const std::string& pw, Permissions p) {
            User u;
            u.UserID = id;
            u.Hash = bcryptHash(pw).value();
            u.Name = "Name of " + id;
            u.Email = id + "@example.invalid";
            u.Permissions = p;
            check(db.SetUser(u));
        };
        // The three flags appear in the output of the user command as editUsers, editDevices and
        // editTemplates. The viewer below gets none of them and is refused changes for that
        // reason.
        user("admin", kAdminPassword, {true, true, true});
        user("viewer", kViewerPassword, {});
        Device dev;
        dev.DeviceID = "DEV-P";
        dev.Label = "prepared";
        dev.APIAddress = "127.0.0.1";
        dev.APIPort = 9;  // closed: polls fail at once
        dev.APIKey = "key-p";
        check(db.SetDevice(dev));
        check(db.SetDeviceTag("DEV-P", "lab"));
        DeviceStatus st;
        // Only some fields are set. The session expects the others in the output too, with zero
        // values, for example "cpuPercent": 0.
        st.Device = "DEV-P";
        st.Alloc = 123456;
        st.PathSeparator = "/";
        st.Uptime = 42;
        check(db.SetDeviceStatus(st));
        DeviceVersion ver;
        ver.Device = "DEV-P";
        ver.Version = "v1.27.0";
        ver.OS = "linux";
        ver.Arch = "amd64";
        check(db.SetDeviceVersion(ver));
        check(db.SetDeviceError("DEV-P", std::nullopt));  // polled once
        // A small configuration without credentials for the polled stage, which is the one that
        // device config shows when no --stage is given.
        check(db.SetDeviceConfig("DEV-P", "polled", R"({"options":{"urAccepted":0}})", true));
        // Holds an API key and a password hash, so the session can compare what the viewer and the
        // administrator are shown.
        check(db.SetDeviceConfig("DEV-P", "pushed", kPushedConfig, true));
        // The other folder, a/b, stays without a label at first, so the list shows an empty one
        // until the session sets it. Its slash checks that an ID survives being part of a request
        // path.
        check(db.SetFolderLabel("docs-id", "Documents"));
        for (const char* folder : {"docs-id", "a/b"}) {
            DeviceFolderSummary s;
            s.Device = "DEV-P";
            s.Folder = folder;
            s.GlobalBytes = 10;
            s.LocalBytes = 10;
            s.InSyncBytes = 10;
            check(db.SetDeviceFolderSummary(s));
        }
        check(db.WriteNow());
        // Releases the database object before the server opens the same file. The write above has
        // its status checked, so a failed save stops the suite here.
        opened->reset();
        return good;
    }

    // Runs tavro with HOME in the test's user directory, the server's
    // certificate trusted through TAVRO_CA_FILE and no other TAVRO_ variable.
    static Outcome tavro(std::vector<std::string> args, const RunOptions& o = {}) {
        // Numbers the runs, so each has its own input and output files and a later run can't
        // overwrite what an earlier one left for inspection.
        static int n = 0;
        std::string base = dir_->file("run" + std::to_string(++n));
        SpawnOptions so;
        // Entries are prefixes of NAME=value: every TAVRO_ variable and HOME are taken out, so
        // settings of the person running the tests don't change the results.
        so.dropEnv = {"TAVRO_", "HOME="};
        if (!o.noHome) so.addEnv.push_back("HOME=" + dir_->file("user"));
        so.addEnv.push_back("TAVRO_CA_FILE=" + dir_->file("server-cert.pem"));
        // Added last, after HOME and the certificate variable, so that a test's own values take
        // their place.
        for (const auto& e : o.env) so.addEnv.push_back(e);
        so.out = base + ".out";
        so.err = base + ".err";
        // Standard input is a file in every run, empty unless the test gives text. A command that
        // asks for input therefore meets the end of the file and doesn't wait on a terminal.
        so.in = base + ".in";
        so.dir = o.dir;
        writeFile(so.in, o.input);
        pid_t pid = spawnProcess(TAVRO_BINARY, std::move(args), so);
        Outcome r;
        // Without a process there is nothing to wait for, and the outcome keeps its status of -1.
        if (pid < 0) return r;
        r.status = waitExit(pid);
        // Read only after the child has ended, when the output is complete.
        r.out = readWholeFile(so.out);
        r.err = readWholeFile(so.err);
        return r;
    }
    // Where tavro keeps its configuration when neither the flag nor the variable names a file,
    // given the HOME that tavro() sets.
    static std::string cfgPath() { return dir_->file("user/.tavro.cfg"); }
    // Tests that need a session call this themselves, so each can run alone and in any order.
    // Without an argument it writes the file at cfgPath(), which the tests share.
    static Outcome loginAdmin(const std::string& cfg = "") {
        std::vector<std::string> args = {"login", url_, "admin", kAdminPassword};
        // The flag goes in front of the command, which the parser accepts as well as behind it.
        if (!cfg.empty()) args.insert(args.begin(), "--cfg-file=" + cfg);
        return tavro(args);
    }

    static TempDir* dir_;
    static TavrosrvProcess* server_;
    // Empty until the database is prepared; SetUp takes that as the sign to skip.
    static std::string url_;
};

TempDir* TavroE2E::dir_ = nullptr;
TavrosrvProcess* TavroE2E::server_ = nullptr;
std::string TavroE2E::url_;

// One command of a session with its expected result. The steps build on each other's effects, so
// their order is part of the test.
struct Step {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;  // after normalized(); "*" at the end: a prefix
    std::string input = "";
};

// Standard error has to be empty even when the command fails: errors from running a command are
// printed on standard output, and only the parser's messages go to standard error.
void expectStep(const Step& s, const Outcome& r) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(r.status, s.status) << r.out << r.err;
    std::string out = normalized(r.out);
    // A star in the last position asks for a prefix only, for outputs that go on with hashes or
    // counters. A star anywhere else is compared as it stands.
    if (s.out.ends_with("*")) {
        EXPECT_TRUE(out.starts_with(s.out.substr(0, s.out.size() - 1))) << out;
    } else {
        EXPECT_EQ(out, s.out);
    }
    EXPECT_EQ(r.err, "");
}

// The prepared device as device get prints it, with timestamps already replaced. The viewer's
// version is derived from it further down, so both follow one text.
const char* kPreparedDevice =
    "{\n  \"deviceID\": \"DEV-P\",\n  \"createdAt\": \"T\",\n  \"updatedAt\": \"T\",\n  \"apiKey\": \"key-p\",\n"
    "  \"apiPort\": 9,\n  \"apiAddress\": \"127.0.0.1\",\n  \"label\": \"prepared\",\n  \"tags\": [\n    \"lab\"\n  ]\n}";

// One session through every command, in order: each step's exit status and
// whole output.
TEST_F(TavroE2E, SessionThroughEveryCommand) {
    // Too long for the server to accept. The tag command is given x, this one and y: it fails at
    // the second, and the next step finds x alone, so the earlier tag was kept and the later one
    // not tried.
    std::string longTag(300, 'x');
    std::string tpl = dir_->file("template.txt");
    writeFile(tpl, "{{ if true }}-1{{ end }}\n");
    // The same text as a JSON string. The raw literal keeps \n as two characters, which is how the
    // file's line end appears in the output.
    std::string tplJSON = R"("{{ if true }}-1{{ end }}\n")";

    // Later rows depend on earlier ones. Deleting the tags x and t2, for instance, leaves lab and
    // t1 because lab was prepared and t1 was created by tagging DEV-A, although it has since been
    // taken off that device. Template IDs count up from 1, and the list puts ID 2 with priority 0
    // before ID 1 with priority 3.
    std::vector<Step> steps = {
        {"wrong password", {"login", url_, "admin", "wrong-password"}, 1, "login: authorization: 401 Unauthorized\n"},
        {"password on standard input", {"login", url_, "admin"}, 0, "", kAdminPassword + "\n"},
        {"user", {"user"}, 0,
         "{\n  \"userID\": \"admin\",\n  \"name\": \"Name of admin\",\n  \"email\": \"admin@example.invalid\",\n"
         "  \"permissions\": {\n    \"editUsers\": true,\n    \"editDevices\": true,\n    \"editTemplates\": true\n  }\n}\n"},
        {"version", {"version"}, 0, "{\n  \"version\": \"1.1.9\",\n  \"buildTime\": \"T\"\n}\n"},

        {"device set", {"device", "set", "DEV-A", "key-a", "--label", "Lab A"}, 0, ""},
        {"device set with flags", {"device", "set", "DEV-B", "key-b", "--port=9999", "--address", "127.0.0.1"}, 0, ""},
        {"device list", {"device", "list"}, 0,
         "[\n  {\n    \"deviceID\": \"DEV-B\",\n    \"createdAt\": \"T\",\n    \"updatedAt\": \"T\",\n    \"apiKey\": \"key-b\",\n"
         "    \"apiPort\": 9999,\n    \"apiAddress\": \"127.0.0.1\"\n  },\n"
         "  {\n    \"deviceID\": \"DEV-A\",\n    \"createdAt\": \"T\",\n    \"updatedAt\": \"T\",\n    \"apiKey\": \"key-a\",\n"
         "    \"apiPort\": 8384,\n    \"label\": \"Lab A\"\n  },\n"
         "  {\n    \"deviceID\": \"DEV-P\",\n    \"createdAt\": \"T\",\n    \"updatedAt\": \"T\",\n    \"apiKey\": \"key-p\",\n"
         "    \"apiPort\": 9,\n    \"apiAddress\": \"127.0.0.1\",\n    \"label\": \"prepared\",\n    \"tags\": [\n      \"lab\"\n    ]\n  }\n]\n"},
        {"device tag", {"device", "tag", "DEV-A", "t1", "t2"}, 0, "[\n  \"t1\",\n  \"t2\"\n]\n"},
        {"device tag stops at the first failure", {"device", "tag", "DEV-B", "x", longTag, "y"}, 1,
         "device tag: 500 Internal Server Error\n"},
        {"device untag without tags lists them", {"device", "untag", "DEV-B"}, 0, "[\n  \"x\"\n]\n"},
        {"device untag", {"device", "untag", "DEV-A", "t1"}, 0, "[\n  \"t2\"\n]\n"},
        {"device tag without tags lists them", {"device", "tag", "DEV-A"}, 0, "[\n  \"t2\"\n]\n"},
        {"device get, never polled", {"device", "get", "DEV-A"}, 0,
         "Device: {\n  \"deviceID\": \"DEV-A\",\n  \"createdAt\": \"T\",\n  \"updatedAt\": \"T\",\n  \"apiKey\": \"key-a\",\n"
         "  \"apiPort\": 8384,\n  \"label\": \"Lab A\",\n  \"tags\": [\n    \"t2\"\n  ]\n}\nTags: [\n  \"t2\"\n]\n"},
        {"device get with status and version", {"device", "get", "DEV-P"}, 0,
         std::string("Device: ") + kPreparedDevice + "\nTags: [\n  \"lab\"\n]\n"
         "Status: {\n  \"createdAt\": \"T\",\n  \"updatedAt\": \"T\",\n  \"alloc\": 123456,\n  \"cpuPercent\": 0,\n"
         "  \"discoveryEnabled\": false,\n  \"discoveryMethods\": 0,\n  \"goRoutines\": 0,\n  \"pathSeparator\": \"/\",\n"
         "  \"sys\": 0,\n  \"tilde\": \"\",\n  \"uptime\": 42\n}\n"
         "Version: {\n  \"createdAt\": \"T\",\n  \"updatedAt\": \"T\",\n  \"arch\": \"amd64\",\n  \"codename\": \"\",\n"
         "  \"longVersion\": \"\",\n  \"os\": \"linux\",\n  \"version\": \"v1.27.0\"\n}\n"},
        {"device get of an unknown device", {"device", "get", "NOPE"}, 1, "device get: 500 Internal Server Error\n"},
        {"device config", {"device", "config", "DEV-P"}, 0,
         "{\n  \"device\": \"DEV-P\",\n  \"stage\": \"polled\",\n  \"configuration\": \"{\\\"options\\\":{\\\"urAccepted\\\":0}}\",\n"
         "  \"hash\": \"*"},
        {"device config --json", {"device", "config", "--json", "DEV-P"}, 0, "{\"options\":{\"urAccepted\":0}}\n"},
        {"device config of a stage not stored", {"device", "config", "DEV-P", "--stage", "generated"}, 1,
         "device config: 500 Internal Server Error\n"},
        {"device summary", {"device", "summary"}, 0, "[\n  {\n    \"tag\": \"\",\n*"},
        {"device delete", {"device", "delete", "DEV-B"}, 0, ""},
        {"device get after delete", {"device", "get", "DEV-B"}, 1, "device get: 500 Internal Server Error\n"},

        {"folder list, ordered by label or ID", {"folder", "list"}, 0,
         "[\n  {\n    \"folder\": \"docs-id\",\n    \"label\": \"Documents\"\n  },\n  {\n    \"folder\": \"a/b\",\n    \"label\": \"\"\n  }\n]\n"},
        {"folder get", {"folder", "get", "docs-id"}, 0, "[\n  {\n    \"device\": \"DEV-P\",\n    \"folder\": \"docs-id\",\n*"},
        {"folder get with a slash", {"folder", "get", "a/b"}, 0, "[\n  {\n    \"device\": \"DEV-P\",\n    \"folder\": \"a/b\",\n*"},
        {"folder label with a slash", {"folder", "label", "a/b", "A and B"}, 0, ""},
        {"folder list after label", {"folder", "list"}, 0,
         "[\n  {\n    \"folder\": \"a/b\",\n    \"label\": \"A and B\"\n  },\n  {\n    \"folder\": \"docs-id\",\n    \"label\": \"Documents\"\n  }\n]\n"},
        {"folder summary filtered", {"folder", "summary", "Documents"}, 0,
         "[\n  {\n    \"folder\": \"docs-id\",\n    \"online\": *"},

        {"tag list", {"tag", "list"}, 0, "[\n  \"lab\",\n  \"t1\",\n  \"t2\",\n  \"x\"\n]\n"},
        {"tag delete", {"tag", "delete", "x", "t2"}, 0, "[\n  \"lab\",\n  \"t1\"\n]\n"},

        {"template set", {"template", "set", tpl, "--label", "first", "--key", "options.urAccepted", "--priority", "3"}, 0, ""},
        {"template set again creates another", {"template", "set", "--op=remove", tpl}, 0, ""},
        {"template list, by priority", {"template", "list"}, 0,
         "[\n  {\n    \"id\": 2,\n    \"createdAt\": \"T\",\n    \"updatedAt\": \"T\",\n    \"label\": \"\",\n    \"priority\": 0,\n"
         "    \"key\": \"\",\n    \"op\": \"remove\",\n    \"template\": " + tplJSON + "\n  },\n"
         "  {\n    \"id\": 1,\n    \"createdAt\": \"T\",\n    \"updatedAt\": \"T\",\n    \"label\": \"first\",\n    \"priority\": 3,\n"
         "    \"key\": \"options.urAccepted\",\n    \"op\": \"set\",\n    \"template\": " + tplJSON + "\n  }\n]\n"},
        {"template get", {"template", "get", "2"}, 0,
         "{\n  \"id\": 2,\n  \"createdAt\": \"T\",\n  \"updatedAt\": \"T\",\n  \"label\": \"\",\n  \"priority\": 0,\n"
         "  \"key\": \"\",\n  \"op\": \"remove\",\n  \"template\": " + tplJSON + "\n}\n"},
        {"template tag", {"template", "tag", "1", "lab"}, 0, "[\n  \"lab\"\n]\n"},
        {"template untag", {"template", "untag", "1", "lab"}, 0, "null\n"},
        {"template delete", {"template", "delete", "2"}, 0, ""},
        {"template get after delete", {"template", "get", "2"}, 1, "template get: 500 Internal Server Error\n"},
        {"unreadable template file", {"template", "set", "/proc/self/mem"}, 1, "read /proc/self/mem: Input/output error\n"},
    };
    // Only the row that gives the password on standard input has text here; the others run with
    // empty input.
    for (const auto& s : steps) expectStep(s, tavro(s.args, {.input = s.input}));

    // The wrong password left no file; the login wrote one readable by its
    // owner only, with exactly the URL and the token.
    struct stat st {};
    ASSERT_EQ(::stat(cfgPath().c_str(), &st), 0);
    // The mask drops the file type bits that stat returns in the same field.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto cfg = parseHJSON(readWholeFile(cfgPath()));
    ASSERT_TRUE(cfg && cfg->isObject());
    // Exactly two entries, so nothing else about the user, such as the name or the password, is
    // kept in the file.
    EXPECT_EQ(cfg->asObject().size(), 2u);
    EXPECT_EQ(cfg->find("url")->asString(), url_);
    EXPECT_FALSE(cfg->find("token")->asString().empty());

    // The device summary's records in their order.
    EXPECT_EQ(tavro({"device", "summary", "lab", "t1"}).status, 0);
    auto sum = tavro({"device", "summary"});
    EXPECT_EQ(sum.status, 0);
    auto keys = keysOf(sum.out);
    // Has to be fatal, since the next statement takes the first seven elements. They belong to the
    // first record; further records repeat the same names.
    ASSERT_GE(keys.size(), 7u) << sum.out;
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 7),
              (std::vector<std::string>{"tag", "online", "offline", "inSync", "syncing", "errored", "cfgSynced"}));
    // The server polls in the background and the devices don't answer, so by now there may or may
    // not be an error on record. Both outputs are accepted: null, or a list that starts with an
    // error's createdAt.
    auto errors = tavro({"device", "errors"});
    EXPECT_EQ(errors.status, 0);
    EXPECT_TRUE(errors.out == "null\n" || errors.out.starts_with("[\n  {\n    \"createdAt\": ")) << errors.out;

    // A user without permissions (through --cfg-file) is refused changes.
    std::string viewerCfg = dir_->file("viewer.cfg");
    // expectStep looks only at the name, the status and the output of a step. The command that is
    // really run is the one given to tavro() beside it.
    expectStep({"viewer login", {"--cfg-file", viewerCfg, "login", url_, "viewer", kViewerPassword}, 0, ""},
               tavro({"--cfg-file", viewerCfg, "login", url_, "viewer", kViewerPassword}));
    // The login itself worked, so the refusal is about the missing permission and not about the
    // token.
    expectStep({"viewer changes a device", {}, 1, "device set: 401 Unauthorized\n"},
               tavro({"--cfg-file", viewerCfg, "device", "set", "DEV-V", "k"}));

    // What the viewer reads holds no API key and no configuration
    // credential; the administrator reads them.
    std::string keyless = std::regex_replace(kPreparedDevice, std::regex(R"("apiKey": "key-p")"), R"("apiKeySet": true)");
    // Builds the expected text from the stored one. $1 keeps the key's name and only the value is
    // replaced, so "apiKey": "st-key-p" becomes "apiKey": "********", while the user entry stays
    // readable.
    std::string masked = std::regex_replace(kPushedConfig, std::regex(R"(("apiKey"|"password"): "[^"]*")"), R"($1: "********")");
    // The first row ends in a star because status and version follow. The masked text contains
    // stars too, but ends in a line end, so it is compared whole.
    std::vector<Step> reads = {
        {"viewer device get", {"--cfg-file", viewerCfg, "device", "get", "DEV-P"}, 0, "Device: " + keyless + "\nTags: [\n  \"lab\"\n]\n*"},
        {"viewer device config", {"--cfg-file", viewerCfg, "device", "config", "--json", "--stage", "pushed", "DEV-P"}, 0, masked + "\n"},
        {"administrator device config", {"device", "config", "--json", "--stage", "pushed", "DEV-P"}, 0, kPushedConfig + "\n"},
    };
    for (const auto& s : reads) expectStep(s, tavro(s.args));
    auto list = tavro({"--cfg-file", viewerCfg, "device", "list"});
    EXPECT_EQ(list.status, 0) << list.err;
    // The API keys in this database start with key-, so this one search covers those of the
    // prepared device and of DEV-A.
    EXPECT_EQ(list.out.find("key-"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("\"apiKey\""), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("\"apiKeySet\": true"), std::string::npos) << list.out;
    // The administrator gets the key itself and not the marker that one is set.
    EXPECT_EQ(tavro({"device", "list"}).out.find("\"apiKeySet\""), std::string::npos);
}

// getClient's messages and exit status 2, a refused token, and which file
// is read: --cfg-file wins over TAVRO_CFG_FILE, which wins over HOME.
TEST_F(TavroE2E, ConfigurationFileProblemsAndSelection) {
    // Creates a working file at the HOME location. Cases below copy it, name it directly, or show
    // that it is not used when something else takes precedence.
    ASSERT_EQ(loginAdmin().status, 0);
    std::string good = cfgPath();
    std::string see = "See: `tavro help login`\n";
    // Writes a file and returns its path, so a row of the table can hold the content it is about.
    // The files are written while the table is built, before the first case runs.
    auto file = [&](const std::string& name, const std::string& text) {
        writeFile(dir_->file(name), text);
        return dir_->file(name);
    };
    // Never created, so a run that reports no configuration file must have looked at this path.
    std::string missing = dir_->file("missing.cfg");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string out;  // "*" at the end: a prefix
    };
    // A problem with the file gives status 2, before a request is made; a token that the server
    // refuses gives status 1. For precedence, a missing file is named by the stronger source while
    // a good one is available from the weaker, or the reverse, so the result tells which was read.
    std::vector<Case> cases = {
        {"no file", {"--cfg-file", missing, "user"}, {}, 2, "No config file.\n" + see},
        {"not HJSON", {"--cfg-file", file("bad.cfg", "{ url: \"x\n"), "tag", "list"}, {}, 2, "Error in configuration file: *"},
        {"without token", {"--cfg-file", file("notoken.cfg", "url: " + url_ + "\n"), "user"}, {}, 2,
         "Error in configuration file: missing 'url' or 'token'.\n" + see},
        {"token a number", {"--cfg-file", file("number.cfg", "{\"url\": \"" + url_ + "\", \"token\": 5}"), "user"}, {}, 2,
         "Error in configuration file: missing 'url' or 'token'.\n" + see},
        {"wrong token", {"--cfg-file", file("wrong.cfg", "{\n  url: " + url_ + "\n  token: nonsense\n}\n"), "user"}, {}, 1,
         "user: 401 Unauthorized\n"},
        {"plain JSON", {"--cfg-file", file("plain.cfg", readWholeFile(good)), "tag", "list"}, {}, 0, "[*"},
        {"the variable", {"user"}, {"TAVRO_CFG_FILE=" + good, "HOME=/nonexistent"}, 0, "{\n  \"userID\": \"admin\",*"},
        {"the flag over the variable", {"--cfg-file", missing, "user"}, {"TAVRO_CFG_FILE=" + good}, 2, "No config file.\n" + see},
        {"the variable over HOME", {"user"}, {"TAVRO_CFG_FILE=" + missing}, 2, "No config file.\n" + see},
        {"the flag after the command", {"user", "--cfg-file=" + good}, {"TAVRO_CFG_FILE=" + missing}, 0, "{*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // HOME stays at the user's directory with its good file unless the case replaces it, as
        // the one with /nonexistent does.
        auto r = tavro(c.args, {.env = c.env});
        EXPECT_EQ(r.status, c.status);
        if (c.out.ends_with("*")) {
            EXPECT_TRUE(r.out.starts_with(c.out.substr(0, c.out.size() - 1))) << r.out;
        } else {
            EXPECT_EQ(r.out, c.out);
        }
        EXPECT_EQ(r.err, "");
    }
}

// login replaces the file whole and atomically: never with wider
// permissions, through a symbolic link, and in the working directory when
// HOME is unset.
TEST_F(TavroE2E, LoginWritesTheConfigurationFileSafely) {
    std::string cfg = dir_->file("existing.cfg");
    // Starts with an old address, an old token and an additional entry, and is readable by
    // everyone, to see what of this outlives a login.
    writeFile(cfg, "{url: \"https://old.invalid\", token: old, other: kept?}\n");
    ::chmod(cfg.c_str(), 0644);
    ASSERT_EQ(loginAdmin(cfg).status, 0);
    struct stat st {};
    ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
    // The mode was 0644 before, so the new file doesn't take over the permissions of the one it
    // replaces.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto v = parseHJSON(readWholeFile(cfg));
    ASSERT_TRUE(v && v->isObject());
    // The additional entry is gone: the file is written new and not merged with the old one.
    EXPECT_EQ(v->asObject().size(), 2u);
    EXPECT_EQ(v->find("url")->asString(), url_);

    // A directory for the target alone, so that the listing below would show anything left beside
    // it.
    fs::create_directories(dir_->file("dotfiles"));
    std::string target = dir_->file("dotfiles/tavro.cfg");
    writeFile(target, "");
    ::chmod(target.c_str(), 0400 | 0200);
    std::string link = dir_->file("linked.cfg");
    fs::create_symlink(target, link);
    ASSERT_EQ(loginAdmin(link).status, 0);
    // Replacing the link by a regular file would also leave a readable configuration, but would
    // cut it off from its target. So both are checked: the link remains, and the token is in the
    // file it points to.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_NE(readWholeFile(target).find("token"), std::string::npos);
    // A temporary file left over from the replacement would turn up here as a second name.
    for (const auto& e : fs::directory_iterator(dir_->file("dotfiles"))) EXPECT_EQ(e.path().filename(), "tavro.cfg");

    std::string cwd = dir_->file("nohome");
    fs::create_directories(cwd);
    // The login writes to the working directory, and the user command below finds the file there,
    // so writing and reading agree on the place.
    EXPECT_EQ(tavro({"login", url_, "admin", kAdminPassword}, {.dir = cwd, .noHome = true}).status, 0);
    EXPECT_TRUE(fs::exists(cwd + "/.tavro.cfg"));
    EXPECT_EQ(tavro({"user"}, {.dir = cwd, .noHome = true}).status, 0);

    // The login succeeds on the server, and only saving fails, because the directory doesn't
    // exist. The command still has to end with status 1, as the token is lost.
    auto r = tavro({"login", url_, "admin", kAdminPassword}, {.env = {"TAVRO_CFG_FILE=/nonexistent/dir/x.cfg"}});
    EXPECT_EQ(r.status, 1);
    // Only the start is compared, since the rest is the reason the system gives.
    EXPECT_TRUE(r.out.starts_with("login: saving config: ")) << r.out;
}

// Without the password argument, login asks on the terminal without echo.
TEST_F(TavroE2E, PasswordPromptDoesNotEcho) {
    std::string cfg = dir_->file("prompt.cfg");
    int master = -1;
    // tavro() can't be used here, because it makes standard input a file. forkpty gives the child
    // a terminal of its own for input and output and leaves the other end to the test.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child sets these itself after the fork, so the test process keeps its environment.
        // Unlike in tavro(), the remaining variables are inherited.
        setenv("TAVRO_CA_FILE", dir_->file("server-cert.pem").c_str(), 1);
        setenv("TAVRO_CFG_FILE", cfg.c_str(), 1);
        // The argument list of execl has to end in a null pointer of type char*; a plain nullptr
        // isn't guaranteed to be passed as one through variable arguments.
        execl(TAVRO_BINARY, "tavro", "login", url_.c_str(), "admin", static_cast<char*>(nullptr));
        // Reached only if the program could not be started. _exit leaves without running the exit
        // handlers that the child inherited from the test process.
        _exit(127);
    }
    std::string screen;
    bool answered = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{master, POLLIN, 0};
        // Waits at most 100 milliseconds at a time, so the deadline is checked even when the
        // program prints nothing.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child is gone
        screen.append(buf, static_cast<size_t>(n));
        // Searches all that was read so far, since the prompt may arrive in pieces. The answer
        // waits for the prompt because the terminal would echo characters that come in before echo
        // is switched off, and is sent once although the prompt stays in the text.
        if (!answered && screen.find("Password: ") != std::string::npos) {
            std::string line = kAdminPassword + "\n";
            ASSERT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
            answered = true;
        }
    }
    ::close(master);
    EXPECT_EQ(waitExit(pid), 0) << screen;
    EXPECT_TRUE(answered) << screen;
    // The terminal's output includes anything it echoes, so the password would appear here if echo
    // had been left on.
    EXPECT_EQ(screen.find(kAdminPassword), std::string::npos) << screen;
    EXPECT_NE(readWholeFile(cfg).find("token"), std::string::npos);
}

// The verbose trace on standard error (by flag or variable), without the token.
TEST_F(TavroE2E, VerboseTrace) {
    ASSERT_EQ(loginAdmin().status, 0);
    // Taken from the file that the login wrote, so the trace can be searched for the token in use.
    std::string token = parseHJSON(readWholeFile(cfgPath()))->find("token")->asString();
    // Runs the same command twice, switched on once by the flag and once by the variable.
    for (const auto& [args, env] : std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
             {{"--api-verbose", "tag", "list"}, {}}, {{"tag", "list"}, {"TAVRO_API_VERBOSE=true"}}}) {
        auto r = tavro(args, {.env = env});
        EXPECT_EQ(r.status, 0);
        // Expects three entries: the request, the status and the body. The body may span lines,
        // and a dot doesn't match a line end in this syntax, hence [\s\S]*.
        static const std::regex trace(
            R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d > GET https://127\.0\.0\.1:\d+/api/v1/tags\n)"
            R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d < 200 OK\n)"
            R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d < \[[\s\S]*\]\n)");
        // Matches the whole of standard error, so an additional line, such as one with request
        // headers, would fail the test.
        EXPECT_TRUE(std::regex_match(r.err, trace)) << r.err;
        EXPECT_EQ(r.err.find(token), std::string::npos);
        // The trace doesn't replace the command's normal result, which still goes to standard
        // output.
        EXPECT_TRUE(r.out.starts_with("[")) << r.out;
    }
    // The variable counts by its value and not by being present.
    auto quiet = tavro({"tag", "list"}, {.env = {"TAVRO_API_VERBOSE=false"}});
    EXPECT_EQ(quiet.err, "");
}

// Command lines the parser rejects: nothing on standard output, the message
// on standard error, status 1.
TEST_F(TavroE2E, ParserErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The number of twenty nines exceeds the largest signed 64-bit integer, 9223372036854775807,
    // and has a message different from text that is no number. The template argument is checked as
    // a path while parsing, so a missing file or a directory is reported before any request.
    std::vector<Case> cases = {
        {{}, "tavro: error: expected a command, try --help\n"},
        {{"devices"}, "tavro: error: expected command but got \"devices\", try --help\n"},
        {{"device"}, "tavro: error: expected a subcommand of 'device', try --help\n"},
        {{"device", "get"}, "tavro: error: required argument 'device-id' not provided, try --help\n"},
        {{"device", "get", "A", "B"}, "tavro: error: unexpected B, try --help\n"},
        {{"device", "list", "--port=1"}, "tavro: error: unknown long flag '--port', try --help\n"},
        {{"device", "set", "--port", "eighty"}, "tavro: error: flag '--port': \"eighty\" is not an integer, try --help\n"},
        {{"device", "set", "--port"}, "tavro: error: expected argument for flag '--port', try --help\n"},
        {{"template", "get", "1x"}, "tavro: error: argument 'template-id': \"1x\" is not an integer, try --help\n"},
        {{"template", "delete", "99999999999999999999"},
         "tavro: error: argument 'template-id': \"99999999999999999999\" is out of range for a 64-bit integer, try --help\n"},
        {{"template", "set", "/nonexistent.tpl"}, "tavro: error: argument 'template': path '/nonexistent.tpl' does not exist, try --help\n"},
        {{"template", "set", "/"}, "tavro: error: argument 'template': '/' is a directory, try --help\n"},
        {{"-v", "user"}, "tavro: error: unknown short flag '-v', try --help\n"},
        {{"help", "nothing"}, "tavro: error: expected command but got \"nothing\", try --help\n"},
    };
    for (const auto& c : cases) {
        auto r = tavro(c.args);
        // The cases have no names, so the argument list itself identifies the one that failed.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // "--" ends the flags: a device ID may start with dashes.
    ASSERT_EQ(loginAdmin().status, 0);
    // The answer comes from the server, which knows no such device. That it was asked at all shows
    // that --odd was taken as the ID and not rejected as an unknown flag.
    auto r = tavro({"device", "get", "--", "--odd"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "device get: 500 Internal Server Error\n");
}

// Help for the program and for a command, the long help with the exit
// statuses, and a man page that man renders without warnings.
TEST_F(TavroE2E, HelpAndManPage) {
    auto top = tavro({"--help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_TRUE(top.out.starts_with("usage: tavro [<flags>] <command> [<args> ...]\n")) << top.out;
    // Every command of the listing in its order, with its help text.
    const std::vector<std::string> listing = {
        "help [<command>...]", "login [<server-url>] [<userID>] [<password>]", "user", "version", "device list",
        "device get <device-id>", "device set [<flags>] [<device-id>] [<api-key>]", "device delete <device-id>",
        "device config [<flags>] <device-id>", "device summary [<tag>...]", "device errors", "device tag <device-id> [<tag>...]",
        "device untag <device-id> [<tag>...]", "folder list", "folder get <folder-id>", "folder label [<folder-id>] [<label>]",
        "folder summary [<filter>]", "tag list", "tag delete [<tag>...]", "template list", "template get <template-id>",
        "template set [<flags>] [<template>]", "template delete <template-id>", "template tag <template-id> [<tag>]",
        "template untag <template-id> [<tag>]"};
    // Each search starts where the last entry was found, which makes the order count. When an
    // entry is missing the position stays, so one gap gives one failure and the rest is still
    // checked.
    size_t at = 0;
    for (const auto& l : listing) {
        // The line ends and the indent around the text make it match a whole line, so "user" can't
        // be found inside a longer entry.
        size_t p = top.out.find("\n  " + l + "\n", at);
        EXPECT_NE(p, std::string::npos) << l;
        if (p != std::string::npos) at = p;
    }
    EXPECT_NE(top.out.find("  template untag <template-id> [<tag>]\n    Delete template tag\n"), std::string::npos);

    auto cmd = tavro({"device", "set", "--help"});
    EXPECT_EQ(cmd.status, 0);
    // Both ways of asking have to give the same text, which the checks below then examine once.
    EXPECT_EQ(tavro({"help", "device", "set"}).out, cmd.out);
    // A request for help wins over an unknown flag on the same line.
    EXPECT_EQ(tavro({"device", "set", "--bogus", "--help"}).out, cmd.out);
    for (const char* want : {"usage: tavro device set [<flags>] [<device-id>] [<api-key>]\n\nSet or create device\n",
                             "--cfg-file=\"" , "Configuration file ($TAVRO_CFG_FILE)", "--port=8384", "Device port number",
                             "--address=ADDRESS", "Device label", "[<api-key>]", "Device API key"})
        EXPECT_NE(cmd.out.find(want), std::string::npos) << want << "\n" << cmd.out;

    auto longHelp = tavro({"--help-long"});
    EXPECT_EQ(longHelp.status, 0);
    for (const char* want : {"  device config [<flags>] <device-id>\n    Get device config\n", "--stage=\"polled\"",
                             "--json", "Exit status:\n  0  ", "\n  2  The configuration file", "TAVRO_CA_FILE"})
        EXPECT_NE(longHelp.out.find(want), std::string::npos) << want;

    auto man = tavro({"--help-man"});
    EXPECT_EQ(man.status, 0);
    std::string page = dir_->file("tavro.1");
    writeFile(page, man.out);
    std::string rendered = dir_->file("tavro.txt"), warnings = dir_->file("groff.err");
    // -l renders a file instead of looking up an installed page, and cat as the pager keeps the
    // program from waiting for a key. The width of 100 keeps the long command lines searched for
    // below from being wrapped, and the locale fixes the character set.
    pid_t pid = spawnProcess("man", {"-P", "cat", "-l", page}, {.addEnv = {"MANWIDTH=100", "LC_ALL=C.UTF-8"}, .out = rendered,
                                                                  .err = dir_->file("man.err")});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitExit(pid), 0) << readWholeFile(dir_->file("man.err"));
    std::string text = readWholeFile(rendered);
    for (const char* want : {"NAME", "tavro - command-line client of the Tavro server", "SYNOPSIS", "OPTIONS", "--cfg-file",
                             "COMMANDS", "device set [<flags>] [<device-id>] [<api-key>]", "EXIT STATUS", "ENVIRONMENT",
                             "TAVRO_CFG_FILE"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    // -ww turns on all of groff's warnings, and -z formats the page without writing it out, so a
    // second look at the same file is about its markup only.
    pid = spawnProcess("groff", {"-man", "-Tutf8", "-ww", "-z", page}, {.out = warnings});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitExit(pid), 0);
    EXPECT_EQ(readWholeFile(warnings), "");
}

// The bash completion script the program prints, used by bash itself.
TEST_F(TavroE2E, BashCompletion) {
    std::string script = dir_->file("tavro-completion.bash");
    auto r = tavro({"--completion-script-bash"});
    ASSERT_EQ(r.status, 0);
    writeFile(script, r.out);
    // The directory of the tested program, put at the front of PATH below so that it comes before
    // any installed tavro.
    std::string binDir = fs::path(TAVRO_BINARY).parent_path();
    struct Case {
        std::vector<std::string> words;  // after "tavro"; the last is being typed
        std::string want;
    };
    // An empty last word asks for everything that can follow. The case with --cfg-file checks that
    // its value x isn't taken for a command, so that the subcommands of template are still
    // offered.
    std::vector<Case> cases = {
        {{""}, "help login user version device folder tag template"},
        {{"dev"}, "device"},
        {{"device", ""}, "list get set delete config summary errors tag untag"},
        {{"device", "set", "--p"}, "--port"},
        {{"--cfg-file", "x", "template", "s"}, "set"},
        {{"--api-verbose", "device", "config", "--"}, "--help --cfg-file --api-verbose --no-api-verbose --ca-file --stage --json --no-json"},
    };
    for (const auto& c : cases) {
        std::string words = "tavro";
        // The quotes keep an empty word as an array element of its own; without them bash would
        // drop it and the case would ask about the word before.
        for (const auto& w : c.words) words += " '" + w + "'";
        // Plays the part of the shell: bash hands a completion function the words and the index of
        // the one being typed. With tavro at index 0, that index equals the number of words in the
        // case, so device and an empty word give 2.
        std::string cmd = "source " + script + "; COMP_WORDS=(" + words + "); COMP_CWORD=" + std::to_string(c.words.size()) +
                          "; _tavro_bash_autocomplete; echo \"${COMPREPLY[*]}\"";
        std::string out = dir_->file("completion.out");
        pid_t pid = spawnProcess("bash", {"-c", cmd}, {.dropEnv = {"PATH="}, .addEnv = {"PATH=" + binDir + ":/usr/bin:/bin"}, .out = out});
        ASSERT_GT(pid, 0);
        EXPECT_EQ(waitExit(pid), 0);
        // COMPREPLY is printed joined by spaces, so the order of the suggestions is compared too.
        EXPECT_EQ(readWholeFile(out), c.want + "\n") << words;
    }
}

// A server with its own generated certificate: refused until that
// certificate is trusted, and then only under the name it was made for.
TEST_F(TavroE2E, GeneratedServerCertificate) {
    // A server and a directory of its own, since the shared server was given a certificate. Being
    // declared first, the directory is removed only after the server object is gone.
    TempDir dir("tavro-cli-gen-");
    // No certificate is placed in its home, so the server has to make one, and no database either,
    // so the flag provides the password for the first login.
    TavrosrvProcess gen(dir.path(), {"--initial-admin-password=" + kAdminPassword});
    uint16_t port = gen.waitForPort();
    ASSERT_NE(port, 0) << gen.log();
    std::string at = "127.0.0.1:" + std::to_string(port);
    std::string certFile = dir.file("home/https-cert.pem");
    std::string cfg = dir.file("gen.cfg");

    // Empties the variable that tavro() sets by default, so that no additional certificate is in
    // play.
    auto untrusted = tavro({"--cfg-file", cfg, "login", "https://" + at, "admin", kAdminPassword}, {.env = {"TAVRO_CA_FILE="}});
    EXPECT_EQ(untrusted.status, 1);
    EXPECT_EQ(untrusted.out, "login: authorization: Post \"https://" + at +
                                 "/api/v1/login\": tls: failed to verify certificate of " + at + ": self-signed certificate\n");
    // The certificate is now accepted as an authority, but the connection is still refused: the
    // address isn't among the names it was issued for.
    auto byAddress = tavro({"--cfg-file", cfg, "--ca-file", certFile, "login", "https://" + at, "admin", kAdminPassword});
    EXPECT_EQ(byAddress.status, 1);
    EXPECT_TRUE(byAddress.out.ends_with(": IP address mismatch\n")) << byAddress.out;
    // Both logins failed before there was a token, so neither may have left a file.
    EXPECT_FALSE(fs::exists(cfg));

    // Under the host's name, when that name is this machine's 127.0.0.1.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // Only IPv4 is asked for, which is what the cast to sockaddr_in in the loop below depends on.
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    bool loopback = ::getaddrinfo(host, nullptr, &hints, &res) == 0;
    for (addrinfo* a = res; loopback && a; a = a->ai_next)
        loopback = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    if (res) ::freeaddrinfo(res);
    // Where the host's name leads to another address, or to none, the server can't be reached
    // under it on 127.0.0.1. The test then ends with the refusals checked so far.
    if (!loopback) return;
    std::string named = std::string("https://") + host + ":" + std::to_string(port);
    auto trusted = tavro({"--cfg-file", cfg, "--ca-file", certFile, "login", named, "admin", kAdminPassword});
    EXPECT_EQ(trusted.status, 0) << trusted.out;
    // The flag is needed again because the configuration file holds only the URL and the token,
    // not the certificate.
    EXPECT_EQ(tavro({"--cfg-file", cfg, "--ca-file", certFile, "version"}).status, 0);
}

}  // namespace
}  // namespace tavro::testing
