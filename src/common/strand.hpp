// Running a coroutine on a strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tavro {

// Whether `ex` is a strand (one made by newStrand or asio::make_strand).
bool isStrand(const boost::asio::any_io_executor& ex);

// A fresh strand of `ex`. On an io_context's own executor the strand is made
// of that executor type, which an any_io_executor holds without an
// allocation of its own (a strand of an any_io_executor does not fit, and
// every copy of the executor that asio makes for an operation allocates).
boost::asio::any_io_executor newStrand(const boost::asio::any_io_executor& ex);

// Runs `body` (not yet started) on a strand, so that its handlers (and the
// timers and sockets it owns) never run at once: on the caller's strand when
// the caller runs on one (the device pollers run on their controller's
// strand: one coroutine each, no strand or spawn of their own), else on a
// fresh strand of the caller's executor.
boost::asio::awaitable<void> onStrand(boost::asio::awaitable<void> body);

// Whether the calling coroutine runs on a strand. A frame of its own, for a
// long-lived caller: its frame then holds no executor for the check (a
// device poller lives as long as its device is monitored).
boost::asio::awaitable<bool> runsOnStrand();
// Runs `body` (not yet started) on a fresh strand of the caller's executor
// and waits for it: the executors and the spawn in a frame of their own.
boost::asio::awaitable<void> onNewStrand(boost::asio::awaitable<void> body);

}  // namespace tavro
