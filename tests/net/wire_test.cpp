// HTTP/1.1 message reading and URL parsing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/httpwire.hpp"

using namespace tavro::net;

namespace {

// One row of the reader table: the bytes to feed and what must come of them. The last three fields
// count only where ok is true, so "short" in the truncated row is never compared.
struct ReadCase {
    const char* name;
    std::string wire;
    bool ok;
    std::string body;
    bool keepAlive;
    std::string rest;  // bytes left for the next message
};

}  // namespace

TEST(HttpReader, ResponsesFedWholeAndByteByByte) {
    std::vector<ReadCase> cases = {
        {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Syncthing-Id: A\r\n\r\nhello", true, "hello", true, ""},
        {"chunked with extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nwiki\r\n5\r\npedia\r\n0\r\nTrailer: 1\r\n\r\n", true,
         "wikipedia", true, ""},
        {"next message stays", "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1", true, "", true, "HTTP/1.1"},
        {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", true, "ok", false, ""},
        {"http/1.0 until EOF", "HTTP/1.0 200 OK\r\n\r\nall of it", true, "all of it", false, ""},
        {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", false, "short", true, ""},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, "", true, ""},
        {"bad status code", "HTTP/1.1 2x0 OK\r\n\r\n", false, "", true, ""},
        {"bad content length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, "", true, ""},
    };
    for (const auto& c : cases) {
        // Each row runs twice with a fresh reader. Feeding single bytes puts a boundary inside
        // every token, for instance between \r and \n or in the middle of a chunk size, where a
        // reader that expects whole lines would go wrong.
        for (bool bytewise : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (bytewise ? " (byte by byte)" : ""));
            HttpReader r(true);
            std::string buf;
            bool ok = true;
            if (bytewise) {
                for (char ch : c.wire) {
                    buf.push_back(ch);
                    // feed takes what it can use out of buf and leaves the rest, so buf must
                    // persist across the rounds for an incomplete line to grow.
                    if (!r.feed(buf)) {
                        ok = false;
                        break;
                    }
                    // Without this stop, the row with a second message would push its "HTTP/1.1"
                    // into a reader that has already finished.
                    if (r.done()) break;
                }
            } else {
                // append returns buf itself and not a copy, so the bytes that feed leaves over can
                // still be compared below.
                ok = r.feed(buf.append(c.wire)).has_value();
            }
            // A message without a length ends only with the stream, so an unfinished reader is
            // told of the end here. The same call must fail for the truncated row, where 5 of 10
            // announced bytes have come.
            if (ok && !r.done()) ok = r.eof().has_value();
            EXPECT_EQ(ok, c.ok);
            if (!c.ok) continue;
            EXPECT_TRUE(r.done());
            EXPECT_EQ(r.body(), c.body);
            EXPECT_EQ(r.keepAlive(), c.keepAlive);
            // The byte by byte pass stops at the end of the message, so later bytes never reach
            // buf and there is nothing to compare.
            if (!bytewise) {
                EXPECT_EQ(buf, c.rest);
            }
        }
    }
}

TEST(HttpReader, RequestsAndStatusText) {
    HttpReader r(false);
    // Content-Length 2 covers just "{}". The second request line follows without a separator, so
    // the reader must cut by the count, and buf must then begin at "GET".
    std::string buf = "POST /rest/system/config HTTP/1.1\r\nHost: x\r\nx-api-key: k\r\nContent-Length: 2\r\n\r\n{}GET / HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(r.feed(buf));
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.head().method, "POST");
    EXPECT_EQ(r.head().target, "/rest/system/config");
    EXPECT_EQ(r.head().get("X-API-Key"), "k");  // names without regard to case
    EXPECT_EQ(r.body(), "{}");
    EXPECT_EQ(buf, "GET / HTTP/1.1\r\n\r\n");

    HttpReader resp(true);
    std::string b2 = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    ASSERT_TRUE(resp.feed(b2));
    EXPECT_EQ(resp.head().statusText(), "403 Forbidden");
}

TEST(ParseURL, Forms) {
    // One URL and its expected parts. A missing port becomes 443 for https, an IPv6 host loses its
    // brackets in host but keeps them in hostPort, and the target stays as typed, even with a
    // second '?'.
    struct C {
        const char* url;
        bool ok;
        const char* host;
        const char* hostPort;
        const char* target;
    };
    for (const auto& c : std::vector<C>{
             {"https://127.0.0.1:8384/rest/system/status", true, "127.0.0.1", "127.0.0.1:8384", "/rest/system/status"},
             {"https://[2001:db8::1]:8384/rest/events?events=a%2Cb&since=0", true, "2001:db8::1", "[2001:db8::1]:8384",
              "/rest/events?events=a%2Cb&since=0"},
             {"https://discovery.example/v2/?device=X?device=Y", true, "discovery.example", "discovery.example:443",
              "/v2/?device=X?device=Y"},
             {"https:///rest/system/status", false, "", "", ""},
             {"ftp://x/", false, "", "", ""},
             {"https://x:port/", false, "", "", ""},
         }) {
        SCOPED_TRACE(c.url);
        auto u = parseURL(c.url);
        // This has to be an ASSERT: if an accepted row came back without a value, the lines below
        // would dereference an empty result.
        ASSERT_EQ(u.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->hostPort(), c.hostPort);
        EXPECT_EQ(u->target, c.target);
    }
}

TEST(HttpReader, BodiesPastTheBoundAreRefusedAtOnce) {
    // However the body is framed, the read fails as soon as the bound is
    // passed or announced, and the error names the bound. A chunk size
    // line alone is refused, also when adding it to what was read would
    // wrap around.
    struct Case {
        std::string name;
        bool response;
        std::string wire;
        std::string error;
    };
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n";
    // The bound is 1 << 20 = 1048576, so 1048577 is one too many. In the wrapping rows 2 bytes are
    // already read: in 64 bits, 2 + ffffffffffffffff gives 1 and 2 + fffffffffffffffe gives 0,
    // both of which would pass a plain check of the sum.
    for (const Case& c : std::vector<Case>{
             {"chunk past the bound", true, chunked + "10000001\r\n", "answer larger than 1 MiB"},
             {"chunk size wraps", true, chunked + "ffffffffffffffff\r\n", "answer larger than 1 MiB"},
             {"chunk size wraps by one", true, chunked + "fffffffffffffffe\r\n", "answer larger than 1 MiB"},
             {"announced length", true, "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n", "answer larger than 1 MiB"},
             {"until the end of the stream", true, "HTTP/1.1 200 OK\r\n\r\n" + std::string((1 << 20) + 1, 'x'),
              "answer larger than 1 MiB"},
             {"request body", false, "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n",
              "request body larger than 1 MiB"},
         }) {
        SCOPED_TRACE(c.name);
        // The last argument is the bound in bytes. The first one, response or request, also
        // decides whether the error speaks of an "answer" or a "request body".
        HttpReader r(c.response, false, 1 << 20);
        std::string buf = c.wire;
        auto st = r.feed(buf);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.error);
    }
    // Exactly the bound is still an answer.
    HttpReader r(true, false, 4);
    std::string buf = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd";
    ASSERT_TRUE(r.feed(buf));
    EXPECT_TRUE(r.done());
    EXPECT_EQ(r.body(), "abcd");
}

TEST(HttpReader, ClaimedLengthReservesLittle) {
    // A head that announces 200 MB does not make the reader hold 200 MB.
    HttpReader r(true, false, 256 << 20);
    // 200000000 is below the bound of 256 << 20 = 268435456, so the head is accepted and only the
    // memory use is put to the test.
    std::string buf = "HTTP/1.1 200 OK\r\nContent-Length: 200000000\r\n\r\nabc";
    ASSERT_TRUE(r.feed(buf));
    EXPECT_FALSE(r.done());
    EXPECT_EQ(r.body(), "abc");
    // The size would be 3 in either case, so only the capacity shows a reservation made from the
    // announced length. The extra 64 leaves room for the string to round its allocation up.
    EXPECT_LE(r.body().capacity(), HttpReader::kReserveAhead + 64);
}
