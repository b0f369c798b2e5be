// Tunnel exchanges, both ends of a hold:
//  - first byte 0 mod 3: the agent reading the server's answer to its hold,
//    the rest of the input arriving in pieces whose size comes from the
//    second byte. The answer read piece by piece is the one read at once,
//    and the bytes after the head are kept exactly;
//  - 1 mod 3: the server's hold route serving the rest as one HTTP request,
//    over a database whose one device is set for reverse HTTP. A connection
//    is taken over only for that device's ID;
//  - 2 mod 3: the server's answer to a hold followed by the rest as the
//    first tunnel bytes: the agent reads status 200 and exactly those bytes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "config.hpp"
#include "monitor/tunnelmanager.hpp"
#include "net/httpwire.hpp"
#include "store/ramdb.hpp"
#include "tunnel/tunnel.hpp"

using namespace tavro;
namespace asio = boost::asio;

namespace {

void agentReadsAnswer(size_t piece, std::string_view text) {
    auto whole = tunnel::readHoldAnswer(text);
    std::string got;
    Result<std::optional<tunnel::HoldAnswer>> step = std::optional<tunnel::HoldAnswer>();
    for (size_t at = 0; at < text.size();) {
        size_t n = std::min(piece, text.size() - at);
        got.append(text.substr(at, n));
        at += n;
        step = tunnel::readHoldAnswer(got);
        if (!step || *step) break;
    }
    if (!whole || !*whole) {
        fuzz::check(!step || !*step || !whole, "pieces complete an answer that the whole input does not");
        return;
    }
    fuzz::check(step && *step, "the answer read at once is not read piece by piece");
    const auto& a = **whole;
    const auto& b = **step;
    fuzz::check(a.code == b.code, "the status code depends on the pieces");
    // What came after the head, up to the piece that completed it.
    fuzz::check(std::string_view(a.early).starts_with(b.early), "the tunnel's first bytes depend on the pieces");
    size_t head = text.size() - a.early.size();
    fuzz::check(text.substr(head) == a.early && text.substr(0, head).ends_with("\r\n\r\n"),
                "the tunnel's first bytes are not what followed the head");
}

void serverHolds(std::string_view text) {
    static std::shared_ptr<RamDB> db = [] {
        auto r = newRAMDB(fuzz::scratchPath(".tunnel.db"), "");
        fuzz::check(bool(r), "the database does not open");
        Device d;
        d.DeviceID = fuzz::kDeviceA;
        d.APIReverseHTTP = true;
        Device other;
        other.DeviceID = fuzz::kDeviceB;
        fuzz::check((*r)->SetDevice(d) && (*r)->SetDevice(other), "the devices are not stored");
        return *r;
    }();
    static auto tunnels = std::make_shared<monitor::TunnelManager>(4);
    // Without certificates: the rules after the certificate's are fuzzed too.
    static net::Handler hold = monitor::reverseHTTPHold(tunnels, db, {.withoutCertificate = true});

    std::string buf(text);
    net::HttpReader reader(false);
    if (!reader.feed(buf) || !reader.done()) return;
    const net::HttpHead& head = reader.head();
    net::Request req;
    req.method = head.method;
    if (!net::setRequestTarget(req, head.target)) return;
    for (auto& [k, v] : head.headers) req.headers.add(k, v);
    req.body = std::move(reader.body());
    req.remoteAddr = "127.0.0.1:1";
    net::Response res;
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    bool done = false;
    asio::co_spawn(io, hold(req, res), [&](std::exception_ptr e) {
        done = true;
        guard.reset();
        if (e) fuzz::failed("the hold route threw");
    });
    io.run();
    fuzz::check(done, "the hold route did not finish");
    if (!res.takeOver) {
        fuzz::check(res.status >= 400 && res.status < 600, "a refused hold without an error status");
        return;
    }
    auto form = req.form();
    fuzz::check(bool(form), "a hold taken over with a form that does not read");
    std::string id;
    for (auto& [k, v] : *form)
        if (k == "deviceid") {
            id = v;
            break;
        }
    fuzz::check(id == fuzz::kDeviceA, "a connection held for a device not set for reverse HTTP");
}

void answerThenTunnel(std::string_view first) {
    std::string wire = std::string(monitor::kHoldAnswer) + std::string(first);
    auto a = tunnel::readHoldAnswer(wire);
    fuzz::check(a && *a, "the server's hold answer does not read");
    fuzz::check((*a)->code == 200 && (*a)->early == first, "the hold answer does not hand over the tunnel's bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    auto text = fuzz::asText(data + 2, size - 2);
    switch (data[0] % 3) {
    case 0: agentReadsAnswer(1 + data[1] % 64, text); break;
    case 1: serverHolds(text); break;
    default: answerThenTunnel(text); break;
    }
    return 0;
}
