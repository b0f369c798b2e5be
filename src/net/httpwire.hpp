// HTTP/1.1 on the wire: an incremental reader of requests and responses
// (Content-Length, chunked and read-until-close bodies) and the writers of
// request and response heads. No I/O here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace tavro::net {

struct HttpHead {
    // Request line.
    std::string method;
    std::string target;
    // Status line.
    int code = 0;
    std::string reason;
    std::string version;  // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;

    // The first value of a header (names compared without regard to case).
    std::string get(std::string_view name) const;
    bool has(std::string_view name) const;
    // "404 Not Found": the status line after the protocol version.
    std::string statusText() const;
};

// Reads one message from bytes handed to it piece by piece.
class HttpReader {
public:
    // `response`: parse a status line instead of a request line.
    // `noBody`: the answer to a HEAD request (no body whatever the headers say).
    // `maxBody`: a longer body fails the read ("answer larger than 16 MiB")
    // as soon as its length is announced or its bytes pass the bound; every
    // reader of a peer's answer names the bound that fits what it reads.
    explicit HttpReader(bool response, bool noBody = false, size_t maxBody = kMaxBody)
        : response_(response), noBody_(noBody), maxBody_(maxBody) {}

    // Consumes what it can from the front of `buf`; bytes of a following
    // message stay in `buf`. An error means the stream is unusable.
    Status feed(std::string& buf);
    // The peer closed the stream; an error when the message is incomplete.
    Status eof();

    bool headDone() const { return state_ > State::Head; }
    bool done() const { return state_ == State::Done; }
    const HttpHead& head() const { return head_; }
    std::string& body() { return body_; }
    // Whether the connection may carry another message after this one.
    bool keepAlive() const { return keepAlive_; }

    static constexpr size_t kMaxHead = 64 * 1024;
    // The bound when the reader is given none.
    static constexpr size_t kMaxBody = 16 * 1024 * 1024;
    // At most this much of a Content-Length body is reserved before it arrives.
    static constexpr size_t kReserveAhead = 1024 * 1024;

private:
    enum class State { Head, Length, ChunkSize, ChunkData, ChunkDataEnd, Trailer, UntilEOF, Done };
    Status parseHead(std::string_view text);
    Error tooLarge() const;
    bool response_;
    bool noBody_;
    size_t maxBody_;
    State state_ = State::Head;
    HttpHead head_;
    std::string body_;
    size_t remaining_ = 0;
    bool keepAlive_ = true;
};

// "GET /path HTTP/1.1\r\nHost: h\r\n...\r\n\r\n" followed by the body when any.
std::string writeRequest(std::string_view method, std::string_view target, std::string_view host,
                         const std::vector<std::pair<std::string, std::string>>& headers, const std::string* body);
// A response with Content-Length.
std::string writeResponse(int code, std::string_view reason,
                          const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body);

// Parts of an absolute "http(s)://host[:port]/path?query" URL.
struct ParsedURL {
    std::string scheme;
    std::string host;  // without brackets
    std::string port;  // empty when absent
    std::string target;  // path and query; "/" when empty
    // host:port as dialled (default port of the scheme filled in).
    std::string hostPort() const;
};
Result<ParsedURL> parseURL(std::string_view url);

}  // namespace tavro::net
