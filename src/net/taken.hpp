// A connection that a handler took out of the HTTP server's hands.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"

namespace tavro::net {

class TlsConn;

// A connection taken out of the server's hands (the tunnel hold): the
// server no longer reads, writes or times it out. Over HTTPS the bytes pass
// through the server's TLS session with the peer.
class TakenConnection {
public:
    TakenConnection(std::unique_ptr<TlsConn> conn, std::string pending, std::string remote);
    ~TakenConnection();
    TakenConnection(const TakenConnection&) = delete;
    TakenConnection& operator=(const TakenConnection&) = delete;

    // At least one byte, or an error (end of stream included).
    boost::asio::awaitable<Result<std::size_t>> readSome(char* data, std::size_t size);
    boost::asio::awaitable<Status> writeAll(const char* data, std::size_t size);
    void close();
    const std::string& remoteAddr() const { return remote_; }
    // Hands the connection to a new owner that drives it itself (a TLS
    // session through it), with the bytes already read from it that the
    // owner must see first; null once given up or closed.
    std::unique_ptr<TlsConn> release(std::string& pending);

private:
    std::unique_ptr<TlsConn> conn_;
    std::string pending_;
    std::string remote_;
};

}  // namespace tavro::net
