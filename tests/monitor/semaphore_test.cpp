// The counting semaphore's arithmetic and its waiters.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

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
