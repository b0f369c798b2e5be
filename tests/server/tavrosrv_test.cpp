// Runs the real tavrosrv binary with temporary homes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "eventually.hpp"
#include "keys/pem.hpp"
#include "store/backup.hpp"
#include "spawn.hpp"
#include "store/ramdb.hpp"
#include "tempdir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavro::testing::eventually;

namespace {

// A file that cannot be opened reads as empty, so tests that must tell the two apart check for
// existence as well.
std::string readFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

unsigned mode(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// One run of tavrosrv with its output in files.
class Process {
public:
    // The counter is shared by all objects, so several runs in one directory keep their output in
    // separate files.
    Process(const std::string& dir, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        static int n = 0;
        out_ = dir + "/stdout." + std::to_string(++n);
        err_ = dir + "/stderr." + std::to_string(n);
        std::vector<std::string> extra;
        for (auto& [k, v] : env) extra.push_back(k + "=" + v);
        // TAVRO_ variables of the calling environment are to be dropped and those in env added, so
        // that a run's options come from the test alone.
        pid_ = tavro::testing::spawnProcess(TAVROSRV_BINARY, std::move(args), {.dropEnv = {"TAVRO_"}, .addEnv = extra, .out = out_, .err = err_});
    }
    // A failed ASSERT leaves the test early; this keeps its server from running on.
    ~Process() { kill(); }

    // The exit status, or -1 when it has not ended within the bound.
    int wait(std::chrono::seconds bound = 60s) {
        // Polls instead of blocking, so that a server that hangs fails the test after the bound
        // rather than stopping the whole run.
        auto end = std::chrono::steady_clock::now() + bound;
        while (pid_ > 0) {
            int st;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                // The child has been collected and its number may be reused, so kill() must not
                // signal it any more. A later wait() skips the loop and returns the stored status.
                pid_ = -1;
                // Death by a signal is reported as in a shell, for example 137 for SIGKILL (128 +
                // 9), and so differs from the exit codes 0 and 1 the tests expect.
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            // The process is still running at this point and pid_ is kept, so the destructor can
            // end it.
            if (std::chrono::steady_clock::now() > end) return -1;
            std::this_thread::sleep_for(20ms);
        }
        return status_;
    }
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait ends soon, and it leaves no zombie
            // behind. status_ is not set: wait() after kill() gives -1 unless the process had been
            // waited for before.
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    bool running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    pid_t pid() const { return pid_; }
    std::string out() const { return readFile(out_); }
    std::string err() const { return readFile(err_); }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string out_, err_;
};

// Log lines without their date and time prefix (which is checked here).
std::vector<std::string> logLines(const std::string& out) {
    static const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        // Such lines carry no date. They keep their tab, so tests look for them with it, as in
        // "\tOld location: ".
        if (l.size() && l[0] == '\t') {  // continuation of a multi-line message
            lines.push_back(l);
            continue;
        }
        // A non-fatal check, since ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(std::regex_search(l, prefix)) << l;
        // The prefix is 20 characters long: 10 for the date, 8 for the time and a space after
        // each. A shorter line is kept whole, so that substr cannot throw.
        lines.push_back(l.size() >= 20 ? l.substr(20) : l);
    }
    return lines;
}

// Compares whole lines, so text before or after the wanted message makes it fail.
bool contains(const std::vector<std::string>& lines, const std::string& want) {
    for (auto& l : lines) {
        if (l == want) return true;
    }
    return false;
}

class Tavrosrv : public ::testing::Test {
protected:
    // Process objects are locals of the test body, so their servers are killed before this
    // directory object is destroyed.
    tavro::testing::TempDir tmp_{"tavrosrv-test-"};
    std::string dir = tmp_.path();
};

TEST_F(Tavrosrv, FirstStartCreatesHomeKeysAndDatabase) {
    std::string home = dir + "/a/b/home";
    // Mixes flags with a variable in one start. Port 0 lets the system choose a free port, so the
    // test does not depend on a fixed one.
    Process p(dir, {"--initial-admin-password", "first-secret", "--use-ram-db", "--listen-address=127.0.0.1:0"},
              {{"TAVRO_HOME", home}});
    // This is the one wait before the checks of the log, the keys and the certificate, so the
    // server must have written all of these by the time https-key.pem appears.
    ASSERT_TRUE(eventually([&] { return fs::exists(home + "/https-key.pem"); }, 30s)) << p.out() << p.err();
    auto lines = logLines(p.out());
    ASSERT_GE(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(Tavro version 1\.1\.9 \(\d{4}-\d\d-\d\d\) starting)")))
        << lines[0];
    EXPECT_TRUE(contains(lines, "The --use-ram-db option has been deprecated."));
    EXPECT_TRUE(contains(lines, "The built in key-value store is now the default method."));
    EXPECT_TRUE(contains(lines, "Creating a new HTTPS certificate"));
    EXPECT_EQ(mode(home), 0700u);
    // The parents that had to be created are closed to others too, not just the home itself.
    EXPECT_EQ(mode(dir + "/a"), 0700u);
    EXPECT_EQ(mode(home + "/system-id.pem"), 0600u);
    EXPECT_EQ(mode(home + "/https-key.pem"), 0600u);
    EXPECT_TRUE(fs::exists(home + "/https-cert.pem"));
    auto key = tavro::pem::decode(readFile(home + "/system-id.pem"));
    ASSERT_TRUE(key);
    // The server insists on this length: a key of 95 bytes ends the start in FatalStartupFailures.
    EXPECT_EQ(key->bytes.size(), 96u);

    // The database file is written by the database service's periodic write.
    ASSERT_TRUE(eventually([&] { return fs::exists(home + "/tavro.db"); }, 45s)) << p.out();
    EXPECT_TRUE(p.running());
    // Stopped before the file is opened below, so that the server cannot replace it meanwhile.
    // SIGKILL allows no save on exit, so what is read comes from the periodic write.
    p.kill();
    EXPECT_EQ(p.err(), "");

    // It holds the initial administrator.
    auto db = tavro::newRAMDB(home + "/tavro.db", "");
    ASSERT_TRUE(db) << db.error().message();
    // The password was given to the first run as a flag; logging in through the file shows that it
    // was saved.
    EXPECT_TRUE((*db)->Authenticate("admin", "first-secret"));

    // A second start keeps key and certificate.
    std::string sysKey = readFile(home + "/system-id.pem");
    std::string cert = readFile(home + "/https-cert.pem");
    Process again(dir, {"--home", home});
    ASSERT_TRUE(eventually([&] { return again.out().find("starting") != std::string::npos; }, 30s));
    // "starting" is in the first line logged, so the pause gives the server time to get to its key
    // and certificate. Without it the comparisons below could pass before the server had touched
    // either file.
    std::this_thread::sleep_for(500ms);
    again.kill();
    EXPECT_EQ(readFile(home + "/system-id.pem"), sysKey);
    EXPECT_EQ(readFile(home + "/https-cert.pem"), cert);
    EXPECT_EQ(again.out().find("Creating a new HTTPS certificate"), std::string::npos);
}

// When the CPU is short the device pollers go first: the monitor thread
// keeps the priority the server was started with, the API's threads run 5
// lower (nice, at most 19). Were the priority lowered before the monitor
// thread starts, it would inherit it and be back among the API's threads.
TEST_F(Tavrosrv, APIThreadsRunBelowTheMonitorThread) {
    Process p(dir, {"--home", dir + "/home", "--initial-admin-password", "pw", "--listen-address=127.0.0.1:0",
                    "--disable-v4-disco", "--disable-v6-disco"});
    // The threads are listed just once, so by the time this line is logged the monitor thread must
    // exist and the main thread must have lowered its priority.
    ASSERT_TRUE(eventually([&] { return p.out().find("API listening on") != std::string::npos; }, 30s)) << p.out();
    // Each thread's name and nice (the 19th field of its stat, the name in
    // parentheses being the 2nd).
    std::map<pid_t, std::pair<std::string, int>> threads;
    // Linux keeps one directory per thread here, named by the thread's id; the main thread's id
    // equals the process id.
    std::string tasks = "/proc/" + std::to_string(p.pid()) + "/task";
    for (auto& e : fs::directory_iterator(tasks)) {
        std::string name = readFile(e.path().string() + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        std::string stat = readFile(e.path().string() + "/stat");
        // A thread name may itself contain spaces or parentheses, so the split starts after the
        // last closing one; 2 skips it and the space that follows.
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
        ASSERT_GT(fields.size(), 16u) << stat;
        // The fields left begin with the 3rd, so index 0 is field 3 and index 16 is field 19.
        threads[std::stoi(e.path().filename().string())] = {name, std::stoi(fields[16])};
    }
    // getpriority can return -1 as a valid nice value, so only errno tells an error apart, and it
    // has to be cleared first.
    errno = 0;
    int base = getpriority(PRIO_PROCESS, 0);  // the server's threads start with this process's
    ASSERT_EQ(errno, 0);
    int monitors = 0;
    for (auto& [tid, t] : threads) {
        if (t.first == "tavro-monitor") {
            ++monitors;
            EXPECT_EQ(t.second, base);
        }
    }
    // Without this count the test would pass even if no thread had the expected name.
    EXPECT_EQ(monitors, 1);
    // Checked first because operator[] would add a missing entry with a nice of 0.
    ASSERT_TRUE(threads.count(p.pid()));
    // Started at nice 0 the main thread runs at 5; started at 17 it runs at 19, not 22.
    EXPECT_EQ(threads[p.pid()].second, std::min(base + 5, 19));  // the API's main thread
}

TEST_F(Tavrosrv, BackupThenRestoreIntoAnotherHome) {
    // The space in the file name shows that the path gets through the command line and the log
    // message in one piece.
    std::string a = dir + "/a", b = dir + "/b", backup = dir + "/backup file.bin";
    fs::create_directories(a);
    {
        // The block closes this database before a server opens the same file.
        auto db = tavro::newRAMDB(a + "/tavro.db", "admin-pass");
        ASSERT_TRUE(db) << db.error().message();
        tavro::Device d;
        d.DeviceID = "AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA";
        d.Label = "first";
        ASSERT_TRUE((*db)->SetDevice(d));
        // The backup is made by another process, which can see just what is on disk.
        ASSERT_TRUE((*db)->WriteNow());
    }
    std::string before = readFile(a + "/tavro.db");

    Process bk(dir, {"--home", a, "--backup-to", backup});
    // With --backup-to the server does its work and exits by itself instead of serving.
    ASSERT_EQ(bk.wait(), 0) << bk.out() << bk.err();
    EXPECT_TRUE(contains(logLines(bk.out()), "Created backup in \"" + backup + "\""));
    EXPECT_TRUE(fs::exists(backup));
    EXPECT_EQ(readFile(a + "/tavro.db"), before);  // not rewritten in this mode

    // Home b does not exist yet, so the restore has to create the directory as well as the
    // database.
    Process rs(dir, {"--home", b, "--restore-from", backup});
    ASSERT_EQ(rs.wait(), 0) << rs.out() << rs.err();
    auto lines = logLines(rs.out());
    EXPECT_TRUE(contains(lines, "Restored backup from \"" + backup + "\""));
    EXPECT_FALSE(contains(lines, "Current database moved out of the way for restore."));  // none existed
    auto db = tavro::newRAMDB(b + "/tavro.db", "");
    ASSERT_TRUE(db) << db.error().message();
    auto dev = (*db)->GetDevice("AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA");
    ASSERT_TRUE(dev) << dev.error().message();
    EXPECT_EQ(dev->Label, "first");
    // No password was given for b; it came over with the backup, like the device.
    EXPECT_TRUE((*db)->Authenticate("admin", "admin-pass"));

    // Restoring over an existing database moves it aside first.
    std::string existing = readFile(b + "/tavro.db");
    Process again(dir, {"--home", b, "--restore-from", backup});
    ASSERT_EQ(again.wait(), 0) << again.out() << again.err();
    lines = logLines(again.out());
    ASSERT_TRUE(contains(lines, "Current database moved out of the way for restore."));
    EXPECT_TRUE(contains(lines, "\tOld location: " + b + "/tavro.db"));
    // The new name contains the time of the run, so the file is looked up by its prefix.
    std::string moved;
    for (auto& e : fs::directory_iterator(b)) {
        std::string name = e.path().filename();
        if (name.rfind("tavro.db.backup.", 0) == 0) moved = e.path();
    }
    ASSERT_FALSE(moved.empty());
    EXPECT_TRUE(std::regex_match(fs::path(moved).filename().string(),
                                 std::regex(R"(tavro\.db\.backup\.\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_TRUE(contains(lines, "\tNew location: " + moved));
    // The old database has to survive byte for byte, so that the user can go back to it.
    EXPECT_EQ(readFile(moved), existing);
    EXPECT_TRUE(fs::exists(b + "/tavro.db"));

    // Both options: the database is moved aside, then the fresh one is
    // backed up; nothing is restored.
    std::string c = dir + "/c";
    fs::create_directories(c);
    // A copy of a database that holds a device, which the last checks of this test depend on.
    fs::copy_file(a + "/tavro.db", c + "/tavro.db");
    std::string second = dir + "/second.bin";
    Process both(dir, {"--home", c, "--backup-to", second, "--restore-from", backup});
    ASSERT_EQ(both.wait(), 0) << both.out() << both.err();
    lines = logLines(both.out());
    EXPECT_TRUE(contains(lines, "Current database moved out of the way for restore."));
    EXPECT_TRUE(contains(lines, "Created backup in \"" + second + "\""));
    EXPECT_EQ(both.out().find("Restored backup"), std::string::npos);
    auto fresh = tavro::readBackup(second);
    ASSERT_TRUE(fresh) << fresh.error().message();
    // Both the old database and the backup file hold the device, so an empty list shows that
    // neither of them was the source of the second backup.
    EXPECT_TRUE(fresh->Devices.empty());
    EXPECT_EQ(fresh->Version, "1.1.9");
}

TEST_F(Tavrosrv, HelpAndOptionErrors) {
    // Asking for help is a success and prints to standard output, whereas option errors exit with
    // 1 and print to standard error.
    Process help(dir, {"--help"});
    ASSERT_EQ(help.wait(), 0);
    EXPECT_NE(help.out().find("Tavro 1.1.9\n\n\tAll options can be set"), std::string::npos) << help.out();
    EXPECT_NE(help.out().find("($TAVRO_CHECK_INTERVAL)"), std::string::npos);

    // err is the complete standard error, compared exactly. The number and duration messages use
    // the wording of Go's strconv and time packages, and a bad value from the environment is
    // reported under its variable's name, not the flag's.
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string err;
    } cases[] = {
        {{"--bogus"}, {}, "tavrosrv: error: unknown long flag '--bogus', try --help\n"},
        {{"positional"}, {}, "tavrosrv: error: unexpected positional, try --help\n"},
        {{"--concurrency=many"}, {},
         "tavrosrv: error: invalid value \"many\" for flag --concurrency: strconv.ParseInt: parsing \"many\": "
         "invalid syntax, try --help\n"},
        {{}, {{"TAVRO_CHECK_INTERVAL", "soon"}},
         "tavrosrv: error: invalid value \"soon\" for environment variable TAVRO_CHECK_INTERVAL: time: invalid "
         "duration \"soon\", try --help\n"},
    };
    for (auto& c : cases) {
        Process p(dir, c.args, c.env);
        EXPECT_EQ(p.wait(), 1);
        EXPECT_EQ(p.err(), c.err);
        // Options are checked before the first log line is written, so not even the starting
        // message appears.
        EXPECT_EQ(p.out(), "");
    }
}

TEST_F(Tavrosrv, FatalStartupFailures) {
    std::ofstream(dir + "/file") << "x";
    fs::create_directories(dir + "/short");
    // The PEM block itself is valid; its content is one byte short of the 96 a system ID has, so
    // the length check is what fails.
    std::ofstream(dir + "/short/system-id.pem") << tavro::pem::encode({"SYSTEM ID", {}, std::string(95, 'k')});
    fs::create_directories(dir + "/corrupt");
    std::ofstream(dir + "/corrupt/tavro.db") << "this is not gzip data";
    fs::create_directories(dir + "/ok");

    // Each case ends the start at a different step: home directory, system ID, database, restore
    // and backup.
    struct Case {
        std::vector<std::string> args;
        std::string line;  // a regular expression for the last log line
    } cases[] = {
        {{"--home", dir + "/file/home"}, "Home directory \\(\\$TAVRO_HOME\\) inaccessible: mkdir " + dir + "/file: not a directory"},
        {{"--home", dir + "/short"}, "System ID length mismatch"},
        {{"--home", dir + "/corrupt"}, "Opening database: .*" + dir + "/corrupt/tavro\\.db.*"},
        {{"--home", dir + "/ok", "--restore-from", dir + "/no-such-backup"}, "Restore backup: .*no-such-backup.*"},
        {{"--home", dir + "/ok", "--backup-to", dir + "/no-dir/backup"}, "Create backup: .*no-dir/backup.*"},
    };
    for (auto& c : cases) {
        Process p(dir, c.args);
        EXPECT_EQ(p.wait(), 1) << c.line;
        auto lines = logLines(p.out());
        ASSERT_FALSE(lines.empty()) << c.line;
        // The reason must be the last line logged and match in full. dir goes into the pattern
        // unescaped, so the temporary path must not contain characters such as + or parentheses.
        EXPECT_TRUE(std::regex_match(lines.back(), std::regex(c.line))) << lines.back() << "\n  wanted " << c.line;
    }
    // The corrupt database is left in place.
    EXPECT_EQ(readFile(dir + "/corrupt/tavro.db"), "this is not gzip data");
}

}  // namespace

namespace {

// A restore whose database file cannot be written is a failure, not a success.
TEST_F(Tavrosrv, RestoreThatCannotBeSavedFails) {
    fs::create_directories(dir + "/a");
    // Home a is empty, so this backs up a newly made database.
    Process backup(dir, {"--home", dir + "/a", "--initial-admin-password", "0123456789", "--backup-to", dir + "/b.bak"});
    ASSERT_EQ(backup.wait(), 0) << backup.out();
    // A directory already has the name the temporary file needs. Creating it also creates home b,
    // which holds no database yet.
    fs::create_directories(dir + "/b/tavro.db.tmp");  // the write cannot create its temporary file
    Process restore(dir, {"--home", dir + "/b", "--restore-from", dir + "/b.bak"});
    EXPECT_EQ(restore.wait(), 1) << restore.out();
    auto lines = logLines(restore.out());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex("Restore backup: .*tavro\\.db\\.tmp.*"))) << lines.back();
    // Success may be logged only after the database has been written, so the message must be
    // absent here.
    EXPECT_EQ(restore.out().find("Restored backup from"), std::string::npos);
}

}  // namespace
