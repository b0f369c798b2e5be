#include "net/exchange.hpp"

#include "net/tlsconn.hpp"

namespace tavro::net {

namespace {

// A read buffer per thread, for use between two suspension points only (a
// coroutine may resume on another thread). Not inlined, so that no thread's
// address is kept across a suspension in the caller's frame.
constexpr size_t kReadScratch = 16 * 1024;
[[gnu::noinline]] char* readScratch() {
    thread_local char buf[kReadScratch];
    return buf;
}

}  // namespace

boost::asio::awaitable<HttpExchange> exchange(TlsConn& c, std::string_view wire, bool headRequest, bool* headArrived) {
    HttpExchange x;
    auto st = co_await c.writeAll(wire);
    if (!st) {
        x.err = st.error();
        co_return x;
    }
    HttpReader reader(true, headRequest);
    // Unconsumed answer bytes.
    std::string buf;
    for (;;) {
        char* scratch = readScratch();
        auto n = c.tryRead(scratch, kReadScratch);
        if (n && *n && **n > 0) buf.append(scratch, **n);
        if (!n || !*n) {
            if (buf.empty()) std::string().swap(buf);
            if (!n) {
                x.err = n.error();
                break;
            }
            // Nothing more has arrived (or only TLS records such as a
            // session ticket): wait without a buffer.
            auto ready = co_await c.waitReadable();
            if (!ready) {
                x.err = ready.error();
                break;
            }
            continue;
        }
        if (**n == 0) {
            auto e = reader.eof();
            if (!e) x.err = e.error();
            break;
        }
        x.anyResponseByte = true;
        auto f = reader.feed(buf);
        if (!f) {
            x.err = f.error();
            break;
        }
        if (reader.headDone() && headArrived) *headArrived = true;
        if (reader.done() && reader.head().code / 100 == 1 && reader.head().code != 101) {
            reader = HttpReader(true, headRequest);
            auto f2 = reader.feed(buf);
            if (!f2) {
                x.err = f2.error();
                break;
            }
        }
        if (reader.done()) {
            x.reusable = reader.keepAlive() && buf.empty();
            break;
        }
    }
    x.done = reader.done();
    x.headDone = reader.headDone();
    if (x.headDone) x.head = reader.head();
    x.body = std::move(reader.body());
    co_return x;
}

}  // namespace tavro::net
