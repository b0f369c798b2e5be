// The counting semaphore's arithmetic and its waiters.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <utility>
#include <vector>

#include "monitor/semaphore.hpp"

using namespace tavro::monitor;
namespace asio = boost::asio;

TEST(Semaphore, CapacityZeroMeansNoLimit) {
    Semaphore s(25);
    s.setCapacity(0);
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(s.tryTake(1));
    EXPECT_EQ(s.available(), 0);
}

TEST(Semaphore, OversizedTakeIsClampedToCapacity) {
    Semaphore s(10);
    EXPECT_TRUE(s.tryTake(50));  // served as a take of the whole capacity
    EXPECT_EQ(s.available(), 0);
    s.give(50);
    EXPECT_EQ(s.available(), 10);
}

TEST(Semaphore, ShrinkingCapacityWithPermitsOut) {
    Semaphore s(100);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(s.tryTake(1));
    s.setCapacity(10);
    EXPECT_EQ(s.available(), 0);
    EXPECT_FALSE(s.tryTake(1));
    for (int i = 1; i <= 30; ++i) {
        s.give(1);
        EXPECT_EQ(s.available(), std::min(i, 10));  // never above the new cap
    }
    s.setCapacity(20);
    EXPECT_EQ(s.available(), 20);
}

TEST(Semaphore, WaitersProceedOneCompletionAtATime) {
    asio::io_context io;
    Semaphore s(100);
    int started = 0;
    for (int i = 0; i < 150; ++i) {
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            co_await s.take(1);
            ++started;
        }, asio::detached);
    }
    io.restart();
    io.poll();
    EXPECT_EQ(started, 100);
    EXPECT_EQ(s.available(), 0);
    for (int done = 1; done <= 50; ++done) {
        s.give(1);
        io.restart();
        io.poll();
        EXPECT_EQ(started, 100 + done);
    }
    // Raising the capacity lets waiters through without any give.
    for (int i = 0; i < 5; ++i) {
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            co_await s.take(1);
            ++started;
        }, asio::detached);
    }
    io.restart();
    io.poll();
    EXPECT_EQ(started, 150);
    s.setCapacity(103);
    io.restart();
    io.poll();
    EXPECT_EQ(started, 153);
}

// A waiter for more permits than are free does not hold back one for fewer,
// and the clamp to the capacity applies to waiters too (also when the
// capacity changes while they wait).
TEST(Semaphore, WaitersOfDifferentSizes) {
    asio::io_context io;
    Semaphore s(10);
    ASSERT_TRUE(s.tryTake(10));
    std::vector<int> order;
    auto waiter = [&](int id, int64_t n) {
        asio::co_spawn(io, [&, id, n]() -> asio::awaitable<void> {
            co_await s.take(n);
            order.push_back(id);
        }, asio::detached);
    };
    auto run = [&] {
        io.restart();
        io.poll();
    };
    waiter(1, 5);
    waiter(2, 1);
    waiter(3, 50);  // the whole capacity
    run();
    EXPECT_TRUE(order.empty());
    s.give(2);
    run();
    EXPECT_EQ(order, std::vector<int>({2}));
    EXPECT_EQ(s.available(), 1);
    s.give(3);
    run();
    EXPECT_EQ(order, std::vector<int>({2}));
    s.give(1);
    run();
    EXPECT_EQ(order, std::vector<int>({2, 1}));
    EXPECT_EQ(s.available(), 0);
    s.give(5);
    run();
    EXPECT_EQ(order, std::vector<int>({2, 1})) << "the waiter for the whole capacity still waits";
    s.setCapacity(5);  // 5 + (5 - 10) free: none
    run();
    EXPECT_EQ(order, std::vector<int>({2, 1}));
    s.give(5);  // 5 free of 5: its take, clamped to 5, goes
    run();
    EXPECT_EQ(order, std::vector<int>({2, 1, 3}));
    EXPECT_EQ(s.available(), 0);
}

// A cancelled take leaves the queue without a permit and without holding up
// anyone; a take granted before its cancellation keeps its permit.
TEST(Semaphore, CancelledTakes) {
    asio::io_context io;
    Semaphore s(4);
    ASSERT_TRUE(s.tryTake(4));
    std::vector<std::pair<int, bool>> ended;
    auto waiter = [&](int id, int64_t n, tavro::Event cancel) {
        asio::co_spawn(io, [&, id, n, cancel]() -> asio::awaitable<void> {
            bool got = co_await s.take(n, cancel);
            ended.emplace_back(id, got);
        }, asio::detached);
    };
    auto run = [&] {
        io.restart();
        io.poll();
    };
    tavro::Event stopBig, stopSmall, never;
    waiter(1, 3, stopBig);
    waiter(2, 1, stopSmall);
    waiter(3, 2, never);
    run();
    EXPECT_EQ(s.waiting(), 3u);
    stopSmall.fire();
    run();
    EXPECT_EQ(ended, (std::vector<std::pair<int, bool>>{{2, false}}));
    EXPECT_EQ(s.available(), 0);
    // Two permits back: the first waiter needs three, the third gets them.
    s.give(2);
    run();
    EXPECT_EQ(ended, (std::vector<std::pair<int, bool>>{{2, false}, {3, true}}));
    s.give(1);
    run();
    EXPECT_EQ(s.available(), 1);
    // The waiter for three leaves: its permit goes to nobody, stays free.
    stopBig.fire();
    run();
    EXPECT_EQ(ended, (std::vector<std::pair<int, bool>>{{2, false}, {3, true}, {1, false}}));
    EXPECT_EQ(s.available(), 1);
    EXPECT_EQ(s.waiting(), 0u);
    // Granted first, cancelled after: the permit is held.
    waiter(4, 1, stopSmall);  // fired already, but a permit is free
    run();
    EXPECT_EQ(ended.back(), std::make_pair(4, true));
    EXPECT_EQ(s.available(), 0);
    // Fired already and nothing free: it does not wait.
    waiter(5, 1, stopBig);
    run();
    EXPECT_EQ(ended.back(), std::make_pair(5, false));
    EXPECT_EQ(s.waiting(), 0u);
}
