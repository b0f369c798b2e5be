/*
 * Plays many Syncthing devices over HTTPS, telling them apart by the X-API-Key of a request. Every
 * accepted connection runs serve(), which reads a request, lets handle() turn it into an Answer
 * under the mutex, then applies padding, silence, latency or event waiting with the lock released
 * before it writes. Device state sits in one map; the ticker, a posted configuration and the emit
 * calls append events there and cancel the timers of held polls, which then look again. Coroutines
 * and posted handlers share ownership of Impl, so it can outlive SimServer. stop() only posts the
 * shutdown, so the io_context has to run for it to happen.
 */
#include "simserver.hpp"

#include <openssl/sha.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "common/deviceid.hpp"
#include "common/format.hpp"
#include "common/httpstatus.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "net/httpwire.hpp"
#include "net/tlsconn.hpp"

namespace tavro::devicesim {

namespace asio = boost::asio;
using asio::ip::tcp;
using net::HttpHead;
using net::HttpReader;
using net::TlsConn;

namespace {

// The ID is a SHA-256 over a fixed prefix and the key, so a key has the same ID in every run and
// process. Changing the seed text changes all device IDs.
std::string idForKey(const std::string& key) {
    DeviceDigest d{};
    std::string seed = "simulated device " + key;
    SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), d.data());
    return deviceIDFromDigest(d);
}

// The result includes the surrounding quotes; callers paste it directly behind a colon or use it
// as an object key.
std::string jstr(std::string_view s) {
    std::string out;
    appendJSONString(out, s);
    return out;
}

// The JSON is built once when the event is pushed; id and type are kept beside it so that polls
// can filter without parsing.
struct SimEvent {
    int64_t id;
    std::string type;
    std::string json;  // the whole event object
};

// files, bytes and sequence move forward on each emitted summary, so successive summaries of one
// folder differ.
struct FolderState {
    std::string id;
    std::string label;
    int64_t files;
    int64_t bytes;
    int64_t sequence;
};

// One simulated device. Once the server runs, its fields are read and changed with Impl::mu held.
struct Device {
    std::string key, id, name;
    std::string address;  // own listener, when given one
    // Keeps a device from being counted twice in devicesPolledSinceMark before the next mark.
    bool polledSinceMark = false;
    bool readBackPending = false;  // the GET after a posted configuration
    std::vector<std::string> peers;  // device IDs
    // Parallel to peers: the same index names the same device.
    std::vector<std::string> peerNames;
    std::vector<FolderState> folders;
    std::string config;  // empty: generated
    SimBehaviour behaviour;
    // Always one above the newest event's ID. It starts at 1, so a poll with since=0 gets
    // everything still queued.
    int64_t nextEventID = 1;
    std::deque<SimEvent> events;
    // Not owned: the timers live in serve() frames, and a Registration adds and removes them under
    // the lock.
    std::list<asio::steady_timer*> waiters;
    Time started = timeNow();
};

}  // namespace

// Has to be owned by a shared_ptr, since tick(), pushEvent(), serve() and acceptLoop() call
// shared_from_this() to keep it alive while they are pending.
struct SimServer::Impl : std::enable_shared_from_this<SimServer::Impl> {
    asio::io_context& io;
    SimOptions opts;
    SSL_CTX* ctx;
    // Guards byKey, conns, rng and the SinceMark counters. The atomics are outside it because
    // serve() changes some of them without the lock.
    mutable std::mutex mu;
    std::map<std::string, Device> byKey;
    // Creation order. byKey sorts as text, with "simkey-10" ahead of "simkey-2", so listings,
    // neighbours and per-device addresses go by this vector instead.
    std::vector<std::string> keys;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::vector<std::unique_ptr<tcp::acceptor>> deviceAcceptors;
    // Event polls waiting right now; it goes up and down with Registration.
    std::atomic<uint64_t> held{0};
    std::atomic<uint64_t> handshakes{0};
    std::atomic<uint64_t> resumed{0};
    // A status poll is counted at its GET of the configuration, not at its other requests.
    uint64_t pollsSinceMark = 0;
    uint64_t devicesPolledSinceMark = 0;
    uint64_t configPostsSinceMark = 0;
    asio::steady_timer ticker;
    bool stopped = false;
    std::atomic<uint64_t> served{0};
    // The fixed seed makes simulated failures repeat from run to run when requests arrive in the
    // same order.
    std::mt19937_64 rng{42};
    // Not owned: each pointer belongs to a serve() frame, which takes it out before the connection
    // is destroyed.
    std::set<TlsConn*> conns;

    // Works in two passes: all devices must exist with their IDs before the second pass can link
    // them as peers.
    Impl(asio::io_context& io_, SimOptions o) : io(io_), opts(std::move(o)), ctx(net::newSelfSignedServerContext()), ticker(io_) {
        // A negative device count is treated as zero.
        int n = std::max(opts.devices, 0);
        for (int i = 0; i < n; ++i) {
            Device d;
            d.key = opts.keyPrefix + std::to_string(opts.firstIndex + i);
            d.id = idForKey(d.key);
            d.name = strprintf("sim-device-%d", opts.firstIndex + i);
            keys.push_back(d.key);
            // The key is copied before the device is moved from, because a pair constructs its
            // first member ahead of its second.
            byKey.emplace(d.key, std::move(d));
        }
        // Closes both ways to resume a TLS session, tickets and the server's cache, so each
        // connection costs a full handshake and the resumed counter stays at zero.
        if (!opts.resumption) {
            SSL_CTX_set_num_tickets(ctx, 0);
            SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
            SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        }
        static const char* labels[] = {"Documents", "Photos", "Projects", "Music", "Backups"};
        for (int i = 0; i < n; ++i) {
            Device& d = byKey[keys[i]];
            if (n > 1) {
                // Devices form a ring: the previous neighbour comes first, then the next. With n =
                // 5, device 0 gets devices 4 and 1. The order matters, as the connections answer
                // reports the first peer as the connected one.
                for (int off : {n - 1, 1}) {
                    int j = (i + off) % n;
                    if (j == i) continue;
                    const Device& p = byKey[keys[j]];
                    // With two devices both offsets lead to the same neighbour, which must be
                    // listed once.
                    if (std::find(d.peers.begin(), d.peers.end(), p.id) != d.peers.end()) continue;
                    d.peers.push_back(p.id);
                    d.peerNames.push_back(p.name);
                }
            }
            // Dividing by two pairs devices up: 0 and 1 both get fold0-0000, 2 and 3 get
            // fold0-0001. The modulo keeps the number at four digits, so IDs repeat after 20000
            // devices. Labels repeat from the sixth folder on.
            for (int f = 0; f < opts.foldersPerDevice; ++f) {
                // Neighbouring devices share folders with the same IDs.
                d.folders.push_back(FolderState{strprintf("fold%d-%04d", f, (i / 2) % 10000), labels[f % 5],
                                                100 + 10 * f, 1 << 20, 1});
            }
        }
    }

