// Crash safety of the real tavrosrv under a steady load of device writes:
// killed with SIGKILL at random moments, while "tavro.db.tmp" is being
// written and just after it was renamed over "tavro.db", and stopped with
// SIGTERM. Each round runs until at least two periodic database writes have
// completed under the load (some 35 to 50 s), so that changes acknowledged
// more than one write period before the kill exist in every round. Every
// restart must load the database, and every change acknowledged before the
// last-but-one completed database write (so at the latest one write period
// and the time of two writes before the kill) must be there; after SIGTERM
// every acknowledged change must be there.
//
// The suite runs one round of each kind. TAVRO_CRASH_ROUNDS=N runs N rounds
// (the kinds in turn, the moments at random): scripts/test-crash.sh.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "tavrosrv_process.hpp"
#include "tempdir.hpp"

using namespace std::chrono_literals;

namespace tavro::testing {
namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Watches the home directory for the database writes (the temporary file
// created, then renamed over the database) and can kill the server at the
// next one. Event times are when the watcher saw them, never earlier than
// the events themselves.
class WriteWatcher {
public:
    enum class At { TmpCreated, Renamed };

    explicit WriteWatcher(const std::string& dir) : dir_(dir) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO);
        thread_ = std::thread([this] { run(); });
    }
    ~WriteWatcher() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // Kills `pid` with SIGKILL `delay` after the next event `at`.
    void arm(At at, pid_t pid, std::chrono::milliseconds delay) {
        std::lock_guard lk(mu_);
        armed_ = at;
        pid_ = pid;
        delay_ = delay;
        killedAt_.reset();
    }
    // Kills the armed process now (when the watcher has not yet).
    Clock::time_point killNow(pid_t pid) {
        std::lock_guard lk(mu_);
        armed_.reset();
        if (!killedAt_) {
            killedAt_ = Clock::now();
            tmpAtKill_ = tmpExists();
            ::kill(pid, SIGKILL);
        }
        return *killedAt_;
    }
    std::optional<Clock::time_point> killedAt() {
        std::lock_guard lk(mu_);
        return killedAt_;
    }
    bool tmpAtKill() {
        std::lock_guard lk(mu_);
        return tmpAtKill_;
    }
    // Completed writes seen so far.
    size_t renames() {
        std::lock_guard lk(mu_);
        return renames_.size();
    }
    // Completed writes seen before `t`.
    std::vector<Clock::time_point> renamesBefore(Clock::time_point t) {
        std::lock_guard lk(mu_);
        std::vector<Clock::time_point> out;
        for (auto r : renames_)
            if (r < t) out.push_back(r);
        return out;
    }

private:
    bool tmpExists() const {
        struct stat st;
        return ::stat((dir_ + "/tavro.db.tmp").c_str(), &st) == 0;
    }
    void run() {
        alignas(inotify_event) char buf[4096];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            ssize_t n = ::read(fd_, buf, sizeof buf);
            for (ssize_t i = 0; i < n;) {
                auto* e = reinterpret_cast<inotify_event*>(buf + i);
                i += ssize_t(sizeof(inotify_event) + e->len);
                std::string name = e->len ? std::string(e->name) : std::string();
                auto now = Clock::now();
                std::optional<At> seen;
                if ((e->mask & IN_CREATE) && name == "tavro.db.tmp") seen = At::TmpCreated;
                if ((e->mask & IN_MOVED_TO) && name == "tavro.db") seen = At::Renamed;
                if (!seen) continue;
                std::unique_lock lk(mu_);
                if (*seen == At::Renamed) renames_.push_back(now);
                if (armed_ == seen && !killedAt_) {
                    auto delay = delay_;
                    pid_t pid = pid_;
                    armed_.reset();
                    lk.unlock();
                    if (delay.count() > 0) std::this_thread::sleep_for(delay);
                    lk.lock();
                    if (!killedAt_) {
                        killedAt_ = Clock::now();
                        tmpAtKill_ = tmpExists();
                        ::kill(pid, SIGKILL);
                    }
                }
            }
        }
    }

    int fd_ = -1;
    std::string dir_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::optional<At> armed_;
    pid_t pid_ = -1;
    std::chrono::milliseconds delay_{0};
    std::optional<Clock::time_point> killedAt_;
    bool tmpAtKill_ = false;
    std::vector<Clock::time_point> renames_;
};

