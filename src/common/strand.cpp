#include "common/strand.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavro {

namespace asio = boost::asio;

asio::awaitable<void> onStrand(asio::awaitable<void> body) {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::co_spawn(asio::make_strand(ex), std::move(body), asio::use_awaitable);
}

}  // namespace tavro
