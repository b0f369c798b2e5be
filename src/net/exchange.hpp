// The client side of one HTTP/1.1 exchange on a connection: the request
// written, the answer read whole with HttpReader.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "net/httpwire.hpp"

namespace tavro::net {

class TlsConn;

struct HttpExchange {
    Error err;                     // writing or reading failed (the answer may be partial)
    bool anyResponseByte = false;  // some of the answer arrived before a failure
    bool headDone = false;         // `head` holds the answer's head
    bool done = false;             // the whole answer arrived
    bool reusable = false;         // the connection may carry the next request
    HttpHead head;
    std::string body;
};

// Writes `wire` (a whole request) on `c` and reads the answer; interim 1xx
// answers other than 101 are skipped. An answer whose body passes `maxBody`
// fails ("answer larger than 1 MiB") as soon as it is announced or read. `headRequest`: the answer has no body.
// `headArrived`, when given, is set as soon as the head is in (a deadline
// that fires during the body can say so). The outcome is never null. While
// waiting for the peer it holds no read buffer and nothing of the answer,
// and its frame is small: a fleet keeps thousands of long polls waiting.
boost::asio::awaitable<std::unique_ptr<HttpExchange>> exchange(TlsConn& c, std::string_view wire, bool headRequest,
                                                               size_t maxBody, bool* headArrived = nullptr);

}  // namespace tavro::net