    ~Impl() { SSL_CTX_free(ctx); }

    // Rebuilt from the device on each call and never stored; a posted configuration takes its
    // place. Callers hold mu. Only IDs, names, folders, peers and the API key vary between
    // devices, the rest is fixed text.
    std::string generatedConfig(const Device& d) const {
        std::string folders = "[";
        for (size_t f = 0; f < d.folders.size(); ++f) {
            if (f) folders += ",";
            // A folder is shared with the device itself, listed first, and with all its peers.
            std::string devs = "{\"deviceID\":" + jstr(d.id) + ",\"introducedBy\":\"\",\"encryptionPassword\":\"\"}";
            for (auto& p : d.peers) devs += ",{\"deviceID\":" + jstr(p) + ",\"introducedBy\":\"\",\"encryptionPassword\":\"\"}";
            folders += "{\"id\":" + jstr(d.folders[f].id) + ",\"label\":" + jstr(d.folders[f].label) +
                       ",\"filesystemType\":\"basic\",\"path\":" + jstr("/home/sim/" + d.folders[f].label) +
                       ",\"type\":\"sendreceive\",\"devices\":[" + devs +
                       "],\"rescanIntervalS\":3600,\"fsWatcherEnabled\":true,\"fsWatcherDelayS\":10,"
                       "\"ignorePerms\":false,\"autoNormalize\":true,\"minDiskFree\":{\"value\":1,\"unit\":\"%\"},"
                       "\"versioning\":{\"type\":\"\",\"params\":{},\"cleanupIntervalS\":3600,\"fsPath\":\"\",\"fsType\":\"basic\"},"
                       "\"copiers\":0,\"pullerMaxPendingKiB\":0,\"hashers\":0,\"order\":\"random\",\"ignoreDelete\":false,"
                       "\"scanProgressIntervalS\":0,\"pullerPauseS\":0,\"maxConflicts\":10,\"disableSparseFiles\":false,"
                       "\"disableTempIndexes\":false,\"paused\":false,\"weakHashThresholdPct\":25,\"markerName\":\".stfolder\","
                       "\"copyOwnershipFromParent\":false,\"modTimeWindowS\":0,\"maxConcurrentWrites\":2,"
                       "\"disableFsync\":false,\"blockPullOrder\":\"standard\",\"copyRangeMethod\":\"standard\","
                       "\"caseSensitiveFS\":false,\"junctionsAsDirs\":false}";
        }
        folders += "]";
        auto devEntry = [](const std::string& id, const std::string& name) {
            return "{\"deviceID\":" + jstr(id) + ",\"name\":" + jstr(name) +
                   ",\"addresses\":[\"dynamic\"],\"compression\":\"metadata\",\"certName\":\"\",\"introducer\":false,"
                   "\"skipIntroductionRemovals\":false,\"introducedBy\":\"\",\"paused\":false,\"allowedNetworks\":[],"
                   "\"autoAcceptFolders\":false,\"maxSendKbps\":0,\"maxRecvKbps\":0,\"ignoredFolders\":[],"
                   "\"maxRequestKiB\":0,\"untrusted\":false,\"remoteGUIPort\":0}";
        };
        // The device's own entry leads the list, followed by the peers, whose names are looked up
        // by the same index.
        std::string devices = "[" + devEntry(d.id, d.name);
        for (size_t p = 0; p < d.peers.size(); ++p) devices += "," + devEntry(d.peers[p], d.peerNames[p]);
        devices += "]";
        return "{\"version\":35,\"folders\":" + folders + ",\"devices\":" + devices +
               ",\"gui\":{\"enabled\":true,\"address\":\"127.0.0.1:8384\",\"unixSocketPermissions\":\"\",\"user\":\"\","
               "\"password\":\"\",\"authMode\":\"static\",\"useTLS\":true,\"apiKey\":" + jstr(d.key) +
               ",\"insecureAdminAccess\":false,\"theme\":\"default\",\"debugging\":false,"
               "\"insecureSkipHostcheck\":false,\"insecureAllowFrameLoading\":false},"
               "\"ldap\":{\"address\":\"\",\"bindDN\":\"\",\"transport\":\"plain\",\"insecureSkipVerify\":false,\"searchBaseDN\":\"\",\"searchFilter\":\"\"},"
               "\"options\":{\"listenAddresses\":[\"default\"],\"globalAnnounceServers\":[\"default\"],"
               "\"globalAnnounceEnabled\":true,\"localAnnounceEnabled\":true,\"localAnnouncePort\":21027,"
               "\"localAnnounceMCAddr\":\"[ff12::8384]:21027\",\"maxSendKbps\":0,\"maxRecvKbps\":0,"
               "\"reconnectionIntervalS\":60,\"relaysEnabled\":true,\"relayReconnectIntervalM\":10,"
               "\"startBrowser\":false,\"natEnabled\":true,\"natLeaseMinutes\":60,\"natRenewalMinutes\":30,"
               "\"natTimeoutSeconds\":10,\"urAccepted\":-1,\"urSeen\":3,\"urUniqueId\":\"\","
               "\"urURL\":\"https://data.syncthing.net/newdata\",\"urPostInsecurely\":false,\"urInitialDelayS\":1800,"
               "\"restartOnWakeup\":true,\"autoUpgradeIntervalH\":0,\"upgradeToPreReleases\":false,"
               "\"keepTemporariesH\":24,\"cacheIgnoredFiles\":false,\"progressUpdateIntervalS\":5,"
               "\"limitBandwidthInLan\":false,\"minHomeDiskFree\":{\"value\":1,\"unit\":\"%\"},"
               "\"releasesURL\":\"https://upgrades.syncthing.net/meta.json\",\"alwaysLocalNets\":[],"
               "\"overwriteRemoteDeviceNamesOnConnect\":false,\"tempIndexMinBlocks\":10,"
               "\"unackedNotificationIDs\":[],\"trafficClass\":0,\"setLowPriority\":true,\"maxFolderConcurrency\":0,"
               "\"crURL\":\"https://crash.syncthing.net/newcrash\",\"crashReportingEnabled\":false,"
               "\"stunKeepaliveStartS\":180,\"stunKeepaliveMinS\":20,\"stunServers\":[\"default\"],"
               "\"databaseTuning\":\"auto\",\"maxConcurrentIncomingRequestKiB\":0,\"announceLANAddresses\":true,"
               "\"sendFullIndexOnUpgrade\":false,\"featureFlags\":[],\"connectionLimitEnough\":0,"
               "\"connectionLimitMax\":0,\"insecureAllowOldTLSVersions\":false},"
               "\"remoteIgnoredDevices\":[],\"defaults\":{\"folder\":{\"id\":\"\",\"label\":\"\",\"path\":\"~\","
               "\"type\":\"sendreceive\",\"devices\":[{\"deviceID\":" + jstr(d.id) + "}]},\"device\":{\"deviceID\":\"\","
               "\"name\":\"\",\"addresses\":[\"dynamic\"]}}}";
    }

