#include "server/startup.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <future>
#include <thread>

#include "api/api.hpp"
#include "api/ldap.hpp"
#include "common/log.hpp"
#include "common/oserror.hpp"
#include "common/signal.hpp"
#include "common/supervisor.hpp"
#include "common/workers.hpp"
#include "configpoll/configpoller.hpp"
#include "configpoll/evaluate.hpp"
#include "elastic/client.hpp"
#include "elastic/hooks.hpp"
#include "enroll/enroll.hpp"
#include "keys/keys.hpp"
#include "metrics/catalogue.hpp"
#include "monitor/controller.hpp"
#include "monitor/discovery.hpp"
#include "monitor/fdlimit.hpp"
#include "monitor/httpclient.hpp"
#include "monitor/tunnelmanager.hpp"
#include "net/tlsconn.hpp"
#include "server/buildstamp.hpp"
#include "store/backup.hpp"
#include "store/ramdb.hpp"
#include "templating/engine.hpp"
#include "ziptree/ziptree.hpp"

namespace asio = boost::asio;

namespace tavro {

std::string serverAppHelp(const std::string& version) {
    return strprintf(
        "Tavro %s\n\n\tAll options can be set as flags or environment variables. The\n\tenvironment variable "
        "corresponding to each flag is named in upper\n\tcase, with underscores and the TAVRO_ prefix. For example, "
        "the\n\toption --listen-address can be set by the environment variable\n\tTAVRO_LISTEN_ADDRESS. For boolean "
        "flags, use the environment values\n\t\"true\" or \"false\".\n\t",
        version);
}

void declareServerOptions(OptionParser& p, ServerOptions& o) {
    p.addDuration("check-interval", "Interval between device checks", o.checkInterval, "5m");
    p.addInt("concurrency", "Max number of parallell HTTPS requests outstanding", o.concurrency, 100);
    p.addBool("disable-configurator", "Do not push configuration to devices", o.disableConfigurator);
    p.addBool("disable-v4-disco", "Do not use standard global discovery servers over IPv4", o.disableV4Disco);
    p.addBool("disable-v6-disco", "Do not use standard global discovery servers over IPv6", o.disableV6Disco);
    p.addStrings("custom-disco", "Use custom discovery server", o.customDisco).placeholder("URL");
    p.addString("external-url", "The external, visible URL to Tavro", o.externalURL, "https://localhost:2525");
    p.addString("home", "Directory for persistent data", o.home, "/opt/var/tavro");
    p.addString("listen-address", "Address to listen on", o.listenAddress, ":2525");
    p.addBool("listen-insecure", "Disable HTTPS", o.listenInsecure);
    p.addString("listen-min-tls-version", "1.0, 1.1, or 1.2", o.listenMinTLSVersion, "1.2");
    p.addBool("use-ram-db", "Use in memory database", o.useRAMDB).hidden();
    p.addString("smtp-server", "SMTP server address", o.smtpServer, "smtp.example.com:587");
    p.addString("smtp-user", "SMTP auth user", o.smtpUser, "tavro@example.com");
    p.addString("smtp-password", "SMTP auth password", o.smtpPassword);
    p.addString("smtp-from", "SMTP from address", o.smtpFrom, "tavro@example.com");
    p.addString("elastic-url", "ElasticSearch URL", o.elasticURL);
    p.addString("enrollment-address", "Address to listen on for enrollment server", o.enrollmentAddress);
    p.addString("enrollment-api-key", "Enrollment server default API key", o.enrollmentAPIKey);
    p.addInt("enrollment-api-port", "Enrollment server default API port", o.enrollmentAPIPort, 8384);
    p.addStrings("enrollment-tag", "Enrollment server tags for new devices", o.enrollmentTags);
    p.addStrings("enrollment-allow-from", "Networks (CIDR, comma-separated or repeated) devices may enroll from; default: anywhere",
                 o.enrollmentAllowFrom)
        .placeholder("CIDR");
    p.addBool("enrollment-approval", "Enrolled devices are not polled until a user approves them", o.enrollmentApproval);
    p.addInt("enrollment-rate", "New devices enrolled per minute from one address (0: no limit)", o.enrollmentRate, 10);
    p.addStrings("ldap-server", "Address to an LDAP server, host:port", o.ldapServers);
    p.addString("ldap-bind-user", "Bind userID or DN", o.ldapBindUser);
    p.addString("ldap-bind-password", "Bind password", o.ldapBindPassword);
    p.addString("ldap-search-base", "Search base DN", o.ldapSearchBase);
    p.addString("ldap-search-pattern", "Search pattern, %s placeholder", o.ldapSearchPattern,
                "(|(sAMAccountName=%s)(mail=%s))");
    p.addBool("ldap-use-ldaps", "Use LDAPS for the connection", o.ldapUseLDAPS);
    p.addBool("ldap-use-starttls", "Use StartTLS for the connection", o.ldapUseStartTLS);
    p.addString("backup-to", "Create backup of the database", o.backupTo);
    p.addString("restore-from", "Restore backup of the database", o.restoreFrom);
    p.addString("initial-admin-password", "Password of the initial administrator account", o.initialAdminPassword);
    p.addInt("template-workers", "Threads that run templates and scripts", o.templateWorkers, defaultUserCodeThreads());
    p.addInt("template-queue", "Template evaluations running or waiting at once; more are refused", o.templateQueue, 4);
    p.addInt("template-memory-limit", "Memory one template or script run may hold, in MiB", o.templateMemoryLimit, 256);
    p.addDuration("template-time-limit", "CPU time one template or script run may use", o.templateTimeLimit, "10s");
    p.addInt("template-output-limit", "Output of one template or script run (text, debug lines, the configuration written), in MiB",
             o.templateOutputLimit, 16);
    p.addInt("tunnel-limit", "Reverse-HTTP tunnel connections held at once; more holds are refused",
             o.tunnelLimit, int64_t(monitor::TunnelManager::kDefaultMaxHeld));
    p.addBool("insecure-hold", "Hold reverse-HTTP connections for agents without the device's certificate (unsafe)",
              o.insecureHold);
}

std::string buildDate(const std::string& seconds) {
    time_t t = 0;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(seconds.c_str(), &end, 10);
    if (!seconds.empty() && end && *end == '\0' && errno == 0) t = time_t(v);
    struct tm tmv;
    localtime_r(&t, &tmv);
    char buf[32];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%d", &tmv);
    return std::string(buf, n);
}

Status mkdirAll(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(pathError("mkdir", path, ENOTDIR));
    }
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        if (auto parent = mkdirAll(p.substr(0, slash)); !parent) return parent;
    }
    if (::mkdir(p.c_str(), 0700) != 0) {
        int err = errno;
        if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return fail(pathError("mkdir", path, err));
    }
    return {};
}

