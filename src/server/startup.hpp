// The server's start-up pieces: options, home directory, build date, moving
// the database aside for a restore, and the run of the whole start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/options.hpp"

namespace tavro {

struct ServerOptions {
    std::chrono::nanoseconds checkInterval{};
    int64_t concurrency = 0;
    bool disableConfigurator = false;
    bool disableV4Disco = false;
    bool disableV6Disco = false;
    std::vector<std::string> customDisco;
    std::string externalURL;
    std::string home;
    std::string listenAddress;
    bool listenInsecure = false;
    std::string listenMinTLSVersion;
    bool useRAMDB = false;  // deprecated, only logs a notice
    std::string smtpServer;
    std::string smtpUser;
    std::string smtpPassword;
    std::string smtpFrom;
    std::string elasticURL;
    std::string enrollmentAddress;
    std::string enrollmentAPIKey;
    int64_t enrollmentAPIPort = 0;
    std::vector<std::string> enrollmentTags;
    // Who may enroll: networks (CIDR), approval before polling, new devices
    // per minute from one address.
    std::vector<std::string> enrollmentAllowFrom;
    bool enrollmentApproval = false;
    int64_t enrollmentRate = 0;
    std::vector<std::string> ldapServers;
    std::string ldapBindUser;
    std::string ldapBindPassword;
    std::string ldapSearchBase;
    std::string ldapSearchPattern;
    bool ldapUseLDAPS = false;
    bool ldapUseStartTLS = false;
    std::string backupTo;
    std::string restoreFrom;
    std::string initialAdminPassword;
    // Bounds on user code: templates and scripts.
    int64_t templateWorkers = 0;
    int64_t templateQueue = 0;
    int64_t templateMemoryLimit = 0;  // MiB
    std::chrono::nanoseconds templateTimeLimit{};
    int64_t templateOutputLimit = 0;  // MiB
    // Reverse-HTTP connections held at once.
    int64_t tunnelLimit = 0;
    // Holds without the device's certificate (unsafe; for old agents).
    bool insecureHold = false;
};

// The application help that opens the usage text.
std::string serverAppHelp(const std::string& version);

// Declares the server's options, in order, bound to `o`.
void declareServerOptions(OptionParser& parser, ServerOptions& o);

// `buildSeconds` as an instant (0 when it is not an integer), formatted in
// the local zone as YYYY-MM-DD.
std::string buildDate(const std::string& buildSeconds);

// Creates `path` and any missing parents with permissions 0700; an existing
// directory is left as it is. Errors read like "mkdir /x: permission denied".
Status mkdirAll(const std::string& path);

// "<path>.backup.YYYY-MM-DDTHH:MM:SSZ" for the UTC instant `unixSeconds`.
std::string movedAsideName(const std::string& path, int64_t unixSeconds);

// The whole start-up and run; returns the exit status (in normal mode it
// does not return).
int runServer(int argc, char** argv);

}  // namespace tavro
