// Long-running components. A service's Serve runs on the shared io_context
// until Stop is called (Stop may be called from any thread and cancels the
// service's waits). Serve returning, or throwing, while not stopped is a
// failure that the supervisor answers with a restart after a back-off.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

namespace tavro {

class Service {
public:
    virtual ~Service() = default;
    virtual boost::asio::awaitable<void> Serve() = 0;
    virtual void Stop() = 0;
    // The display name in log lines; empty for the default.
    virtual std::string String() const { return {}; }
};

}  // namespace tavro
