// Running a coroutine on a strand of its own.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace tavro {

// Runs `body` (not yet started) on a fresh strand of the caller's executor,
// so that its handlers (and the timers and sockets it owns) never run at
// once.
boost::asio::awaitable<void> onStrand(boost::asio::awaitable<void> body);

}  // namespace tavro