std::string movedAsideName(const std::string& path, int64_t unixSeconds) {
    time_t t = time_t(unixSeconds);
    struct tm tmv;
    gmtime_r(&t, &tmv);
    char buf[32];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tmv);
    return path + ".backup." + std::string(buf, n);
}

namespace {

// One log line and exit status 1. Background threads may be running (the
// one-shot modes), so the process ends without running destructors.
[[noreturn]] void fatal(const std::string& line) {
    logLine(line);
    std::fflush(nullptr);
    _exit(1);
}

// How much lower than the monitor thread the API's threads run (nice).
constexpr int kAPINiceIncrement = 5;
// How much lower than the API's threads the export thread runs.
constexpr int kExportNiceIncrement = 5;

// Lowers the calling thread's priority (Linux: nice is per thread, and a
// thread starts with the nice of the thread that started it) by `by`, to 19
// at most.
void lowerThreadPriority(int by) {
    auto tid = static_cast<id_t>(gettid());
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, tid);
    if (errno != 0) return;
    (void)setpriority(PRIO_PROCESS, tid, std::min(nice + by, 19));
}

// Ends the process at once, as returning from the entry point does: nothing
// is stopped or written on the way out.
[[noreturn]] void finish(int status) {
    std::fflush(nullptr);
    _exit(status);
}

