/*
 * Checks that wrapping an error joins the texts while keeping the inner sentinel's identity, and
 * that offloaded work hands its value or exception back to the awaiting coroutine.
 */
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/format.hpp"

using namespace tavro;

TEST(Error, SentinelIdentitySurvivesWrapping) {
    // Equal text makes this a decoy: an is() that compared messages would wrongly match it below.
    Error other = Error::sentinel("not found");  // same text, other identity
    Error e = errorf("device: %w", errNotFound);
    EXPECT_EQ(e.message(), "device: not found");
    EXPECT_TRUE(e.is(errNotFound));
    EXPECT_FALSE(e.is(other));
    // Two more %w layers, so is() has to follow the whole chain, not one link.
    Error deeper = errorf("outer: %w", errorf("middle: %w", e));
    EXPECT_EQ(deeper.message(), "outer: middle: device: not found");
    EXPECT_TRUE(deeper.is(errNotFound));
    // %v embeds the text but does not wrap.
    EXPECT_FALSE(errorf("device: %v", errNotFound).is(errNotFound));
    EXPECT_EQ(deeper.unwrap().message(), "middle: device: not found");
}

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <thread>

#include "common/workers.hpp"

TEST(Workers, OffloadRunsOffTheIoThreadAndResumesOnIt) {
    boost::asio::io_context io;
    std::thread::id ioThread = std::this_thread::get_id();
    std::thread::id workThread, resumeThread;
    int value = 0;
    std::string thrown;
    // Capturing by reference works because run() below drives the coroutine while these locals are
    // alive.
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        value = co_await offload([&] { workThread = std::this_thread::get_id(); return 41 + 1; });
        resumeThread = std::this_thread::get_id();
        try {
            // Caught inside the coroutine, since detached would discard an escaping exception and
            // leave thrown empty.
            co_await offload([]() -> void { throw std::runtime_error("boom"); });
        } catch (const std::exception& e) {
            thrown = e.what();
        }
    }, boost::asio::detached);
    io.run();
    EXPECT_EQ(value, 42);
    EXPECT_NE(workThread, ioThread);
    EXPECT_EQ(resumeThread, ioThread);
    EXPECT_EQ(thrown, "boom");
}
