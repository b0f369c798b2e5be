// Waiting in tests for something that happens on another thread or in
// another process, and a free port for a server a test starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tavro::testing {

// Asks `cond` every `step` until it holds or `limit` has passed (a bound
// against hangs, not a timing check); whether it held.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                       std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(step);
    }
    return cond();
}

// A TCP port on `ip` that was free a moment ago, for a server that another
// process binds. Two rules keep such ports apart:
// - never the same port twice in one test process (asking the kernel for
//   port 0 twice in a row can give the same port back, and a test that
//   starts a server with two ports then has both on one);
// - below the kernel's range for outgoing connections where there is room,
//   so that a connection any other test makes meanwhile cannot take it.
inline uint16_t freePort(const char* ip = "127.0.0.1") {
    static std::mutex mu;
    static std::set<uint16_t> given;
    static std::mt19937 rng{std::random_device{}()};
    std::lock_guard lock(mu);

    unsigned low = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
    const unsigned first = 10000;
    boost::asio::io_context io;
    auto bindable = [&](uint16_t port) {
        boost::asio::ip::tcp::acceptor a(io);
        boost::system::error_code ec;
        boost::asio::ip::tcp::endpoint ep{boost::asio::ip::make_address(ip), port};
        a.open(ep.protocol(), ec);
        if (!ec) a.bind(ep, ec);
        return ec ? uint16_t(0) : a.local_endpoint().port();
    };
    if (low > first + 1000) {
        std::uniform_int_distribution<unsigned> pick(first, low - 1);
        for (int tries = 0; tries < 200; ++tries) {
            auto port = uint16_t(pick(rng));
            if (!given.count(port) && bindable(port)) {
                given.insert(port);
                return port;
            }
        }
    }
    for (int tries = 0; tries < 200; ++tries) {
        auto port = bindable(0);
        if (port != 0 && given.insert(port).second) return port;
    }
    throw std::runtime_error("no free port on " + std::string(ip));
}

}  // namespace tavro::testing
