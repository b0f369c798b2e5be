// HTTP/1.1 exchanges over plain TCP or verified TLS for the REST client: one
// request at a time, the last connection kept for the next request to the
// same server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace tavro::net {
class TlsConn;
}

namespace tavro::restclient {

struct Answer {
    int code = 0;
    std::string status;  // "404 Not Found"
    std::string body;
};

class Transport {
public:
    // `caFile`: the PEM file whose certificates are trusted instead of the
    // system's store; empty for the system's store. An answer body longer
    // than `maxAnswerBytes` fails the exchange ("answer larger than 16 MiB").
    Transport(std::string caFile, size_t maxAnswerBytes);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Sends one request to an absolute "http(s)://" URL and reads the whole
    // answer. Failures to connect, to verify the server or to read come
    // back as errors.
    boost::asio::awaitable<Result<Answer>> roundTrip(std::string_view method, std::string_view url,
                                                     const std::vector<std::pair<std::string, std::string>>& headers,
                                                     const std::string* body);

private:
    Result<SSL_CTX*> tlsContext();
    std::string caFile_;
    size_t maxAnswerBytes_;
    SSL_CTX* ctx_ = nullptr;
    std::unique_ptr<net::TlsConn> idle_;
    std::string idleFor_;  // scheme and host:port of the idle connection
};

// The certificates of a PEM file as a trust store for `ctx` (PEM headers
// such as "Creator:" are allowed). Any certificate of the file is a trust
// anchor, so the file may name a server's self-signed certificate itself.
Status loadTrustedCertificates(SSL_CTX* ctx, const std::string& path);

}  // namespace tavro::restclient
