// Pieces of the tunnel agent: hex dumps, tunnel IDs and the report queue.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <set>
#include <string>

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
