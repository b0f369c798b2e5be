// Discovery lookups, the address cache and the resolver.
#include <gtest/gtest.h>

#include "fakedb.hpp"
#include "monitor/discovery.hpp"
#include "monitor/mmetrics.hpp"
#include "scriptclient.hpp"
#include "testutil.hpp"

using namespace tavro;
using namespace tavro::monitor;
using tavro::testing::FakeDB;
using tavro::testing::runCo;
using tavro::testing::ScriptClient;
namespace asio = boost::asio;

// Drives address discovery without a network, from a server's HTTP answer up to a resolved device.
// A scripted client plays the discovery servers, counting and slow sources stand behind the cache,
// and FakeDB supplies the device records. Lookups flow from Resolver to an addresser and from
// there to Discovery and its client; the tests begin at the innermost step and work outwards.
// Coroutines are run from plain test code through runCo, and cache expiry follows a clock variable
// that the test moves by hand.
TEST(Discovery, LookupIPAnswers) {
    struct C {
        const char* name;
        HttpResult answer;
        bool ok;
        std::vector<std::string> hosts;
        const char* metric;
        const char* err;
    };
    std::vector<C> cases = {
        {"tcp and quic", HttpResult(R"({"addresses":["tcp://203.0.113.5:22000","quic://198.51.100.1:22000"]})"), true, {"203.0.113.5"}, "success", ""},
        {"byte order", HttpResult(R"({"Addresses":["tcp://10.0.0.9:22000","tcp://10.0.0.10:22000"]})"), true, {"10.0.0.10", "10.0.0.9"}, "success", ""},
        {"tcp4 and relay only", HttpResult(R"({"addresses":["tcp4://192.0.2.1:22000","relay://192.0.2.2:22067/?id=X"]})"), true, {}, "success", ""},
        {"ipv6 and no port", HttpResult(R"({"addresses":["tcp://[2001:db8::1]:22000","tcp://192.0.2.9","kcp://192.0.2.8:22020"]})"), true, {"192.0.2.8", "2001:db8::1"}, "success", ""},
        {"no addresses", HttpResult(R"({"seen":"x"})"), true, {}, "noAddresses", ""},
        {"bad json", HttpResult("{"), false, {}, "unmarshal", "discovery lookup: unmarshal: "},
        {"http error", fail(httpError(404, "404 Not Found")), false, {}, "error", "discovery lookup: 404 Not Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cli = std::make_shared<ScriptClient>([&](const HttpRequest&) { return c.answer; });
        Discovery d("https://disco.example/v2/?x=1", cli);
        // The counter carries over from case to case and four cases share the success label, so
        // the check is for growth by one, not for an absolute value.
        double before = metrics::value("tavro_discovery_requests_total", {c.metric});
        auto r = runCo(d.lookupIP("DEV-ID"));
        EXPECT_EQ(metrics::value("tavro_discovery_requests_total", {c.metric}), before + 1);
        ASSERT_EQ(cli->requests.size(), 1u);
        // The query is appended as it is, without identity attributes.
        EXPECT_EQ(cli->requests[0].url, "https://disco.example/v2/?x=1?device=DEV-ID");
        EXPECT_FALSE(cli->requests[0].expectedDeviceID);
        EXPECT_FALSE(cli->requests[0].reverseHTTP);
        // A mismatch has to end the test here, since the next lines read either the value or the
        // error, and only one of them exists.
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) EXPECT_EQ(*r, c.hosts);
        else EXPECT_TRUE(r.error().message().starts_with(c.err)) << r.error().message();
    }
}

TEST(Discovery, AddresserAsksServersInOrder) {
    auto cli = std::make_shared<ScriptClient>([](const HttpRequest& r) -> HttpResult {
        if (r.url.starts_with("https://a/")) return fail(Error("connection refused"));
        if (r.url.starts_with("https://b/")) return std::string(R"({"addresses":["relay://x:1"]})");
        return std::string(R"({"addresses":["tcp://192.0.2.3:22000"]})");
    });
    auto d = newDiscoveryAddresser(cli, {"https://a/", "https://b/", "https://c/"});
    auto r = runCo(d->Lookup("D"));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "192.0.2.3");
    // Three requests show that neither the refused connection at the first server nor the answer
    // without a usable host at the second ended the search.
    EXPECT_EQ(cli->requests.size(), 3u);

    auto none = newDiscoveryAddresser(cli, {});
    auto e = runCo(none->Lookup("D"));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "resolving address: no discovery results");
    EXPECT_TRUE(e.error().is(errAddressNotFound));
}

namespace {
class CountingAddresser : public Addresser {
public:
    int calls = 0;
    bool failing = false;
    // The id is taken by value so that it lives in the coroutine frame; a reference could dangle
    // if the coroutine ran after the caller's string was gone.
    asio::awaitable<Result<std::string>> Lookup(std::string id) override {
        ++calls;
        if (failing) co_return fail(errorf("resolving address: %w", errAddressNotFound));
        co_return "host-of-" + id;
    }
};
}  // namespace

TEST(Discovery, CacheKeepsAnswersFifteenMinutesAndFailuresFive) {
    auto next = std::make_shared<CountingAddresser>();
    auto now = std::chrono::steady_clock::time_point{};
    // The clock lambda captures now by reference, so moving the variable is all it takes to age
    // the entries.
    CachedAddresser c(next, [&] { return now; });
    EXPECT_EQ(*runCo(c.Lookup("A")), "host-of-A");
    now += std::chrono::minutes(14);
    EXPECT_EQ(*runCo(c.Lookup("A")), "host-of-A");
    EXPECT_EQ(next->calls, 1);
    // The entry is stale at exactly 15 minutes, not only after it: the second query raises the
    // count to 2.
    now += std::chrono::minutes(1);
    EXPECT_EQ(*runCo(c.Lookup("A")), "host-of-A");
    EXPECT_EQ(next->calls, 2);

    next->failing = true;
    auto e = runCo(c.Lookup("B"));
    ASSERT_FALSE(e);
    // From here on the source would succeed, so a failure at minute 19 can only be the entry
    // stored at minute 15. At minute 20 that entry has expired and the source is asked again.
    next->failing = false;
    now += std::chrono::minutes(4);
    e = runCo(c.Lookup("B"));  // the cached failure, no new query
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().is(errAddressNotFound));
    EXPECT_EQ(next->calls, 3);
    now += std::chrono::minutes(1);
    EXPECT_EQ(*runCo(c.Lookup("B")), "host-of-B");
    EXPECT_EQ(next->calls, 4);
}

TEST(Discovery, ConcurrentLookupsRunOneAtATime) {
    // A slow source: a second caller for the same device waits and then
    // finds the fresh entry.
    class Slow : public Addresser {
    public:
        int calls = 0, inFlight = 0, maxInFlight = 0;
        asio::awaitable<Result<std::string>> Lookup(std::string) override {
            ++calls;
            maxInFlight = std::max(maxInFlight, ++inFlight);
            // The wait suspends this lookup so that the other callers get to run meanwhile.
            // Without it each lookup would finish before the next began, and an overlap could
            // never show in maxInFlight.
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
            co_await t.async_wait(asio::use_awaitable);
            --inFlight;
            co_return std::string("h");
        }
    };
    auto slow = std::make_shared<Slow>();
    auto c = std::make_shared<CachedAddresser>(slow);
    runCo([&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        // The lookups are detached and the outer coroutine returns at once, so the counts checked
        // below rely on runCo running the spawned work to its end as well.
        for (const char* id : {"A", "A", "B", "A"}) asio::co_spawn(ex, c->Lookup(id), asio::detached);
        co_return 0;
    }());
    EXPECT_EQ(slow->calls, 2);  // A once, B once
    EXPECT_EQ(slow->maxInFlight, 1);
}

TEST(Resolver, AddressRules) {
    auto db = std::make_shared<FakeDB>();
    auto addr = std::make_shared<CountingAddresser>();
    Resolver r(db, addr);
    // The three records cover the choices in turn: reverse HTTP replaces even a configured address
    // but keeps the port, a configured address is used as it is, and an empty one leads to a
    // lookup.
    Device rev{.DeviceID = "REV", .APIPort = 8384, .APIAddress = "192.0.2.7", .APIReverseHTTP = true};
    Device fixed{.DeviceID = "FIX", .APIPort = 8384, .APIAddress = "2001:db8::1"};
    Device disco{.DeviceID = "DIS", .APIPort = 9000};
    db->put(rev);
    db->put(fixed);
    db->put(disco);

    auto d = runCo(r.Resolve("REV"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->APIAddress, "127.255.255.255");
    EXPECT_EQ(d->APIPort, 8384);
    d = runCo(r.Resolve("FIX"));
    EXPECT_EQ(d->Address(), "[2001:db8::1]:8384");
    d = runCo(r.Resolve("DIS"));
    EXPECT_EQ(d->APIAddress, "host-of-DIS");
    EXPECT_EQ(addr->calls, 1);  // only the device without an address asked
    EXPECT_EQ(db->devices["DIS"].APIAddress, "");  // not written back

    auto missing = runCo(r.Resolve("NOPE"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(errNotFound));
    EXPECT_EQ(missing.error().message(), "device: not found");

    // Both standard servers disabled and no custom one: fails at once.
    auto cli = std::make_shared<ScriptClient>([](const HttpRequest&) { return HttpResult{}; });
    auto none = setupResolver(true, true, {}, db, cli);
    auto e = runCo(none->Resolve("DIS"));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "resolving address: no discovery results");
    EXPECT_TRUE(cli->requests.empty());

    // The standard servers come first, then the custom ones in order.
    auto all = setupResolver(false, false, {"https://mine.example/v2/"}, db, cli);
    // No scripted answer yields a host, so the whole server list is walked. The client is shared
    // with the case above, which sent nothing, so all three requests belong to this lookup.
    runCo(all->Resolve("DIS"));
    auto reqs = cli->snapshot();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_TRUE(reqs[0].url.starts_with(kDiscoveryV4));
    EXPECT_TRUE(reqs[1].url.starts_with(kDiscoveryV6));
    EXPECT_EQ(reqs[2].url, "https://mine.example/v2/?device=DIS");
}
