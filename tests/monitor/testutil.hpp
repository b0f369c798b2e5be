// Helpers for the monitor tests: run a coroutine to completion, run the device
// simulator on a thread of its own (and the shared log capture).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "logcapture.hpp"
#include "monitor/httpclient.hpp"
#include "monitor/tunnelmanager.hpp"
#include "net/taken.hpp"
#include "net/tlsconn.hpp"
#include "simserver.hpp"
#include "store/records.hpp"

namespace tavro::testing {

// Device connections as the server makes them, with a tunnel registry of
// their own.
inline monitor::Transport testTransport() {
    return monitor::Transport{net::deviceClientContext(), std::make_shared<monitor::TunnelManager>()};
}

// A connection as the hold route leaves it in the registry: out of the
// server's hands, plain TCP here.
inline std::shared_ptr<net::TakenConnection> heldConnection(boost::asio::ip::tcp::socket s, std::string pending = {}) {
    return std::make_shared<net::TakenConnection>(std::make_unique<net::TlsConn>(std::move(s), nullptr, false),
                                                  std::move(pending), "");
}

// The context of the test's coroutines: one for the whole process, because
// pooled connections stay bound to the context they were made on.
inline boost::asio::io_context& testContext() {
    static boost::asio::io_context io;
    return io;
}

// Runs the coroutine on the test context (with `threads` threads) until
// everything spawned on it has finished.
template <class T>
T runCo(boost::asio::awaitable<T> a, int threads = 1) {
    auto& io = testContext();
    io.restart();
    auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
    std::vector<std::thread> ts;
    for (int i = 1; i < threads; ++i) ts.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : ts) t.join();
    return f.get();
}

struct SimRunner {
    boost::asio::io_context io{1};
    devicesim::SimServer sim;
    uint16_t port = 0;
    std::thread thread;
    // On `atPort` when given (a device restarted at its address).
    explicit SimRunner(devicesim::SimOptions o, uint16_t atPort = 0) : sim(io, o) {
        port = sim.listen("127.0.0.1", atPort);
        thread = std::thread([this] { io.run(); });
    }
    ~SimRunner() {
        sim.stop();
        io.stop();
        thread.join();
    }
    std::string id(int i) const { return sim.devices().at(i).deviceID; }
    std::string key(int i) const { return sim.devices().at(i).apiKey; }
    Device device(int i) const {
        Device d;
        d.DeviceID = id(i);
        d.APIKey = key(i);
        d.APIAddress = "127.0.0.1";
        d.APIPort = port;
        return d;
    }
};

}  // namespace tavro::testing

namespace tavro::testing {

// Polls `cond` every 10 ms until it holds or `limit` passes; its final value.
inline boost::asio::awaitable<bool> waitUntil(std::function<bool()> cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) co_return false;
        boost::asio::steady_timer t(ex, std::chrono::milliseconds(10));
        co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return true;
}

}  // namespace tavro::testing
