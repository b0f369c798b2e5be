/*
 * Finds the address at which a device is reached. Resolver::Resolve loads the device record and
 * asks its addresser only when the record gives no address. setupResolver puts a cache in front of
 * an addresser that tries the discovery servers one after another, and each server's answer is
 * reduced to a sorted list of bare hosts, of which the first is used. Failed lookups are cached as
 * well as good ones, each kind with its own lifetime.
 */
#include "monitor/discovery.hpp"

#include <algorithm>
#include <cctype>

#include "common/format.hpp"
#include "monitor/devicejson.hpp"
#include "monitor/mmetrics.hpp"

namespace tavro::monitor {

namespace asio = boost::asio;

namespace {

// Host of an announced address "scheme://host:port" when the scheme is tcp or
// kcp and a host and port are present; empty otherwise.
std::string announcedHost(std::string_view addr) {
    size_t sep = addr.find("://");
    if (sep == std::string_view::npos || sep == 0) return {};
    std::string scheme(addr.substr(0, sep));
    for (auto& c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (scheme != "tcp" && scheme != "kcp") return {};
    std::string_view rest = addr.substr(sep + 3);
    std::string_view hostport = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = hostport.rfind('@'); at != std::string_view::npos) hostport = hostport.substr(at + 1);
    std::string_view host;
    // An IPv6 host must be in brackets, and is returned without them: "[2001:db8::1]:22000" gives
    // "2001:db8::1".
    if (!hostport.empty() && hostport.front() == '[') {
        size_t close = hostport.find(']');
        if (close == std::string_view::npos) return {};
        host = hostport.substr(1, close - 1);
        std::string_view after = hostport.substr(close + 1);
        if (after.empty() || after.front() != ':') return {};
    } else {
        size_t colon = hostport.find(':');
        if (colon == std::string_view::npos) return {};
        // Without brackets, "2001:db8::1:22000" does not tell where the address ends and the port
        // begins.
        if (hostport.find(':', colon + 1) != std::string_view::npos) return {};  // too many colons
        host = hostport.substr(0, colon);
    }
    return std::string(host);
}

}  // namespace

asio::awaitable<Result<std::vector<std::string>>> Discovery::lookupIP(std::string deviceID) {
    HttpRequest req;
    req.method = "GET";
    req.url = server_ + "?device=" + deviceID;
    // A discovery answer names the addresses of one device: a few hundred
    // bytes.
    req.maxAnswerBytes = 64 * 1024;
    auto r = co_await cli_->Do(std::move(req));
    if (!r) {
        metrics::counterAdd("tavro_discovery_requests_total", {"error"});
        co_return fail(errorf("discovery lookup: %w", r.error()));
    }
    std::vector<std::string> addrs;
    auto st = decodeDiscoveryAnswer(*r, addrs);
    if (!st) {
        metrics::counterAdd("tavro_discovery_requests_total", {"unmarshal"});
        co_return fail(errorf("discovery lookup: unmarshal: %w", st.error()));
    }
    // An answer without addresses is a result and not an error; the caller goes on to the next
    // server as it does after a failure.
    if (addrs.empty()) {
        metrics::counterAdd("tavro_discovery_requests_total", {"noAddresses"});
        co_return std::vector<std::string>{};
    }
    std::vector<std::string> hosts;
    for (const auto& a : addrs) {
        std::string h = announcedHost(a);
        if (!h.empty()) hosts.push_back(std::move(h));
    }
    std::sort(hosts.begin(), hosts.end());
    metrics::counterAdd("tavro_discovery_requests_total", {"success"});
    co_return hosts;
}

// Servers are asked in order until one yields a host, so a later one is reached only when those
// before it failed or had nothing usable. Their separate errors are not passed on; the caller sees
// errAddressNotFound.
asio::awaitable<Result<std::string>> DiscoveryAddresser::Lookup(std::string deviceID) {
    for (auto& d : discos_) {
        auto r = co_await d.lookupIP(deviceID);
        if (r && !r->empty()) co_return r->front();
    }
    co_return fail(errorf("resolving address: %w", errAddressNotFound));
}

std::shared_ptr<DiscoveryAddresser> newDiscoveryAddresser(std::shared_ptr<HttpClient> client,
                                                          const std::vector<std::string>& servers) {
    std::vector<Discovery> ds;
    for (const auto& s : servers) ds.emplace_back(s, client);
    return std::make_shared<DiscoveryAddresser>(std::move(ds));
}

CachedAddresser::CachedAddresser(std::shared_ptr<Addresser> next, Clock now) : next_(std::move(next)), now_(std::move(now)) {
    if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

asio::awaitable<Result<std::string>> CachedAddresser::Lookup(std::string deviceID) {
    co_await mut_.take(1);
    // Gives the permit back on every way out, be it a cached answer, a fresh one or an exception.
    struct Release {
        Semaphore& s;
        ~Release() { s.give(1); }
    } release{mut_};
    // Read after the wait for the permit, so an entry's age includes the time spent waiting.
    auto now = now_();
    auto it = results_.find(deviceID);
    if (it != results_.end()) {
        if (it->second.error && now - it->second.when < negCacheTime) co_return fail(it->second.error);
        if (!it->second.error && now - it->second.when < cacheTime) co_return it->second.result;
    }
    auto r = co_await next_->Lookup(deviceID);
    Entry e;
    if (r) e.result = *r;
    else e.error = r.error();
    // The clock is read again because the lookup may have taken long: the lifetime counts from its
    // end. The entry replaces an older one of either kind, so a failure also displaces an expired
    // address.
    e.when = now_();
    results_[deviceID] = e;
    co_return r;
}

asio::awaitable<Result<Device>> Resolver::Resolve(std::string deviceID) {
    auto d = db_->GetDevice(deviceID);
    if (!d) co_return fail(d.error());
    Device dev = std::move(*d);
    // Replaces even a stored address, and so also keeps such a device from being looked up.
    if (dev.APIReverseHTTP) dev.APIAddress = kReverseHTTPAddress;
    if (dev.APIAddress.empty()) {
        auto a = co_await addresser_->Lookup(deviceID);
        if (!a) co_return fail(a.error());
        // Set in the returned copy only; the database record keeps its empty address, and the next
        // Resolve asks the addresser again.
        dev.APIAddress = *a;
    }
    co_return dev;
}

std::shared_ptr<Resolver> setupResolver(bool disableV4, bool disableV6, const std::vector<std::string>& custom,
                                        std::shared_ptr<DB> db, std::shared_ptr<HttpClient> client) {
    // The order here is the order of asking: the built-in servers first, then the custom ones.
    // With both disabled and none given, the list is empty and a lookup ends in errAddressNotFound
    // without a request.
    std::vector<std::string> servers;
    if (!disableV4) servers.push_back(kDiscoveryV4);
    if (!disableV6) servers.push_back(kDiscoveryV6);
    for (const auto& c : custom) servers.push_back(c);
    auto cached = std::make_shared<CachedAddresser>(newDiscoveryAddresser(std::move(client), servers));
    return std::make_shared<Resolver>(std::move(db), std::move(cached));
}

}  // namespace tavro::monitor