    // ---- events ----

    void pushEventLocked(Device& d, const std::string& type, const std::string& data) {
        // The caller holds mu. IDs are counted per device without gaps, and data is pasted in
        // unescaped, so it must already be valid JSON.
        SimEvent e;
        e.id = d.nextEventID++;
        e.type = type;
        e.json = "{\"id\":" + std::to_string(e.id) + ",\"globalID\":" + std::to_string(e.id) + ",\"time\":" +
                 jstr(formatRFC3339(timeNow())) + ",\"type\":" + jstr(type) + ",\"data\":" + data + "}";
        // The queue keeps the newest 1000 events. After 1500 pushes it holds IDs 501 to 1500, and
        // a client asking since=100 gets no sign of the missing 400.
        d.events.push_back(std::move(e));
        while (d.events.size() > 1000) d.events.pop_front();
        // The list is emptied before the timers are cancelled. Cancelling only queues the
        // completion, so no poll resumes while the lock is held; a poll that finds nothing it
        // wants registers again with a new timer.
        auto ws = std::move(d.waiters);
        d.waiters.clear();
        for (auto* t : ws) t->cancel();  // all on the io thread or under the lock with the io thread idle
    }

    // Usable from other threads: the arguments are copied into a handler that runs on the
    // io_context, where the waiting timers belong. An unknown key is dropped silently.
    void pushEvent(const std::string& key, const std::string& type, const std::string& data) {
        auto self = shared_from_this();
        asio::post(io, [self, key, type, data] {
            std::lock_guard l(self->mu);
            auto it = self->byKey.find(key);
            if (it != self->byKey.end()) self->pushEventLocked(it->second, type, data);
        });
    }

    // The caller holds mu. Totals add 15 to the file count: the 12 directories and 3 deleted
    // entries reported beside it.
    std::string summaryData(const Device& d, const FolderState& f) const {
        // Zero to two files are shown as missing, depending on the sequence. The first summary of
        // the first folder has sequence 2 and 101 files, so 99 are in sync, needFiles is 2 and
        // needBytes is 2048.
        int64_t inSyncFiles = f.files - (f.sequence % 3);
        return "{\"folder\":" + jstr(f.id) + ",\"summary\":{\"errors\":0,\"pullErrors\":0,\"invalid\":\"\","
               "\"globalFiles\":" + std::to_string(f.files) + ",\"globalDirectories\":12,\"globalSymlinks\":0,"
               "\"globalDeleted\":3,\"globalBytes\":" + std::to_string(f.bytes) + ",\"globalTotalItems\":" +
               std::to_string(f.files + 15) + ",\"localFiles\":" + std::to_string(f.files) +
               ",\"localDirectories\":12,\"localSymlinks\":0,\"localDeleted\":3,\"localBytes\":" + std::to_string(f.bytes) +
               ",\"localTotalItems\":" + std::to_string(f.files + 15) + ",\"needFiles\":" + std::to_string(f.files - inSyncFiles) +
               ",\"needDirectories\":0,\"needSymlinks\":0,\"needDeletes\":0,\"needBytes\":" +
               std::to_string((f.files - inSyncFiles) * 1024) + ",\"needTotalItems\":0,\"receiveOnlyChangedFiles\":0,"
               "\"receiveOnlyChangedDirectories\":0,\"receiveOnlyChangedSymlinks\":0,\"receiveOnlyChangedDeletes\":0,"
               "\"receiveOnlyChangedBytes\":0,\"receiveOnlyTotalItems\":0,\"inSyncFiles\":" + std::to_string(inSyncFiles) +
               ",\"inSyncBytes\":" + std::to_string(f.bytes - (f.files - inSyncFiles) * 1024) +
               ",\"state\":\"idle\",\"stateChanged\":" + jstr(formatRFC3339(d.started)) +
               ",\"error\":\"\",\"version\":" + std::to_string(f.sequence) + ",\"sequence\":" + std::to_string(f.sequence) +
               ",\"ignorePatterns\":false,\"watchError\":\"\"}}";
    }