struct Acked {
    std::string id;
    int version;
    Clock::time_point at;
};

// The server's devices: ID -> the version in the label ("v7").
std::map<std::string, int> loadedDevices(uint16_t port, const std::string& token, std::string& problem) {
    std::map<std::string, int> out;
    auto r = httpRequest(port, "GET", "/api/v1/devices", {{"Authorization", "Bearer " + token}}, {}, ClientOptions{.tls = false});
    auto v = parseJSON(r.body, JsonReadOptions{.intNumbers = true});
    if (r.status != 200 || !v || !v->isArray()) {
        problem = "device list: " + std::to_string(r.status) + " " + r.error + " " + r.body.substr(0, 200);
        return out;
    }
    for (auto& d : v->asArray()) {
        const Value* id = d.isObject() ? d.find("deviceID") : nullptr;
        const Value* label = d.isObject() ? d.find("label") : nullptr;
        if (!id || !id->isString() || !label || !label->isString() || !label->asString().starts_with("v")) {
            problem = "unexpected device " + toJSON(d).value_or("?");
            continue;
        }
        out[id->asString()] = std::stoi(label->asString().substr(1));
    }
    return out;
}

std::string login(uint16_t port) {
    auto r = httpRequest(port, "POST", "/api/v1/login", {}, R"({"userID":"admin","password":"crash-admin-secret"})",
                         ClientOptions{.tls = false});
    auto v = parseJSON(r.body);
    const Value* t = v && v->isObject() ? v->find("token") : nullptr;
    return t && t->isString() ? t->asString() : std::string();
}

