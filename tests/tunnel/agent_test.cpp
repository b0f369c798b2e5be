// Pieces of the tunnel agent: hex dumps, tunnel IDs, the report queue, the
// back-off, and the real agent against a server that closes every hold.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "countinglistener.hpp"
#include "spawn.hpp"
#include "tempdir.hpp"
#include "tunnel/backoff.hpp"
#include "tunnel/tunnel.hpp"

using namespace tavro;
using namespace tavro::tunnel;
namespace asio = boost::asio;

TEST(HexDump, CanonicalLines) {
    struct Case {
        std::string data, want;
    } cases[] = {
        {"", ""},
        {"HTTP/1.1 200 OK let's go\r\n\r\n",
         "00000000  48 54 54 50 2f 31 2e 31  20 32 30 30 20 4f 4b 20  |HTTP/1.1 200 OK |\n"
         "00000010  6c 65 74 27 73 20 67 6f  0d 0a 0d 0a              |let's go....|\n"},
        {std::string("\x16\x03\x01\x00", 4), "00000000  16 03 01 00                                       |....|\n"},
        {"01234567", "00000000  30 31 32 33 34 35 36 37                           |01234567|\n"},
        {"0123456789abcdef", "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"},
        {std::string("~\x7f\xff "), "00000000  7e 7f ff 20                                       |~.. |\n"},
    };
    for (auto& c : cases) EXPECT_EQ(hexDump(c.data), c.want) << c.data;
    // Offsets count on across lines.
    std::string big(40, 'x');
    std::string d = hexDump(big);
    EXPECT_NE(d.find("\n00000020  78"), std::string::npos) << d;
}

TEST(TunnelID, TwentyBase32HexCharactersUniqueAndOrdered) {
    std::set<std::string> seen;
    std::string prev;
    for (int i = 0; i < 1000; ++i) {
        std::string id = newTunnelID();
        ASSERT_EQ(id.size(), 20u) << id;
        for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'v')) << id;
        EXPECT_TRUE(seen.insert(id).second) << id;
        // The time stamp leads: IDs made later never sort before earlier ones
        // of an earlier second.
        EXPECT_GE(id.substr(0, 6), prev.substr(0, std::min<size_t>(prev.size(), 6))) << id << " after " << prev;
        prev = id;
    }
}

// A sender waits while the queue is full; a receiver waits at most its time.
TEST(ReportQueue, BoundedAndTimed) {
    asio::io_context io;
    auto f = asio::co_spawn(
        io,
        []() -> asio::awaitable<std::string> {
            auto ex = co_await asio::this_coro::executor;
            ReportQueue q(ex, 2);
            std::string trace;
            auto none = co_await q.receive(std::chrono::milliseconds(20));
            trace += none ? "report;" : "timeout;";
            bool thirdSent = false;
            auto sender = [&]() -> asio::awaitable<void> {
                co_await q.send(Report::activated);
                co_await q.send(Report::activeClosed);
                co_await q.send(Report::inactiveClosed);  // waits for room
                thirdSent = true;
            };
            asio::co_spawn(ex, sender(), asio::detached);
            asio::steady_timer t(ex, std::chrono::milliseconds(20));
            co_await t.async_wait(asio::use_awaitable);
            trace += thirdSent ? "third sent early;" : "third waits;";
            for (int i = 0; i < 3; ++i) {
                auto r = co_await q.receive(std::chrono::seconds(5));
                trace += r ? std::to_string(int(*r)) + ";" : "timeout;";
            }
            co_return trace;
        },
        asio::use_future);
    io.run();
    EXPECT_EQ(f.get(), "timeout;third waits;0;1;2;");
}

// Doubling from 1 s to at most 60 s, each pause within 20 % of its step;
// a reset starts again from 1 s.
TEST(Backoff, DoublesToTheCapWithJitterAndResets) {
    Backoff b;
    std::vector<int64_t> steps = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
    for (int round = 0; round < 2; ++round) {
        for (auto step : steps) {
            auto got = b.next().count();
            EXPECT_GE(got, step * 8 / 10) << step;
            EXPECT_LE(got, step * 12 / 10) << step;
        }
        b.reset();
    }
}

namespace {

std::string readFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

// A server that answers the hold and closes at once (or anyone who keeps
// taking the hold over): the agent reconnected without pause, tens of
// thousands of times a minute. Now it backs off, 1 s, 2 s, 4 s, ... (each
// within 20 %): in a window of 6 s it holds at most four times. The trouble
// is logged once, not per try.
TEST(Agent, BacksOffFromAServerThatClosesEveryHold) {
    tavro::testing::TempDir dir("tavro-agent-");
    tavro::testing::CountingListener server([](int fd) {
        tavro::testing::CountingListener::readHead(fd);
        static const std::string hold = "HTTP/1.1 200 OK let's go\r\n\r\n";
        ::send(fd, hold.data(), hold.size(), MSG_NOSIGNAL);
    });
    ASSERT_NE(server.port(), 0);
    std::string log = dir.path() + "/agent.log";
    pid_t pid = tavro::testing::spawnProcess(TAVROTUNNELSRV_BINARY,
                                      {"--syncthing-device", "DEVICE", "--tavro-addr", "127.0.0.1:" + std::to_string(server.port())},
                                      {.dropEnv = {"TAVROTUNNELSRV_"}, .out = log});
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::seconds(6));
    int holds = server.accepted();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::string out = readFile(log);
    EXPECT_GE(holds, 2) << out;
    EXPECT_LE(holds, 4) << out;
    EXPECT_EQ(count(out, "Inactive tunnel closed\n"), 1u) << out;
    EXPECT_EQ(count(out, "Connected to Tavro\n"), 1u) << out;
}