    // The caller holds mu throughout, so a poll woken by the first folder's event gets the lock
    // only after all folders are queued and answers with the whole batch. Counters advance before
    // the data is built, so each event carries its new sequence.
    void emitSummariesLocked(Device& d) {
        for (auto& f : d.folders) {
            f.sequence++;
            f.files += 1;
            f.bytes += 4096;
            pushEventLocked(d, "FolderSummary", summaryData(d, f));
        }
    }

    // Arms a one-shot timer that calls tick() again after each round, so the period is the
    // interval plus the round's own time. An interval of zero or less turns periodic events off.
    void tick() {
        if (opts.eventInterval.count() <= 0) return;
        ticker.expires_after(opts.eventInterval);
        auto self = shared_from_this();
        ticker.async_wait([self](const boost::system::error_code& ec) {
            // Both checks are needed: a timer that had already expired when stop() cancelled it
            // completes without an error, and then only the flag ends the chain.
            if (ec || self->stopped) return;
            {
                std::lock_guard l(self->mu);
                for (auto& [k, d] : self->byKey) {
                    // A device without folders still sends this event, with an empty folder ID.
                    self->pushEventLocked(d, "StateChanged",
                                          "{\"folder\":" + jstr(d.folders.empty() ? "" : d.folders[0].id) +
                                              ",\"from\":\"idle\",\"to\":\"scanning\"}");
                    self->emitSummariesLocked(d);
                }
            }
            self->tick();
        });
    }

    // ---- HTTP ----

    struct Answer {
        // Filled by handle() under the lock and acted on by serve() after it is released, in the
        // order padding, silence, latency, wait. since, types and timeout matter only together
        // with wait.
        int code = 200;
        std::string body;
        std::string contentType = "application/json";
        // Sent as X-Syncthing-Id. It stays empty, and the header is left out, for /sim/stats,
        // /sim/devices and an unknown key.
        std::string id;
        bool silent = false;
        size_t padTo = 0;
        int latencyMs = 0;
        bool wait = false;  // events long-poll
        int64_t since = 0;
        std::set<std::string> types;
        std::chrono::milliseconds timeout{0};
    };

