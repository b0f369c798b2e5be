/*
 * Tests the start-up helpers in process, without launching the server: creating directories,
 * formatting the build date and the name of a database moved aside, and reading options from flags
 * and environment. The directory tests run in a temporary directory made by their fixture and look
 * at the result on disk; the others compare returned or parsed values. The umask and the time zone
 * belong to the whole process, so a test sets them itself before a check that depends on them.
 */
#include "server/startup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "server/buildstamp.hpp"
#include "tempdir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Gives the permission bits, or 0 when the path cannot be examined, so a missing directory also
// fails a comparison with 0700.
unsigned mode(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class InTempDir : public ::testing::Test {
protected:
    // Must stay above dir, which is initialised from it: members are built in the order they are
    // declared.
    tavro::testing::TempDir tmp_{"tavro-startup-"};
    std::string dir = tmp_.path();
};

using MkdirAll = InTempDir;

TEST_F(MkdirAll, CreatesMissingParentsOwnerOnly) {
    // Under this umask a directory requested with 0777 would come out as 0755, so the 0700
    // expected below has to come from mkdirAll itself.
    umask(022);
    ASSERT_TRUE(tavro::mkdirAll(dir + "/a/b/c/"));
    for (auto p : {"/a", "/a/b", "/a/b/c"}) EXPECT_EQ(mode(dir + p), 0700u) << p;
    // Existing directories are left as they are.
    chmod((dir + "/a").c_str(), 0755);
    ASSERT_TRUE(tavro::mkdirAll(dir + "/a/b2"));
    EXPECT_EQ(mode(dir + "/a"), 0755u);
    EXPECT_EQ(mode(dir + "/a/b2"), 0700u);
    ASSERT_TRUE(tavro::mkdirAll(dir + "/a"));
}

TEST_F(MkdirAll, FileInTheWay) {
    std::ofstream(dir + "/file") << "x";
    // The error names the component that blocks the way, not the longer path that was asked for.
    auto st = tavro::mkdirAll(dir + "/file/home");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "mkdir " + dir + "/file: not a directory");
    auto self = tavro::mkdirAll(dir + "/file");
    ASSERT_FALSE(self);
    EXPECT_EQ(self.error().message(), "mkdir " + dir + "/file: not a directory");
}

TEST(Startup, BuildDateAndMovedAsideName) {
    setenv("TZ", "UTC", 1);
    // The C library rereads TZ here; without the call the new zone might not take effect.
    tzset();
    EXPECT_EQ(tavro::buildDate("1605992997"), "2020-11-21");
    EXPECT_EQ(tavro::buildDate("0"), "1970-01-01");
    // Malformed text gives the same date as 0 instead of an error.
    EXPECT_EQ(tavro::buildDate("not a number"), "1970-01-01");
    EXPECT_EQ(tavro::buildDate("12x"), "1970-01-01");
    EXPECT_EQ(tavro::buildDate(""), "1970-01-01");
    setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: the local date is the next day
    tzset();
    // 21:09:57 UTC plus 14 hours is 11:09:57 on the 22nd, which shows that the build date is a
    // local date.
    EXPECT_EQ(tavro::buildDate("1605992997"), "2020-11-22");
    unsetenv("TZ");
    tzset();

    // TZ is unset again here, so this holds on machines in other zones only because the name is
    // built in UTC.
    EXPECT_EQ(tavro::movedAsideName("/h/tavro.db", 1605992997), "/h/tavro.db.backup.2020-11-21T21:09:57Z");

    // The build stamps: the project version and a numeric commit time.
    EXPECT_STREQ(tavro::version, "1.1.9");
    std::string secs = tavro::buildSeconds;
    ASSERT_FALSE(secs.empty());
    EXPECT_EQ(secs.find_first_not_of("0123456789"), std::string::npos);
}

TEST(Startup, OptionDefaultsAndEnvironment) {
    tavro::ServerOptions o;
    tavro::OptionParser p(tavro::serverAppHelp("1.2.3"), "TAVRO_");
    tavro::declareServerOptions(p, o);
    // The lookup finds nothing, which keeps the real environment out of the check of the defaults.
    ASSERT_TRUE(p.parse({}, [](const std::string&) { return std::nullopt; }));
    EXPECT_EQ(o.checkInterval, 5min);
    EXPECT_EQ(o.concurrency, 100);
    EXPECT_FALSE(o.disableConfigurator || o.disableV4Disco || o.disableV6Disco || o.listenInsecure || o.useRAMDB);
    EXPECT_TRUE(o.customDisco.empty());
    EXPECT_EQ(o.home, "/opt/var/tavro");
    EXPECT_EQ(o.listenAddress, ":2525");
    EXPECT_EQ(o.listenMinTLSVersion, "1.2");
    EXPECT_EQ(o.enrollmentAPIPort, 8384);
    EXPECT_EQ(o.ldapSearchPattern, "(|(sAMAccountName=%s)(mail=%s))");
    // Just the port is compared. A value shorter than four characters would make substr throw.
    EXPECT_EQ(o.smtpServer.substr(o.smtpServer.size() - 4), ":587");
    EXPECT_EQ(o.externalURL.rfind("https://", 0), 0u);
    EXPECT_NE(o.externalURL.find(":2525"), std::string::npos);
    EXPECT_TRUE(o.smtpPassword.empty() && o.elasticURL.empty() && o.enrollmentAddress.empty() &&
                o.backupTo.empty() && o.restoreFrom.empty() && o.initialAdminPassword.empty());

    std::map<std::string, std::string> env = {{"TAVRO_LISTEN_ADDRESS", ":8443"},
                                              {"TAVRO_ENROLLMENT_TAG", "a\nb"},
                                              {"TAVRO_DISABLE_V6_DISCO", "true"},
                                              {"TAVRO_CHECK_INTERVAL", "90s"}};
    auto lookup = [&](const std::string& n) -> std::optional<std::string> {
        auto it = env.find(n);
        return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    // The same parser and options are used again: concurrency comes from the flag, the rest from
    // the environment, where a newline separates the values of a repeatable option.
    ASSERT_TRUE(p.parse({"--concurrency", "10"}, lookup));
    EXPECT_EQ(o.listenAddress, ":8443");
    EXPECT_EQ(o.enrollmentTags, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(o.disableV6Disco);
    EXPECT_EQ(o.checkInterval, 90s);
    EXPECT_EQ(o.concurrency, 10);
    // The environment still says :8443, so the result :1 shows that a flag wins over its variable.
    ASSERT_TRUE(p.parse({"--listen-address=:1"}, lookup));
    EXPECT_EQ(o.listenAddress, ":1");

    std::string usage = p.usage("tavrosrv");
    EXPECT_NE(usage.find("\n\nTavro 1.2.3\n\n\tAll options can be set as flags or environment variables. The\n"
                         "\tenvironment variable corresponding to each flag is named in upper\n"),
              std::string::npos)
        << usage;
    EXPECT_NE(usage.find("\"true\" or \"false\".\n\t\n"), std::string::npos);
    // The option is still accepted by the server but is left out of the help text.
    EXPECT_EQ(usage.find("use-ram-db"), std::string::npos);
    EXPECT_NE(usage.find("--custom-disco=URL"), std::string::npos);
    EXPECT_LT(usage.find("--check-interval"), usage.find("--initial-admin-password"));
}

}  // namespace
