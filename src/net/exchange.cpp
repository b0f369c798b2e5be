#include "net/exchange.hpp"

#include <memory>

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

// The answer as far as it has arrived: made with its first bytes, so that
// an exchange waiting for its answer (a held long poll) holds none of it.
struct Answer {
    Answer(bool headRequest, size_t maxBody) : reader(true, headRequest, maxBody) {}
    HttpReader reader;
    // Unconsumed answer bytes.
    std::string buf;
    bool anyByte = false;   // some of the answer came (not only the end of the stream)
    bool reusable = false;
};

// Reads and parses what has arrived, without waiting. True when the
// exchange is over (done, failed or at the end of the stream), false when
// it must wait for more. Not part of the coroutine: its locals are not kept
// in the exchange's frame while it waits.
bool readArrived(TlsConn& c, bool headRequest, size_t maxBody, std::unique_ptr<Answer>& a, Error& err, bool* headArrived) {
    for (;;) {
        char* scratch = readScratch();
        auto n = c.tryRead(scratch, kReadScratch);
        if (n && *n && **n > 0) {
            if (!a) a = std::make_unique<Answer>(headRequest, maxBody);
            a->buf.append(scratch, **n);
            a->anyByte = true;
        }
        if (!n || !*n) {
            if (a && a->buf.empty()) std::string().swap(a->buf);
            if (!n) {
                err = n.error();
                return true;
            }
            // Nothing more has arrived (or only TLS records such as a
            // session ticket): wait without a buffer.
            return false;
        }
        if (!a) a = std::make_unique<Answer>(headRequest, maxBody);
        HttpReader& reader = a->reader;
        if (**n == 0) {
            auto e = reader.eof();
            if (!e) err = e.error();
            return true;
        }
        auto f = reader.feed(a->buf);
        if (reader.headDone() && headArrived) *headArrived = true;
        if (!f) {
            err = f.error();
            return true;
        }
        if (reader.done() && reader.head().code / 100 == 1 && reader.head().code != 101) {
            reader = HttpReader(true, headRequest, maxBody);
            auto f2 = reader.feed(a->buf);
            if (!f2) {
                err = f2.error();
                return true;
            }
        }
        if (reader.done()) {
            a->reusable = reader.keepAlive() && a->buf.empty();
            return true;
        }
    }
}

std::unique_ptr<HttpExchange> finish(Answer* a, Error err) {
    auto x = std::make_unique<HttpExchange>();
    x->err = std::move(err);
    if (!a) return x;  // nothing arrived: no head, not done
    x->anyResponseByte = a->anyByte;
    x->reusable = a->reusable;
    x->done = a->reader.done();
    x->headDone = a->reader.headDone();
    if (x->headDone) x->head = a->reader.head();
    x->body = std::move(a->reader.body());
    return x;
}

}  // namespace

boost::asio::awaitable<std::unique_ptr<HttpExchange>> exchange(TlsConn& c, std::string_view wire, bool headRequest,
                                                               size_t maxBody, bool* headArrived) {
    Error err;
    if (auto st = co_await c.writeAll(wire); !st) co_return finish(nullptr, st.error());
    std::unique_ptr<Answer> a;
    while (!readArrived(c, headRequest, maxBody, a, err, headArrived)) {
        auto ready = co_await c.waitReadable();
        if (!ready) {
            err = ready.error();
            break;
        }
    }
    co_return finish(a.get(), std::move(err));
}

}  // namespace tavro::net