// Runs an io_context on background threads for the one-shot modes.
struct BackgroundLoop {
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::thread thread{[this] { ioc.run(); }};
    ~BackgroundLoop() {
        work.reset();
        ioc.stop();
        thread.join();
    }
};

// SIGTERM (what service managers send) and SIGINT stop the server cleanly:
// the services stop in the order given (the API first: it stops accepting
// and finishes the requests in flight for a few seconds), then the database
// is written once more and the process exits with status 0, or 1 when that
// write failed. The database's own service keeps running until then, so
// nothing that was accepted misses the write.
asio::awaitable<void> stopOnSignal(asio::signal_set& signals, Supervisor& supervisor,
                                   std::vector<std::pair<std::string, ServiceToken>> services, std::shared_ptr<RamDB> db) {
    auto [ec, signo] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    logf("Received %s: stopping", signo == SIGINT ? "SIGINT" : "SIGTERM");
    for (auto& [label, token] : services) {
        if (label == "api") logLine("Stopping api: no new connections; requests in flight get up to 5s to finish");
        else logf("Stopping %s", label);
        bool ended = co_await supervisor.stop(token);
        if (ended) logf("Stopped %s", label);
        else logf("%s did not stop in time; going on", label);
    }
    logf("Writing the database to %s", db->path());
    auto written = co_await offload([db] { return db->WriteNow(); });
    if (!written) {
        // WriteNow has logged why.
        logLine("Stopped without saving the database");
        finish(1);
    }
    logLine("Database written; exiting");
    finish(0);
}

}  // namespace