    // Returns the decoded value of the first parameter with that name. A missing parameter and an
    // empty value both give "", which callers take as "not given".
    static std::string queryParam(std::string_view target, std::string_view name) {
        size_t q = target.find('?');
        if (q == std::string_view::npos) return {};
        std::string_view qs = target.substr(q + 1);
        while (!qs.empty()) {
            size_t amp = qs.find('&');
            std::string_view kv = qs.substr(0, amp);
            size_t eq = kv.find('=');
            // A parameter without "=" compares as a whole and yields an empty value.
            if (kv.substr(0, eq) == name) {
                std::string v(eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1));
                std::string out;
                for (size_t i = 0; i < v.size(); ++i) {
                    // An escape is decoded only when two characters follow it: "a%2Cb" becomes
                    // "a,b", while a trailing "%4" is copied as it stands.
                    if (v[i] == '%' && i + 2 < v.size()) {
                        out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
                        i += 2;
                    } else if (v[i] == '+') {
                        out += ' ';
                    } else {
                        out += v[i];
                    }
                }
                return out;
            }
            // Needed to end the loop: adding one to npos wraps to zero, so nothing would be
            // removed and the last parameter would be looked at forever.
            if (amp == std::string_view::npos) break;
            qs.remove_prefix(amp + 1);
        }
        return {};
    }

    // The caller holds mu. since is exclusive: with events 1 to 5, since=3 yields 4 and 5. An
    // empty type set lets all types through. No match gives exactly "[]", the text that handle()
    // and serve() compare with to decide on waiting.
    std::string eventsAnswerLocked(const Device& d, int64_t since, const std::set<std::string>& types) const {
        std::string out = "[";
        bool first = true;
        for (auto& e : d.events) {
            if (e.id <= since) continue;
            if (!types.empty() && !types.count(e.type)) continue;
            if (!first) out += ",";
            first = false;
            out += e.json;
        }
        return out + "]";
    }

    // Runs under one lock and never suspends. The order of the checks matters: statistics and the
    // device list need no key, and /sim/control comes before silence and failures so that a silent
    // or failing device can still be switched back.
    Answer handle(const HttpHead& h, const std::string& body) {
        Answer a;
        std::string path = h.target.substr(0, h.target.find('?'));
        std::string key = h.get("X-API-Key");
        std::lock_guard l(mu);
        if (path == "/sim/stats") {
            a.body = strprintf("{\"requests\":%d,\"heldEventPolls\":%d,\"openConnections\":%d,\"statusPolls\":%d,"
                               "\"devicesPolled\":%d,\"handshakes\":%d,\"resumed\":%d,\"configPosts\":%d}",
                               served.load(), held.load(), conns.size(), pollsSinceMark, devicesPolledSinceMark,
                               handshakes.load(), resumed.load(), configPostsSinceMark);
            // Marks after the body is built, so the reply still reports the period that ends here.
            if (queryParam(h.target, "mark") == "1") markLocked();
            return a;
        }
        if (path == "/sim/devices") {
            std::string out = "[";
            for (size_t i = 0; i < keys.size(); ++i) {
                const Device& d = byKey.at(keys[i]);
                out += (i ? "," : "") + std::string("{\"apiKey\":") + jstr(d.key) + ",\"deviceID\":" + jstr(d.id) +
                       ",\"name\":" + jstr(d.name) + "}";
            }
            a.body = out + "]";
            return a;
        }
        auto it = byKey.find(key);
        if (it == byKey.end()) {
            a.code = 403;
            a.body = "Forbidden\n";
            a.contentType = "text/plain; charset=utf-8";
            return a;
        }
        Device& d = it->second;
        // Only the response header takes the wrong ID; the status and the generated configuration
        // go on reporting the real one.
        a.id = d.behaviour.wrongID ? idForKey(d.key + "-impostor") : d.id;
        if (path == "/sim/control") {
            // A parameter left out of the request keeps the current setting.
            auto setInt = [&](const char* n, int& v) {
                auto s = queryParam(h.target, n);
                if (!s.empty()) v = std::stoi(s);
            };
            // "1" and "true" switch the flag on; other non-empty values, such as "0", switch it
            // off.
            auto setBool = [&](const char* n, bool& v) {
                auto s = queryParam(h.target, n);
                if (!s.empty()) v = s == "1" || s == "true";
            };
            setInt("latency", d.behaviour.latencyMs);
            setBool("wrongid", d.behaviour.wrongID);
            setBool("silent", d.behaviour.silent);
            // "pad=0" is a given value too, and turns padding off.
            if (auto pad = queryParam(h.target, "pad"); !pad.empty()) d.behaviour.padTo = std::stoull(pad);
            auto fs = queryParam(h.target, "fail");
            if (!fs.empty()) d.behaviour.failShare = std::stod(fs);
            auto emit = queryParam(h.target, "emit");
            // The lock is already held here, so events go in through the Locked functions rather
            // than pushEvent().
            if (emit == "FolderSummary") emitSummariesLocked(d);
            if (emit == "FolderErrors" && !d.folders.empty()) pushEventLocked(d, "FolderErrors", folderErrorsData(d.folders[0].id, 2));
            // Control answers carry the true ID, even when this very request has just switched the
            // wrong one on.
            a.id = d.id;
            a.body = "{}";
            return a;
        }
        a.silent = d.behaviour.silent;
        a.padTo = d.behaviour.padTo;
        a.latencyMs = d.behaviour.latencyMs;
        // The draw lies in [0, 1), so a share of 1 fails every request and 0 uses up no random
        // number. Returning here leaves the device untouched: a failed configuration read is not
        // counted as a poll and a failed post stores nothing. Silence and latency still apply to
        // the failure.
        if (d.behaviour.failShare > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < d.behaviour.failShare) {
            a.code = 500;
            a.body = "simulated failure\n";
            a.contentType = "text/plain; charset=utf-8";
            return a;
        }
        int64_t uptime = (timeNow().sec - d.started.sec);
        if (path == "/rest/system/status" && h.method == "GET") {
            // Some figures follow the request counter so that successive polls differ. At 1234
            // requests, alloc is 20234000, cpuPercent is 0.7 and goroutines is 74.
            a.body = "{\"alloc\":" + std::to_string(20000000 + (served % 1000) * 1000) +
                     ",\"connectionServiceStatus\":{\"tcp://0.0.0.0:22000\":{\"error\":null,\"lanAddresses\":[\"tcp://0.0.0.0:22000\"],\"wanAddresses\":[\"tcp://0.0.0.0:22000\"]}}"
                     ",\"cpuPercent\":" + std::to_string(0.5 + static_cast<double>(served % 7) / 10) +
                     ",\"discoveryEnabled\":true,\"discoveryErrors\":{},\"discoveryMethods\":5,\"discoveryStatus\":{},"
                     "\"goroutines\":" + std::to_string(60 + served % 20) + ",\"guiAddressOverridden\":false,"
                     "\"guiAddressUsed\":\"127.0.0.1:8384\",\"lastDialStatus\":{},\"myID\":" + jstr(d.id) +
                     ",\"pathSeparator\":\"/\",\"startTime\":" + jstr(formatRFC3339(d.started)) +
                     ",\"sys\":" + std::to_string(50000000) + ",\"tilde\":\"/home/sim\",\"uptime\":" + std::to_string(uptime) +
                     ",\"urVersionMax\":3}";
        } else if (path == "/rest/system/connections" && h.method == "GET") {
            std::string conns = "{";
            // Just the first peer, the previous neighbour in the ring, is shown as connected with
            // traffic; the others have empty addresses and zero bytes.
            for (size_t p = 0; p < d.peers.size(); ++p) {
                bool connected = p == 0;
                conns += (p ? "," : "") + jstr(d.peers[p]) + ":{\"address\":" +
                         jstr(connected ? "127.0.0.1:22000" : "") + ",\"at\":" + jstr(formatRFC3339(timeNow())) +
                         ",\"clientVersion\":" + jstr(connected ? "v1.19.2" : "") + ",\"connected\":" +
                         (connected ? "true" : "false") + ",\"inBytesTotal\":" + std::to_string(connected ? 123456 : 0) +
                         ",\"outBytesTotal\":" + std::to_string(connected ? 654321 : 0) +
                         ",\"paused\":false,\"type\":" + jstr(connected ? "tcp-client" : "") + ",\"crypto\":\"\"}";
            }
            conns += "}";
            a.body = "{\"connections\":" + conns + ",\"total\":{\"address\":\"\",\"at\":" + jstr(formatRFC3339(timeNow())) +
                     ",\"clientVersion\":\"\",\"connected\":false,\"inBytesTotal\":123456,\"outBytesTotal\":654321,"
                     "\"paused\":false,\"type\":\"\"}}";
        } else if (path == "/rest/system/version" && h.method == "GET") {
            a.body = "{\"arch\":\"amd64\",\"codename\":\"Fermium Flea\",\"isBeta\":false,\"isCandidate\":false,"
                     "\"isRelease\":true,\"longVersion\":\"syncthing v1.19.2 \\\"Fermium Flea\\\" (go1.19.8 linux-amd64) debian@debian 2023-05-01 00:00:00 UTC\","
                     "\"os\":\"linux\",\"stamp\":\"1682899200\",\"tags\":[],\"user\":\"debian\",\"version\":\"v1.19.2\"}";
        } else if (path == "/rest/system/config" && h.method == "GET") {
            // A posted configuration comes back byte for byte, without defaults being filled in.
            a.body = d.config.empty() ? generatedConfig(d) : d.config;
            // The last read of a status poll, unless it reads back a
            // configuration just posted.
            if (d.readBackPending) {
                // Covers a single read: after a post followed by two reads, the second read counts
                // as a poll.
                d.readBackPending = false;
            } else {
                pollsSinceMark++;
                // Three polls of one device add 3 to pollsSinceMark but 1 to
                // devicesPolledSinceMark.
                if (!d.polledSinceMark) {
                    d.polledSinceMark = true;
                    devicesPolledSinceMark++;
                }
            }
        } else if (path == "/rest/system/config" && (h.method == "POST" || h.method == "PUT")) {
            // The body only has to parse as a JSON object; its fields are not checked. Anything
            // else gets a 400 and leaves the stored configuration as it was.
            auto v = parseJSON(body);
            if (!v || !v->isObject()) {
                a.code = 400;
                a.body = "invalid configuration\n";
                a.contentType = "text/plain; charset=utf-8";
            } else {
                d.config = body;
                d.readBackPending = true;
                configPostsSinceMark++;
                // The body can be pasted into the event as its data because it has just been
                // parsed as JSON.
                pushEventLocked(d, "ConfigSaved", body);
                a.body = "";
            }
        } else if (path == "/rest/events" && h.method == "GET") {
            auto s = queryParam(h.target, "since");
            a.since = s.empty() ? 0 : std::stoll(s);
            auto ev = queryParam(h.target, "events");
            size_t pos = 0;
            // Splits a comma-separated list of types: "StateChanged,FolderSummary" gives two
            // entries. Without the parameter the set stays empty, which means no filter.
            while (!ev.empty() && pos <= ev.size()) {
                size_t c = ev.find(',', pos);
                a.types.insert(ev.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
                if (c == std::string::npos) break;
                pos = c + 1;
            }
            // The parameter is in seconds, while the option used in its absence is already in
            // milliseconds.
            auto t = queryParam(h.target, "timeout");
            a.timeout = t.empty() ? opts.eventTimeout : std::chrono::milliseconds(std::stoll(t) * 1000);
            // A device that restarted numbers its events anew: a since beyond
            // the newest event means "everything".
            if (a.since >= d.nextEventID) a.since = 0;
            // A since equal to the newest ID gives "[]", and the poll is then held until something
            // new arrives.
            a.body = eventsAnswerLocked(d, a.since, a.types);
            a.wait = a.body == "[]";
        } else {
            // A known path with a method it does not take ends here as well.
            a.code = 404;
            a.body = "404 page not found\n";
            a.contentType = "text/plain; charset=utf-8";
        }
        return a;
    }

    // The caller holds mu. readBackPending is left alone, so a read-back that falls after the mark
    // is still not counted as a poll.
    void markLocked() {
        pollsSinceMark = 0;
        devicesPolledSinceMark = 0;
        configPostsSinceMark = 0;
        for (auto& [k, d] : byKey) d.polledSinceMark = false;
    }

    // Uses nothing but its arguments, so it can be called without the lock. A count of 2 names
    // dir/file-0.txt and dir/file-1.txt; zero or less gives an empty list.
    std::string folderErrorsData(const std::string& folder, int count) const {
        std::string errs = "[";
        for (int i = 0; i < count; ++i) {
            errs += (i ? "," : "") + std::string("{\"error\":") + jstr(strprintf("pull: permission denied (%d)", i)) +
                    ",\"path\":" + jstr(strprintf("dir/file-%d.txt", i)) + "}";
        }
        return "{\"folder\":" + jstr(folder) + ",\"errors\":" + errs + "]}";
    }

    // Serves one connection until the peer leaves, an error occurs or keep-alive ends. Every exit
    // is a co_return, and the locals' destructors do the cleanup.
    asio::awaitable<void> serve(tcp::socket sock) {
        auto keep = shared_from_this();  // frames may outlive the server object at shutdown
        // Held by pointer so that its address, which goes into conns, stays fixed.
        auto conn = std::make_unique<TlsConn>(std::move(sock), ctx, false);
        {
            std::lock_guard l(mu);
            // Registered ahead of the handshake, so stop() also reaches a connection still
            // negotiating, and openConnections includes it.
            conns.insert(conn.get());
        }
        // Declared after conn and therefore destroyed before it: the pointer leaves conns while
        // the connection still exists.
        struct Unreg {
            Impl* self;
            TlsConn* c;
            ~Unreg() {
                std::lock_guard l(self->mu);
                self->conns.erase(c);
            }
        } unreg{this, conn.get()};
        auto hs = co_await conn->handshake();
        if (!hs) co_return;
        handshakes++;
        if (SSL_session_reused(conn->ssl())) resumed++;
        // Outlives each reader, so whatever one request leaves in it is offered to the next reader
        // before the socket is read again.
        std::string buf;
        std::string chunk(16 * 1024, '\0');
        for (;;) {
            HttpReader reader(false);
            while (!reader.done()) {
                if (!buf.empty()) {
                    if (!reader.feed(buf)) co_return;
                    if (reader.done()) break;
                }
                // An error and a read of zero bytes both mean that the client is gone, even in the
                // middle of a request.
                auto n = co_await conn->readSome(chunk.data(), chunk.size());
                if (!n || *n == 0) co_return;
                buf.append(chunk.data(), *n);
                if (!reader.feed(buf)) co_return;
            }
            // Requests to /sim/ are left out, so watching the statistics does not change the
            // number watched. Counting comes before handle(), so refused and silent requests are
            // included.
            if (reader.head().target.rfind("/sim/", 0) != 0) served++;
            Answer a = handle(reader.head(), reader.body());
            // "pad":"ppp", makes the answer exactly padTo bytes.
            if (a.padTo > a.body.size() + 9 && a.body.starts_with("{")) {
                // The field costs 8 characters besides its filling, and 9 with the comma needed
                // before other members. A 50-byte body padded to 100 gets 41 letters; "{}" padded
                // to 100 gets 90. The condition above keeps that number positive.
                bool empty = a.body.size() <= 2;
                std::string pad = "\"pad\":\"" + std::string(a.padTo - a.body.size() - (empty ? 8 : 9), 'p') + "\"";
                // Goes right behind the opening brace. Event lists and plain-text answers do not
                // start with one and are sent unpadded.
                a.body.insert(1, empty ? pad : pad + ",");
            }
            if (a.silent) {
                // Never answer: wait until the client goes away.
                for (;;) {
                    // Further input is read only to notice the end of the connection and is thrown
                    // away. The request itself has taken effect by now, so a configuration posted
                    // to a silent device is stored.
                    auto n = co_await conn->readSome(chunk.data(), chunk.size());
                    if (!n || *n == 0) co_return;
                }
            }
            // Suspends this connection alone; others go on being served on the same io_context.
            if (a.latencyMs > 0) {
                asio::steady_timer t(io, std::chrono::milliseconds(a.latencyMs));
                boost::system::error_code ec;
                co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            if (a.wait) {
                // Fixed once, so being woken for unwanted events does not prolong the poll.
                auto deadline = std::chrono::steady_clock::now() + a.timeout;
                // This key is known to belong to a device, since handle() sets wait only after
                // finding it. The map lookups by key below therefore never create an entry.
                std::string key = reader.head().get("X-API-Key");
                for (;;) {
                    asio::steady_timer t(io, deadline);
                    // Ties the timer's place in the waiters list and the held count to a scope, so
                    // both are undone however the wait ends.
                    struct Registration {
                        Impl* self;
                        std::string key;
                        asio::steady_timer* t;
                        Registration(Impl* s, std::string k, asio::steady_timer* tm) : self(s), key(std::move(k)), t(tm) {
                            std::lock_guard l(self->mu);
                            self->byKey[key].waiters.push_back(t);
                            self->held++;
                        }
                        ~Registration() {
                            std::lock_guard l(self->mu);
                            // Finds nothing when pushEventLocked() has already taken the list,
                            // which is the normal case after a new event.
                            self->byKey[key].waiters.remove(t);
                            self->held--;
                        }
                    };
                    {
                        // The inner scope has to end before the lock below is taken: the
                        // destructor locks the same non-recursive mutex and would deadlock.
                        Registration reg(this, key, &t);
                        boost::system::error_code ec;
                        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                    }
                    // Released at the end of each round, so it is never held across a co_await.
                    std::lock_guard l(mu);
                    Device& d = byKey[key];
                    // At shutdown a held poll is dropped without an answer.
                    if (stopped) co_return;
                    a.body = eventsAnswerLocked(d, a.since, a.types);
                    // A poll of 60 seconds for FolderSummary that is woken after 10 by a
                    // StateChanged still finds "[]" and waits the remaining 50. At the deadline
                    // the empty list is sent as the answer.
                    if (a.body != "[]" || std::chrono::steady_clock::now() >= deadline) break;
                }
            }
            std::vector<std::pair<std::string, std::string>> hdrs;
            if (!a.contentType.empty()) hdrs.emplace_back("Content-Type", a.contentType);
            if (!a.id.empty()) hdrs.emplace_back("X-Syncthing-Id", a.id);
            hdrs.emplace_back("X-Syncthing-Version", "v1.19.2");
            std::string out = net::writeResponse(a.code, httpStatusText(a.code), hdrs, a.body);
            auto wr = co_await conn->writeAll(out);
            if (!wr) co_return;
            if (!reader.keepAlive()) co_return;
        }
    }

    // Runs once per listener, shared or per device. The address a client connects to does not
    // select the device; the key in its request does. Impl owns the acceptor, and self keeps both
    // alive.
    asio::awaitable<void> acceptLoop(tcp::acceptor* acc) {
        auto self = shared_from_this();
        for (;;) {
            boost::system::error_code ec;
            tcp::socket s(io);
            co_await acc->async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                // Closing the acceptor in stop() ends the loop here. Other accept errors concern a
                // single attempt, and the listener carries on.
                if (stopped || ec == asio::error::operation_aborted) co_return;
                continue;
            }
            // Each connection becomes a coroutine of its own, so a slow or silent one does not
            // hold up accepting.
            asio::co_spawn(io, self->serve(std::move(s)), asio::detached);
        }
    }
};

