// A connection taken out of the HTTP server's hands.
#include <cstring>

#include "net/taken.hpp"
#include "net/tlsconn.hpp"

namespace tavro::net {

namespace asio = boost::asio;

// Reads use up pending_ before touching the connection, so bytes received earlier keep their place
// in the stream; after close() or release() conn_ is null and writes fail.
TakenConnection::TakenConnection(std::unique_ptr<TlsConn> conn, std::string pending, std::string remote)
    : conn_(std::move(conn)), pending_(std::move(pending)), remote_(std::move(remote)) {}

TakenConnection::~TakenConnection() { close(); }

asio::awaitable<Result<std::size_t>> TakenConnection::readSome(char* data, std::size_t size) {
    if (!pending_.empty()) {
        // With 10 bytes pending and size 4, this returns 4 and leaves 6 for the next call.
        std::size_t n = std::min(size, pending_.size());
        std::memcpy(data, pending_.data(), n);
        pending_.erase(0, n);
        co_return n;
    }
    if (!conn_) co_return fail("read: connection closed");
    auto n = co_await conn_->readSome(data, size);
    if (n && *n == 0) co_return fail("EOF");
    co_return n;
}

asio::awaitable<Status> TakenConnection::writeAll(const char* data, std::size_t size) {
    if (!conn_) co_return fail("write: connection closed");
    co_return co_await conn_->writeAll(std::string_view(data, size));
}

void TakenConnection::close() {
    if (conn_) conn_->close();
    // A null conn_ makes a repeated close(), including the destructor's, do nothing.
    conn_.reset();
}

std::unique_ptr<TlsConn> TakenConnection::release(std::string& pending) {
    pending = std::move(pending_);
    // A moved-from string has unspecified contents; clearing it keeps readSome() from delivering
    // handed-over bytes again.
    pending_.clear();
    return std::move(conn_);
}

}  // namespace tavro::net