int runServer(int argc, char** argv) {
    if (argc > 0) ziptree::setProgramPath(argv[0]);
    // Answers such as a fleet's device list are buffers of hundreds of
    // kilobytes, built and freed on every request. With glibc's defaults each
    // one is fresh memory from the kernel (an mmap, or heap top trimmed after
    // the previous request), and the page faults cost more than building the
    // answer. Keep such buffers in the heap; free pages go back to the system
    // from the periodic trim below instead. (Both apply to the C library's
    // malloc; a tavrosrv linked with jemalloc returns free pages itself.)
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    mallopt(M_TRIM_THRESHOLD, 32 << 20);

    // A fleet holds a connection or two per device: as many open files as
    // the system allows.
    (void)monitor::raiseOpenFileLimit();

    // Options.
    ServerOptions o;
    OptionParser parser(serverAppHelp(version), "TAVRO_");
    declareServerOptions(parser, o);
    parser.parseOrExit(argc, argv);

    // Bounds on templates and scripts.
    for (auto [name, v] : {std::pair{"template-workers", o.templateWorkers}, {"template-queue", o.templateQueue},
                           {"template-memory-limit", o.templateMemoryLimit}, {"template-output-limit", o.templateOutputLimit}}) {
        if (v < 1 || v > (int64_t(1) << 20)) fatal(strprintf("Invalid option --%s: %d is not between 1 and 1048576", name, v));
    }
    if (o.templateTimeLimit.count() <= 0) fatal("Invalid option --template-time-limit: must be above zero");
    if (o.tunnelLimit < 0) fatal(strprintf("Invalid option --tunnel-limit: %d is below zero", o.tunnelLimit));
    if (o.enrollmentRate < 0 || o.enrollmentRate > (int64_t(1) << 30))
        fatal(strprintf("Invalid option --enrollment-rate: %d is not between 0 and 1073741824", o.enrollmentRate));
    auto allowFrom = enroll::parseNetworks(o.enrollmentAllowFrom);
    if (!allowFrom) fatal("Invalid option --enrollment-allow-from: " + allowFrom.error().message());
    setUserCodeThreads(unsigned(o.templateWorkers));
    setRunLimits(RunLimits{o.templateMemoryLimit << 20, o.templateTimeLimit, size_t(o.templateOutputLimit) << 20});

    // The banner.
    logf("Tavro version %s (%s) starting\n", version, buildDate(buildSeconds));

    // A deprecated option, accepted and reported.
    if (o.useRAMDB) {
        logLine("The --use-ram-db option has been deprecated.");
        logLine("The built in key-value store is now the default method.");
    }

    // The home directory holds the database and the keys.
    if (auto st = mkdirAll(o.home); !st) fatal("Home directory ($TAVRO_HOME) inaccessible: " + st.error().message());

    // Gauges that show the configuration.
    metrics::configCheckIntervalSeconds.set(std::chrono::duration<double>(o.checkInterval).count());
    metrics::configConcurrency.set(double(o.concurrency));
    metrics::configConfiguratorEnabled.set(o.disableConfigurator ? 0 : 1);
    metrics::configV4discoEnabled.set(o.disableV4Disco ? 0 : 1);
    metrics::configV6discoEnabled.set(o.disableV6Disco ? 0 : 1);

    // The supervisor of every service, restarting failed ones.
    Supervisor supervisor(serviceSpec("main"));

    // The system key (created on first start) signs sessions and tokens.
    std::string systemKey = mustSystemKey(o.home);

    // Move an existing database aside before a restore.
    std::string dbPath = o.home + "/tavro.db";
    if (!o.restoreFrom.empty()) {
        struct stat st;
        if (::stat(dbPath.c_str(), &st) == 0) {
            std::string moved = movedAsideName(dbPath, int64_t(std::time(nullptr)));
            if (::rename(dbPath.c_str(), moved.c_str()) != 0) {
                fatal(strprintf("Renaming existing database: rename %s %s: %s", dbPath, moved, osErrorText(errno)));
            }
            logf("Current database moved out of the way for restore.\n\tOld location: %s\n\tNew location: %s\n",
                 dbPath, moved);
        }
    }

    // The database and its service. The session cookie store is built
    // from the system key by the API wiring.
    auto opened = newRAMDB(dbPath, o.initialAdminPassword);
    if (!opened) fatal("Opening database: " + opened.error().message());
    std::shared_ptr<RamDB> db = *opened;
    supervisor.add(labeledService("database", db));

    // Backup mode: write the backup and exit.
    if (!o.backupTo.empty()) {
        auto loop = std::make_unique<BackgroundLoop>();
        asio::co_spawn(loop->ioc, db->Serve(), asio::detached);
        if (auto st = createBackup(o.backupTo, *db, version); !st) fatal("Create backup: " + st.error().message());
        logf("Created backup in %q\n", o.backupTo);
        finish(0);
    }

    // Restore mode: read the backup into the new database, save it and exit.
    if (!o.restoreFrom.empty()) {
        auto loop = std::make_unique<BackgroundLoop>();
        auto done = std::make_shared<Event>();
        asio::co_spawn(loop->ioc, db->Serve(), [done](std::exception_ptr) { done->fire(); });
        if (auto st = restoreBackup(o.restoreFrom, *db); !st) fatal("Restore backup: " + st.error().message());
        db->Stop();
        std::promise<void> waited;
        asio::co_spawn(
            loop->ioc, [done]() -> asio::awaitable<void> { co_await done->wait(); }, [&](std::exception_ptr) {
                waited.set_value();
            });
        waited.get_future().wait();
        // The final write of a stopped database only logs its failure; a
        // restore that could not be saved must not be reported as done.
        if (auto st = db->WriteNow(); !st) fatal("Restore backup: " + st.error().message());
        logf("Restored backup from %q\n", o.restoreFrom);
        finish(0);
    }

    // Normal mode. The services of the other subsystems are added here,
    // in this order and under these labels:
    //   "devicePoller" — the device controller (resolver, status registry)
    //   "api"          — the HTTP front (certificate, codecs, e-mail)
    //   "enroll"       — the enrollment listener, with --enrollment-address
    asio::io_context ioc;
    // The device pollers run on a thread of their own, so that a busy API
    // does not hold up their requests (see DeviceController::runOn).
    asio::io_context monitorIO(1);
    auto monitorWork = asio::make_work_guard(monitorIO);
    std::thread monitorThread([&monitorIO] { monitorIO.run(); });
    pthread_setname_np(monitorThread.native_handle(), "tavro-monitor");
    // When the CPU is short, the pollers go first: this thread, and with it
    // every thread started from it from here on (the API's, and those they
    // start: the worker pool's), runs below the monitor thread just
    // started. With 10,000 devices and 200 busy API clients on 2 cores, the
    // monitor thread, one among the API's threads, got a quarter of a core,
    // waited for a CPU half of the time and fell minutes behind the check
    // interval. Lowering one's own priority needs no privilege; scripts run
    // lower still (workers.cpp).
    lowerThreadPriority(kAPINiceIncrement);
    // The export to Elasticsearch runs on a thread of its own, below the
    // API: a cluster that answers slowly, hugely or endlessly costs that
    // thread its time (each answer is bounded in size and time), not the
    // log-ins and requests of the API's threads. Its queue of documents is
    // bounded (elastic::ClientOptions). Idle unless export is on.
    asio::io_context exportIO(1);
    auto exportWork = asio::make_work_guard(exportIO);
    std::thread exportThread([&exportIO] {
        lowerThreadPriority(kExportNiceIncrement);
        exportIO.run();
    });
    pthread_setname_np(exportThread.native_handle(), "tavro-export");

    // Device connections: TLS with the device client context, and the
    // registry of connections that reverse-HTTP devices hold open.
    auto tunnels = std::make_shared<monitor::TunnelManager>(size_t(o.tunnelLimit));
    // The device client and the event client share the devices' sessions.
    monitor::Transport transport{net::deviceClientContext(), tunnels, monitor::newSessionStore()};
    // The shared device client: status and configuration pollers and
    // discovery, at most --concurrency requests outstanding.
    auto deviceClient = monitor::newDeviceClient(transport);
    deviceClient->lim().setCapacity(o.concurrency);
    auto resolver = monitor::setupResolver(o.disableV4Disco, o.disableV6Disco, o.customDisco, db, deviceClient);
    auto cfgStatus = std::make_shared<configpoll::ConfigStatusRegistry>();
    ServiceToken pollerToken;
    {
        auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(o.checkInterval);
        auto statusInterval = interval;
        auto sinks = monitor::defaultDevicePollerSinks(db);
        auto cfgHooks = std::make_shared<configpoll::ConfigHookList>();
        cfgHooks->add(cfgStatus);
        // Export to Elasticsearch: one client, contacted now, behind a sink
        // of each kind; the status pollers then run every second.
        if (!o.elasticURL.empty()) {
            auto es = elastic::Client::connect(elastic::ClientOptions{.url = o.elasticURL}, exportIO.get_executor());
            if (!es) fatal("Initializing ElasticSearch client: " + es.error().message());
            logf("Exporting to %s %s at %s (%s)", (*es)->product(), (*es)->version(), (*es)->displayURL(),
                 (*es)->typed() ? "requests with mapping types" : "typeless requests");
            sinks.status->add(std::make_shared<elastic::ElasticStatusHook>(*es));
            sinks.events->add(std::make_shared<elastic::ElasticEventsHook>(*es));
            cfgHooks->add(std::make_shared<elastic::ElasticConfigHook>(*es));
            statusInterval = std::chrono::seconds(1);
        }
        auto configFactory = std::make_shared<configpoll::ConfigPollerFactory>(db, resolver, deviceClient,
                                                                                o.disableConfigurator, interval, cfgHooks);
        auto controller = monitor::devicePollerService(db, resolver, deviceClient, monitor::newEventClient(transport),
                                                       interval, statusInterval, sinks, configFactory);
        controller->runOn(monitorIO.get_executor());
        controller->releaseTunnelsIn(tunnels);
        pollerToken = supervisor.add(labeledService("devicePoller", controller));
    }

    // The API: the certificate comes first, also without HTTPS.
    CertificatePair certificate = mustGetAPICertificate(o.home, version);
    APIOptions api;
    api.executor = ioc.get_executor();
    api.listenAddress = o.listenAddress;
    api.minTLSVersion = o.listenMinTLSVersion;
    api.db = db;
    api.auth = db;
    if (!o.ldapServers.empty()) {
        LDAPSettings ls;
        ls.servers = o.ldapServers;
        ls.bindUser = o.ldapBindUser;
        ls.bindPassword = o.ldapBindPassword;
        ls.tls = o.ldapUseLDAPS;
        ls.startTLS = o.ldapUseStartTLS;
        ls.searchBaseDN = o.ldapSearchBase;
        ls.searchPattern = o.ldapSearchPattern;
        api.auth = std::make_shared<LDAPAuth>(std::move(ls));
    }
    api.statuser = [cfgStatus](std::string_view deviceID) { return cfgStatus->Status(deviceID); };
    if (o.listenInsecure) logLine("Serving GUI/API over plain HTTP");
    else api.certificate = APIOptions::Certificate{certificate.chainPEM, certificate.keyPEM};
    api.systemKey = systemKey;
    api.email = EmailConfig{o.smtpServer, o.smtpUser, o.smtpPassword, o.smtpFrom, o.externalURL};
    api.evaluateTemplate = [db](const Template& t) -> Result<TemplateEvaluation> {
        auto ev = configpoll::evaluateTemplate(*db, t);
        if (!ev) return fail(ev.error());
        return TemplateEvaluation{ev->deviceID, ev->configuration, ev->key, ev->rendered, ev->debug, ev->keep};
    };
    if (o.insecureHold)
        logLine("Warning: --insecure-hold: reverse-HTTP holds are accepted without the device's certificate; whoever "
                "reaches the API can take a reverse-HTTP device's polls, with its API key");
    api.holdHandler = monitor::reverseHTTPHold(tunnels, db, {.withoutCertificate = o.insecureHold});
    api.maxEvaluations = int(o.templateQueue);
    api.maxEvaluationBytes = size_t(o.templateOutputLimit) << 20;
    // The GUI's files from the archive at the end of this program; without
    // one the API falls back to the directory "gui/build".
    if (auto gui = ziptree::Fs(); !ziptree::openError()) api.assets = gui;
    auto apiService = newAPI(std::move(api));
    if (!apiService) fatal("API: " + apiService.error().message());
    ServiceToken apiToken = supervisor.add(labeledService("api", *apiService));

    // Devices that announce themselves, with the same certificate.
    if (!o.enrollmentAddress.empty()) {
        auto enroll = std::make_shared<enroll::EnrollService>(enroll::EnrollOptions{
            .address = o.enrollmentAddress,
            .certPEM = certificate.chainPEM,
            .keyPEM = certificate.keyPEM,
            .defaults = {o.enrollmentAPIKey, o.enrollmentAPIPort, o.enrollmentTags},
            .db = db,
            .policy = {.allowFrom = *allowFrom, .approval = o.enrollmentApproval, .newPerMinute = int(o.enrollmentRate)},
        });
        // Every enrollee is polled with the one shared key.
        if (allowFrom->empty() && !o.enrollmentApproval && !o.enrollmentAPIKey.empty())
            logLine("Warning: any device that reaches the enrollment listener is enrolled and polled with the enrollment "
                    "API key; limit who can with --enrollment-allow-from or --enrollment-approval");
        supervisor.add(labeledService("enroll", enroll));
    }

    // Memory freed after a burst (thousands of devices connecting at start,
    // a database write) stays with the process until the allocator gives
    // its free pages back; do that twice a minute (the thresholds above keep
    // the allocator from doing it after every request).
    asio::co_spawn(
        ioc,
        []() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            asio::steady_timer t(ex);
            for (;;) {
                t.expires_after(std::chrono::seconds(30));
                co_await t.async_wait(asio::use_awaitable);
                malloc_trim(0);
            }
        },
        asio::detached);

    asio::signal_set signals(ioc, SIGTERM, SIGINT);
    asio::co_spawn(ioc, stopOnSignal(signals, supervisor, {{"api", apiToken}, {"devicePoller", pollerToken}}, db),
                   asio::detached);

    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    asio::co_spawn(ioc, supervisor.Serve(), [](std::exception_ptr) {
        logLine("Supervisor ended");
        std::fflush(nullptr);
        _exit(1);
    });
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
    ioc.run();
    for (auto& t : pool) t.join();
    monitorIO.stop();
    monitorThread.join();
    exportIO.stop();
    exportThread.join();
    return 1;
}

}  // namespace tavro