// shared_from_this() does not work inside a constructor, which is why the ticker is started by
// listen() and not by Impl itself.
SimServer::SimServer(asio::io_context& io, SimOptions opts) : impl_(std::make_shared<Impl>(io, std::move(opts))) {}

// Returns without waiting for connections to end; their coroutines keep Impl until the io_context
// has run or dropped them.
SimServer::~SimServer() { stop(); }

// Failures such as an invalid address or a port in use are thrown as exceptions. This call also
// starts the ticker, so periodic events depend on it even when devices have listeners of their
// own.
uint16_t SimServer::listen(const std::string& address, uint16_t port) {
    tcp::endpoint ep(asio::ip::make_address(address), port);
    impl_->acceptor = std::make_unique<tcp::acceptor>(impl_->io);
    impl_->acceptor->open(ep.protocol());
    // Lets a restarted simulator bind again while old connections on the port are still in
    // TIME_WAIT.
    impl_->acceptor->set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor->bind(ep);
    impl_->acceptor->listen(4096);
    // Asked from the socket because port 0 makes the system choose one; the caller needs the real
    // number.
    uint16_t p = impl_->acceptor->local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->acceptLoop(impl_->acceptor.get()), asio::detached);
    impl_->tick();
    return p;
}

// first is in host byte order. The first failure ends the call with false and, if err is given, a
// message; listeners opened before it stay open.
bool SimServer::listenPerDevice(uint32_t first, uint16_t port, std::string* err) {
    auto& impl = *impl_;
    for (size_t i = 0; i < impl.keys.size(); ++i) {
        uint32_t a = first + static_cast<uint32_t>(i / 250) * 256 + static_cast<uint32_t>(i % 250);
        tcp::endpoint ep(asio::ip::address_v4(a), port);
        auto acc = std::make_unique<tcp::acceptor>(impl.io);
        boost::system::error_code ec;
        acc->open(ep.protocol(), ec);
        // Each step runs only if the one before succeeded, so ec still holds the first error when
        // it is reported.
        if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acc->bind(ep, ec);
        if (!ec) acc->listen(64, ec);
        if (ec) {
            if (err) *err = strprintf("listen on %s: %s", ep.address().to_string(), ec.message());
            return false;
        }
        {
            std::lock_guard l(impl.mu);
            impl.byKey[impl.keys[i]].address = ep.address().to_string();
        }
        // The raw pointer is taken before acc is moved from; moving the unique_ptr leaves the
        // acceptor at the same address.
        asio::co_spawn(impl.io, impl.acceptLoop(acc.get()), asio::detached);
        impl.deviceAcceptors.push_back(std::move(acc));
    }
    return true;
}