TEST(CrashSafety, KillAndStopUnderWriteLoad) {
    TempDir tmp("tavrosrv-crash-");
    const std::string dir = tmp.path();
    const std::string home = dir + "/home";
    const std::vector<std::string> args = {"--initial-admin-password", "crash-admin-secret", "--listen-insecure",
                                           "--check-interval=1h"};
    std::random_device rd;
    const unsigned seed = rd();
    std::mt19937 rng(seed);
    std::printf("random seed %u\n", seed);
    std::filesystem::create_directories(home);

    // What every later start must load: ID -> the least version.
    std::map<std::string, int> required;
    // Every version ever sent: nothing else may show up.
    std::map<std::string, int> attempted;

    // A database of some megabytes, so that a write takes a while: large
    // templates that apply to no device.
    {
        WriteWatcher watcher(home);
        TavrosrvProcess srv(dir, args);
        uint16_t port = srv.waitForPort();
        ASSERT_NE(port, 0) << srv.log();
        std::string token = login(port);
        ASSERT_FALSE(token.empty()) << srv.log();
        std::uniform_int_distribution<int> letter('a', 'z');
        for (int t = 0; t < 6; ++t) {
            std::string body(512 * 1024, ' ');
            for (auto& c : body) c = char(letter(rng));
            Value tpl(Value::Object{{"label", Value("bulk " + std::to_string(t))},
                                    {"key", Value("options.bulk")},
                                    {"op", Value("set")},
                                    {"priority", Value(1)},
                                    {"template", Value("\"" + body + "\"")}});
            auto r = httpRequest(port, "POST", "/api/v1/templates", {{"Authorization", "Bearer " + token}}, *toJSON(tpl),
                                 ClientOptions{.tls = false});
            ASSERT_EQ(r.status, 200) << r.body << r.error;
        }
        // The next periodic write holds them (the bound guards against a hang).
        auto start = Clock::now();
        while (watcher.renamesBefore(Clock::now()).empty() && Clock::now() - start < 120s) std::this_thread::sleep_for(20ms);
        ASSERT_FALSE(watcher.renamesBefore(Clock::now()).empty()) << "no database write in two minutes";
        srv.signal(SIGKILL);
        ASSERT_EQ(srv.wait(60s), 128 + SIGKILL);
    }

    enum class Kind { Random, DuringWrite, AfterRename, Stop };
    const std::vector<Kind> kinds = {Kind::DuringWrite, Kind::Random, Kind::AfterRename, Kind::Stop};
    std::vector<Kind> rounds = kinds;
    if (const char* n = std::getenv("TAVRO_CRASH_ROUNDS"); n && std::atoi(n) > 0) {
        rounds.clear();
        for (int i = 0; i < std::min(std::atoi(n), 1000); ++i) rounds.push_back(kinds[size_t(i) % kinds.size()]);
    }
    int tmpKills = 0, duringWrites = 0;
    for (size_t round = 0; round < rounds.size(); ++round) {
        Kind kind = rounds[round];
        SCOPED_TRACE("round " + std::to_string(round));
        WriteWatcher watcher(home);
        ASSERT_TRUE(watcher.ok());
        TavrosrvProcess srv(dir, args);
        uint16_t port = srv.waitForPort();
        ASSERT_NE(port, 0) << "the server did not start after the kill:\n" << srv.log();
        std::string token = login(port);
        ASSERT_FALSE(token.empty()) << srv.log();

        // Everything required so far is there.
        std::string problem;
        auto before = loadedDevices(port, token, problem);
        ASSERT_EQ(problem, "");
        for (auto& [id, v] : required) {
            auto it = before.find(id);
            ASSERT_TRUE(it != before.end() && it->second >= v) << id << " v" << v << " lost";
        }

        // The load: one client writing devices as fast as the server
        // answers, two new devices for each changed one, bounded in count.
        std::vector<Acked> acked;
        std::string unexpected;
        std::atomic<bool> stopLoad{false};
        const Clock::time_point roundStart = Clock::now();
        std::thread writer([&] {
            std::mt19937 wrng(seed + unsigned(round));
            std::vector<std::string> known;
            for (auto& [id, v] : before) known.push_back(id);
            std::map<std::string, int> version = before;
            for (int n = 0; n < 200000 && !stopLoad; ++n) {
                std::string id;
                if (n % 3 == 2 && !known.empty()) id = known[wrng() % known.size()];
                else id = "CRASH-" + std::to_string(round) + "-" + std::to_string(n);
                int v = ++version[id];
                attempted[id] = std::max(attempted[id], v);
                auto r = httpRequest(port, "PUT", "/api/v1/devices/" + id, {{"Authorization", "Bearer " + token}},
                                     "{\"label\":\"v" + std::to_string(v) + "\"}", ClientOptions{.tls = false});
                if (!r.error.empty() || r.status == 0) break;  // the server is gone
                if (r.status != 200) {
                    unexpected = std::to_string(r.status) + " " + r.body;
                    break;
                }
                acked.push_back({id, v, Clock::now()});
                if (v == 1) known.push_back(id);
                std::this_thread::sleep_for(1ms);
            }
        });

        // Two periodic writes complete under the load first (one every
        // 15 s; the bound only guards against a hang).
        bool noWrite = false;
        {
            auto end = Clock::now() + 180s;
            while (watcher.renames() < 2 && Clock::now() < end) std::this_thread::sleep_for(20ms);
            noWrite = watcher.renames() < 2;
        }
        Clock::time_point killedAt;
        bool stopped = false;
        if (noWrite) {
            killedAt = watcher.killNow(srv.pid());
        } else if (kind == Kind::Random) {
            // Anywhere in the next write period, the third write included.
            std::uniform_int_distribution<int> ms(5000, 18000);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms(rng)));
            killedAt = watcher.killNow(srv.pid());
        } else if (kind == Kind::DuringWrite || kind == Kind::AfterRename) {
            // The first kill during a write comes at once, as the
            // temporary file appears; later ones up to 120 ms into the write.
            std::uniform_int_distribution<int> ms(0, kind == Kind::DuringWrite && duringWrites++ > 0 ? 120 : 0);
            watcher.arm(kind == Kind::DuringWrite ? WriteWatcher::At::TmpCreated : WriteWatcher::At::Renamed, srv.pid(),
                        std::chrono::milliseconds(ms(rng)));
            auto end = Clock::now() + 120s;
            while (!watcher.killedAt() && Clock::now() < end) std::this_thread::sleep_for(20ms);
            noWrite = !watcher.killedAt();
            killedAt = watcher.killNow(srv.pid());
            if (kind == Kind::DuringWrite && watcher.tmpAtKill()) ++tmpKills;
        } else {
            // Stopped while writes go on: everything acknowledged is kept.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(2000, 8000)(rng)));
            killedAt = Clock::now();
            srv.signal(SIGTERM);
            stopped = true;
        }
        // (the bound guards against a hang)
        int status = srv.wait(300s);
        stopLoad = true;
        writer.join();
        ASSERT_EQ(unexpected, "");
        ASSERT_FALSE(noWrite) << "the periodic database writes stopped:\n" << srv.log();
        EXPECT_EQ(status, stopped ? 0 : 128 + SIGKILL) << srv.log();

        // What the next start must load: with SIGTERM everything
        // acknowledged; after SIGKILL what was acknowledged before the
        // last-but-one write that completed (the last one then holds it).
        auto renames = watcher.renamesBefore(killedAt);
        Clock::time_point cutoff = stopped ? Clock::time_point::max()
                                           : renames.size() >= 2 ? renames[renames.size() - 2] : roundStart;
        int mustKeep = 0;
        std::map<std::string, int> mustHave = required;
        for (auto& a : acked) {
            if (a.at >= cutoff) continue;
            ++mustKeep;
            mustHave[a.id] = std::max(mustHave[a.id], a.version);
        }

        TavrosrvProcess again(dir, args);
        uint16_t port2 = again.waitForPort();
        ASSERT_NE(port2, 0) << "the server did not start after the kill:\n" << again.log();
        std::string token2 = login(port2);
        ASSERT_FALSE(token2.empty()) << again.log();
        auto loaded = loadedDevices(port2, token2, problem);
        ASSERT_EQ(problem, "");
        int lost = 0;
        double oldestLost = 0;
        for (auto& a : acked) {
            auto it = loaded.find(a.id);
            if (it == loaded.end() || it->second < a.version) {
                ++lost;
                oldestLost = std::max(oldestLost, secondsBetween(a.at, killedAt));
            }
        }
        for (auto& [id, v] : mustHave) {
            auto it = loaded.find(id);
            EXPECT_TRUE(it != loaded.end() && it->second >= v)
                << id << " v" << v << " was acknowledged before the last-but-one write and is "
                << (it == loaded.end() ? "missing" : "at v" + std::to_string(it->second));
        }
        for (auto& [id, v] : loaded) {
            auto it = attempted.find(id);
            EXPECT_TRUE(it != attempted.end() && v <= it->second) << id << " v" << v << " was never written";
        }
        std::printf("round %zu (%s): stopped after %.1f s, %zu writes acknowledged, %zu database writes completed, "
                    "%d had to survive, %d newer ones lost (oldest %.1f s before the stop)%s\n",
                    round,
                    kind == Kind::Random        ? "SIGKILL at a random moment"
                    : kind == Kind::DuringWrite ? "SIGKILL while the database is written"
                    : kind == Kind::AfterRename ? "SIGKILL just after the rename"
                                                : "SIGTERM",
                    secondsBetween(roundStart, killedAt), acked.size(), renames.size(), mustKeep, lost, oldestLost,
                    kind == Kind::DuringWrite ? (watcher.tmpAtKill() ? ", tavro.db.tmp present" : ", tavro.db.tmp gone") : "");
        if (stopped) {
            EXPECT_EQ(lost, 0) << "a change acknowledged before SIGTERM was lost";
        } else {
            // The check above had something to hold: changes acknowledged
            // before the last-but-one write of this round.
            EXPECT_GE(renames.size(), 2u);
            EXPECT_GT(mustKeep, 0) << "no change of this round was acknowledged before its last-but-one write";
        }
        required = loaded;
        again.signal(SIGKILL);
        ASSERT_EQ(again.wait(60s), 128 + SIGKILL);
    }
    // Most kills armed on the temporary file's creation land while it is written.
    EXPECT_GT(tmpKills, 0);
}

}  // namespace
}  // namespace tavro::testing
