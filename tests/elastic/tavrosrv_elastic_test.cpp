// The real tavrosrv exporting to a stand-in cluster while it monitors and
// configures a simulated device: the five kinds of documents of a 6.x
// cluster, the typeless requests of an 8.x cluster over HTTPS with basic
// authentication, start-up failures, and a slow or failing cluster that the
// pollers do not wait for.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "common/json.hpp"
#include "elastic/documents.hpp"
#include "elastic/unidiff.hpp"
#include "fakees.hpp"
#include "simserver.hpp"
#include "spawn.hpp"
#include "store/ramdb.hpp"
#include "tempdir.hpp"

namespace tavro::testing {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool waitFor(const std::function<bool()>& cond, std::chrono::seconds bound) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// One simulated device on its own I/O thread.
struct Sim {
    boost::asio::io_context io{1};
    devicesim::SimServer sim;
    uint16_t port;
    std::thread thread;
    Sim() : sim(io, devicesim::SimOptions{.devices = 1, .eventInterval = 1000ms}) {
        port = sim.listen("127.0.0.1", 0);
        thread = std::thread([this] { io.run(); });
    }
    ~Sim() {
        sim.stop();
        io.stop();
        thread.join();
    }
    std::string id() const { return sim.devices().at(0).deviceID; }
    std::string key() const { return sim.devices().at(0).apiKey; }
    uint64_t configReads() { return sim.stats(false).statusPolls; }
};

// tavrosrv with a home whose database knows the simulated device, tagged
// "es", and a template of that tag that sets the GUI theme.
class Server {
public:
    Server(TempDir& dir, Sim& sim, std::vector<std::string> extra, std::vector<std::string> env = {}) : log_(dir.file("tavrosrv.log")) {
        std::string home = dir.file("home");
        std::filesystem::create_directories(home);
        {
            auto db = *newRAMDB(home + "/tavro.db", "");
            Device d;
            d.DeviceID = sim.id();
            d.APIKey = sim.key();
            d.APIAddress = "127.0.0.1";
            d.APIPort = sim.port;
            EXPECT_TRUE(db->SetDevice(d));
            EXPECT_TRUE(db->SetDeviceTag(d.DeviceID, "es"));
            Template t;
            t.Op = "set";
            t.Key = "gui.theme";
            t.Template = "\"dark\"";
            t.Priority = 10;
            auto id = db->SetTemplate(t);
            EXPECT_TRUE(id);
            if (id) EXPECT_TRUE(db->SetTemplateTag(*id, "es"));
            EXPECT_TRUE(db->WriteNow());
        }
        std::vector<std::string> args = {"--home", home, "--listen-address=127.0.0.1:0", "--listen-insecure",
                                         "--smtp-server=127.0.0.1:9", "--disable-v4-disco", "--disable-v6-disco"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = spawnProcess(TAVROSRV_BINARY, std::move(args), {.dropEnv = {"TAVRO_", "SSL_CERT_"}, .addEnv = env, .out = log_});
    }
    ~Server() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status, or -1 while it runs after the bound.
    int wait(std::chrono::seconds bound) {
        auto end = std::chrono::steady_clock::now() + bound;
        while (pid_ > 0) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            if (std::chrono::steady_clock::now() > end) return -1;
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    std::string log() const { return readFile(log_); }

private:
    std::string log_;
    pid_t pid_ = -1;
};

// The documents of the index named `base` + "." + a date (today's, unless a
// midnight passed during the test).
std::map<std::string, std::string> docsOf(FakeES& es, const std::string& base) {
    std::map<std::string, std::string> all;
    for (const auto& index : es.indices()) {
        if (!index.starts_with(base + ".")) continue;
        for (auto& [id, doc] : es.documents(index)) all[id] = doc;
    }
    return all;
}

TEST(TavrosrvElastic, ExportsStatusEventsAndConfigurationChangesToA6xCluster) {
    TempDir dir("tavro-es-e2e-");
    Sim sim;
    FakeES es(FakeESOptions{.version = "6.8.23"});
    Server srv(dir, sim, {"--check-interval=2s", "--elastic-url=" + es.url()});
    std::string today = elastic::idx("", elastic::localNow()).substr(1);

    ASSERT_TRUE(waitFor([&] { return srv.log().find("API listening on") != std::string::npos; }, 60s)) << srv.log();
    EXPECT_NE(srv.log().find("Exporting to Elasticsearch 6.8.23 at " + es.url() + " (requests with mapping types)"),
              std::string::npos)
        << srv.log();
    // The device's pollers start at the controller's first round (15 s).
    ASSERT_TRUE(waitFor([&] { return !docsOf(es, "configs").empty() && docsOf(es, "status").size() >= 3; }, 90s)) << srv.log();
    sim.sim.emitEvent(sim.key(), "ItemFinished",
                      R"({"item":"a/b.txt","folder":"default","error":null,"type":"file","action":"update"})");
    ASSERT_TRUE(waitFor([&] {
        for (auto& [id, doc] : docsOf(es, "events"))
            if (doc.find("ItemFinished") != std::string::npos) return true;
        return false;
    }, 30s)) << srv.log();

    // Every request names its daily index and mapping type.
    for (const auto& r : es.requests()) {
        if (r.method == "GET") continue;
        std::string index = r.target.substr(1, r.target.find('/', 1) - 1);
        std::string rest = r.target.substr(index.size() + 1);
        std::string base = index.substr(0, index.find('.'));
        static const std::map<std::string, std::string> wantRest = {{"status", "/status/"},
                                                                     {"versions", "/version/"},
                                                                     {"connections", "/connections/"},
                                                                     {"events", "/event/_bulk"},
                                                                     {"configs", "/configChange/"}};
        ASSERT_TRUE(wantRest.count(base)) << r.target;
        EXPECT_EQ(rest, wantRest.at(base)) << r.target;
        EXPECT_EQ(r.contentType, base == "events" ? "application/x-ndjson" : "application/json");
        EXPECT_TRUE(index == base + "." + today || index > base + "." + today) << index;
    }

    for (auto& [id, doc] : docsOf(es, "status")) EXPECT_EQ(parseJSON(doc)->find("myID")->asString(), sim.id());
    for (auto& [id, doc] : docsOf(es, "versions")) EXPECT_EQ(parseJSON(doc)->find("device")->asString(), sim.id());
    for (auto& [id, doc] : docsOf(es, "connections")) {
        auto v = parseJSON(doc);
        EXPECT_EQ(v->find("device"), nullptr);
        EXPECT_TRUE(parseRFC3339(v->find("at")->asString()));
    }
    bool itemFinished = false;
    for (auto& [id, doc] : docsOf(es, "events")) {
        EXPECT_EQ(id, elastic::eventID(doc));
        auto v = parseJSON(doc);
        EXPECT_EQ(v->find("device")->asString(), sim.id());
        if (v->find("type")->asString() == "ItemFinished") {
            itemFinished = true;
            EXPECT_EQ(v->find("data")->find("path")->asString(), "a/b.txt");
            EXPECT_EQ(v->find("data")->find("success")->asBool(), true);
        }
    }
    EXPECT_TRUE(itemFinished);

    // The configuration change: the theme the template set, as a diff of
    // the device's configuration before and after.
    auto changes = docsOf(es, "configs");
    ASSERT_FALSE(changes.empty());
    auto change = parseJSON(changes.begin()->second);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->find("device")->asString(), sim.id());
    EXPECT_EQ(change->find("new")->find("gui")->find("theme")->asString(), "dark");
    EXPECT_EQ(change->find("old")->find("gui")->find("theme")->asString(), "default");
    const std::string& diff = change->find("diff")->asString();
    EXPECT_TRUE(diff.starts_with("--- " + sim.id() + ".json.old\n+++ " + sim.id() + ".json.new\n@@ ")) << diff;
    std::string oldText = *toConfigJSON(*change->find("old")), newText = *toConfigJSON(*change->find("new"));
    EXPECT_EQ(diff, elastic::unifiedDiff(elastic::splitLines(oldText), elastic::splitLines(newText), sim.id() + ".json.old",
                                         sim.id() + ".json.new", 2));
    EXPECT_NE(diff.find("\n-    \"theme\": \"default\""), std::string::npos) << diff;
    EXPECT_NE(diff.find("\n+    \"theme\": \"dark\""), std::string::npos) << diff;
    EXPECT_EQ(srv.log().find("ElasticSearch"), std::string::npos) << srv.log();
    EXPECT_EQ(srv.log().find("Elasticsearch request failed"), std::string::npos) << srv.log();
}

TEST(TavrosrvElastic, A8xClusterOverHttpsWithCredentialsThatAnswersSlowly) {
    TempDir dir("tavro-es-e2e-");
    Sim sim;
    // The cluster takes a minute for each document: the status pollers keep
    // polling every second all the same.
    FakeES es(FakeESOptions{.version = "8.11.1", .tls = true, .user = "elastic", .password = "pa$$word", .delay = 60s});
    Server srv(dir, sim, {"--check-interval=10m"},
               {"TAVRO_ELASTIC_URL=" + es.url("elastic:pa%24%24word"), "SSL_CERT_FILE=" + es.caFile()});
    ASSERT_TRUE(waitFor([&] { return srv.log().find("API listening on") != std::string::npos; }, 60s)) << srv.log();
    EXPECT_NE(srv.log().find("Exporting to Elasticsearch 8.11.1 at " + es.url() + " (typeless requests)"), std::string::npos)
        << srv.log();
    ASSERT_TRUE(waitFor([&] { return sim.configReads() >= 1; }, 60s)) << srv.log();
    uint64_t first = sim.configReads();
    ASSERT_TRUE(waitFor([&] { return sim.configReads() >= first + 8; }, 60s))
        << "status polls stalled behind the cluster: " << sim.configReads() - first << "\n"
        << srv.log();
    EXPECT_GE(es.waiting(), 8);

    bool status = false;
    for (const auto& r : es.requests()) {
        EXPECT_EQ(r.authorization, "Basic " + pem::base64Encode("elastic:pa$$word"));
        if (r.method == "GET") continue;
        EXPECT_TRUE(r.target.ends_with("/_doc") || r.target.ends_with("/_bulk")) << r.target;
        status = status || r.target.starts_with("/status.");
    }
    EXPECT_TRUE(status);
    EXPECT_EQ(srv.log().find("pa$$word"), std::string::npos);
    EXPECT_EQ(srv.log().find("pa%24"), std::string::npos);
}

TEST(TavrosrvElastic, AFailingClusterIsLoggedWhilePollingGoesOn) {
    TempDir dir("tavro-es-e2e-");
    Sim sim;
    FakeES es(FakeESOptions{.failStatus = 503});
    Server srv(dir, sim, {"--check-interval=10m", "--elastic-url=" + es.url()});
    ASSERT_TRUE(waitFor([&] { return sim.configReads() >= 1; }, 60s)) << srv.log();
    uint64_t first = sim.configReads();
    ASSERT_TRUE(waitFor([&] { return sim.configReads() >= first + 4; }, 60s)) << srv.log();
    std::string log = srv.log();
    EXPECT_NE(log.find("ElasticSearch: elastic: Error 503 (Service Unavailable): primary shard is not active"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Error cleared for " + sim.id()), std::string::npos) << log;
    EXPECT_EQ(log.find("New error for"), std::string::npos) << log;
}

TEST(TavrosrvElastic, StartupEndsWhenTheClusterCannotBeReached) {
    TempDir dir("tavro-es-e2e-");
    Sim sim;
    uint16_t closed;
    {
        FakeES gone(FakeESOptions{});
        closed = gone.port();
    }
    FakeES tls(FakeESOptions{.tls = true});
    struct Case {
        std::string url, want;
    } cases[] = {
        {"http://admin:hunter2@127.0.0.1:" + std::to_string(closed),
         "Initializing ElasticSearch client: Get \"http://127.0.0.1:" + std::to_string(closed) + "/\": dial tcp 127.0.0.1:" +
             std::to_string(closed) + ": connect: connection refused"},
        // The cluster's certificate is not trusted here.
        {tls.url("admin:hunter2"), "Initializing ElasticSearch client: Get \"" + tls.url() + "/\": tls: failed to verify certificate"},
    };
    for (const auto& c : cases) {
        TempDir d("tavro-es-e2e-");
        Server srv(d, sim, {"--elastic-url=" + c.url});
        EXPECT_EQ(srv.wait(60s), 1) << srv.log();
        std::string log = srv.log();
        EXPECT_NE(log.find(c.want), std::string::npos) << log;
        EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
        EXPECT_EQ(log.find("API listening"), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace tavro::testing