// Can be called repeatedly and from another thread: the work is posted to the io_context, where
// acceptors and timers are used, and the flag makes later runs do nothing.
void SimServer::stop() {
    auto impl = impl_;
    if (!impl) return;
    asio::post(impl->io, [impl] {
        if (impl->stopped) return;
        // Set before anything is cancelled, so that each coroutine woken below finds it set and
        // ends instead of waiting again.
        impl->stopped = true;
        boost::system::error_code ec;
        if (impl->acceptor) impl->acceptor->close(ec);
        for (auto& a : impl->deviceAcceptors) a->close(ec);
        impl->ticker.cancel();
        std::lock_guard l(impl->mu);
        // The timers are only cancelled here; each poll's Registration takes its own entry off the
        // list.
        for (auto& [k, d] : impl->byKey) {
            for (auto* t : d.waiters) t->cancel();
        }
        // The pointers are valid while mu is held, because a connection has to take it to leave
        // conns before it is destroyed.
        for (auto* c : impl->conns) c->abort("simulator stopped");
    });
}

// A copy in creation order. Addresses are empty until listenPerDevice() has assigned them.
std::vector<SimDeviceInfo> SimServer::devices() const {
    std::lock_guard l(impl_->mu);
    std::vector<SimDeviceInfo> out;
    for (auto& k : impl_->keys) {
        const auto& d = impl_->byKey.at(k);
        out.push_back({d.key, d.id, d.name, d.address});
    }
    return out;
}

