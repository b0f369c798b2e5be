// Device addressing: the resolver gives pollers a device record with an
// address, asking Syncthing global discovery (through a cache) when the
// record has none.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "monitor/httpclient.hpp"
#include "store/db.hpp"

namespace tavro::monitor {

// The address of every reverse-HTTP device: never dialled.
inline constexpr const char* kReverseHTTPAddress = "127.255.255.255";
// The public global discovery servers.
inline constexpr const char* kDiscoveryV4 = "https://discovery-v4.syncthing.net/v2/";
inline constexpr const char* kDiscoveryV6 = "https://discovery-v6.syncthing.net/v2/";

class Addresser {
public:
    virtual ~Addresser() = default;
    virtual boost::asio::awaitable<Result<std::string>> Lookup(std::string deviceID) = 0;
};

class Discovery {
public:
    Discovery(std::string server, std::shared_ptr<HttpClient> cli) : server_(std::move(server)), cli_(std::move(cli)) {}
    // The hosts a device announced over TCP (or KCP), sorted; possibly empty.
    boost::asio::awaitable<Result<std::vector<std::string>>> lookupIP(std::string deviceID);
    const std::string& server() const { return server_; }

private:
    std::string server_;
    std::shared_ptr<HttpClient> cli_;
};

class DiscoveryAddresser : public Addresser {
public:
    explicit DiscoveryAddresser(std::vector<Discovery> discos) : discos_(std::move(discos)) {}
    boost::asio::awaitable<Result<std::string>> Lookup(std::string deviceID) override;
    const std::vector<Discovery>& discos() const { return discos_; }

private:
    std::vector<Discovery> discos_;
};

std::shared_ptr<DiscoveryAddresser> newDiscoveryAddresser(std::shared_ptr<HttpClient> client,
                                                          const std::vector<std::string>& servers);

// Caches answers (15 minutes, failures 5 minutes) and runs one lookup at a
// time for the whole process.
class CachedAddresser : public Addresser {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit CachedAddresser(std::shared_ptr<Addresser> next, Clock now = {});
    boost::asio::awaitable<Result<std::string>> Lookup(std::string deviceID) override;

    std::chrono::steady_clock::duration cacheTime = std::chrono::minutes(15);
    std::chrono::steady_clock::duration negCacheTime = std::chrono::minutes(5);

private:
    struct Entry {
        Error error;
        std::string result;
        std::chrono::steady_clock::time_point when;
    };
    Semaphore mut_{1};
    std::map<std::string, Entry> results_;
    std::shared_ptr<Addresser> next_;
    Clock now_;
};

class Resolver {
public:
    Resolver(std::shared_ptr<DB> db, std::shared_ptr<Addresser> addresser) : db_(std::move(db)), addresser_(std::move(addresser)) {}
    // The device record with an address filled in (not written back).
    boost::asio::awaitable<Result<Device>> Resolve(std::string deviceID);
    Addresser& addresser() { return *addresser_; }

private:
    std::shared_ptr<DB> db_;
    std::shared_ptr<Addresser> addresser_;
};

std::shared_ptr<Resolver> setupResolver(bool disableV4, bool disableV6, const std::vector<std::string>& custom,
                                        std::shared_ptr<DB> db, std::shared_ptr<HttpClient> client);

}  // namespace tavro::monitor