// Computed from the key alone, so it also answers for keys that are not simulated and ignores the
// wrongID setting.
std::string SimServer::deviceID(const std::string& key) const { return idForKey(key); }

// Replaces all settings of the device at once; an unknown key is ignored. A request already
// handled keeps the values copied into its Answer.
void SimServer::setBehaviour(const std::string& key, SimBehaviour b) {
    std::lock_guard l(impl_->mu);
    auto it = impl_->byKey.find(key);
    if (it != impl_->byKey.end()) it->second.behaviour = b;
}

void SimServer::setAllBehaviour(SimBehaviour b) {
    std::lock_guard l(impl_->mu);
    for (auto& [k, d] : impl_->byKey) d.behaviour = b;
}

// Posts its own handler rather than using pushEvent(), since the folder counters have to advance
// in the same locked step that builds the events.
void SimServer::emitFolderSummaries(const std::string& key) {
    auto impl = impl_;
    asio::post(impl->io, [impl, key] {
        std::lock_guard l(impl->mu);
        auto it = impl->byKey.find(key);
        if (it != impl->byKey.end()) impl->emitSummariesLocked(it->second);
    });
}

// The folder ID is passed on unchecked, so errors can be reported for a folder the device does not
// have.
void SimServer::emitFolderErrors(const std::string& key, const std::string& folder, int count) {
    impl_->pushEvent(key, "FolderErrors", impl_->folderErrorsData(folder, count));
}

// dataJSON ends up unescaped in the event, so it has to be a complete JSON value.
void SimServer::emitEvent(const std::string& key, const std::string& type, const std::string& dataJSON) {
    impl_->pushEvent(key, type, dataJSON);
}

// Gives what a GET of the configuration would return, without counting as a poll. An unknown key
// gives an empty string.
std::string SimServer::config(const std::string& key) const {
    std::lock_guard l(impl_->mu);
    auto it = impl_->byKey.find(key);
    if (it == impl_->byKey.end()) return {};
    return it->second.config.empty() ? impl_->generatedConfig(it->second) : it->second.config;
}

uint64_t SimServer::requestsServed() const { return impl_->served.load(); }

// Reading and resetting happen under one lock, so no poll falls between two periods. Only the
// SinceMark counters restart; the totals keep growing.
SimStats SimServer::stats(bool mark) {
    std::lock_guard l(impl_->mu);
    // Values are matched by position, so their order has to follow the member order of SimStats.
    SimStats s{impl_->served.load(), impl_->held.load(), impl_->conns.size(), impl_->pollsSinceMark,
               impl_->devicesPolledSinceMark, impl_->handshakes.load(), impl_->resumed.load()};
    if (mark) impl_->markLocked();
    return s;
}

}  // namespace tavro::devicesim
