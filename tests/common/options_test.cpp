#include "common/options.hpp"

#include <gtest/gtest.h>

#include <map>

#include "common/duration.hpp"

using namespace std::chrono_literals;
using tavro::OptionParser;

namespace {

struct Settings {
    std::chrono::nanoseconds interval{};
    int64_t concurrency = 0;
    bool disable = false;
    bool insecure = false;
    bool deprecated = false;
    std::vector<std::string> disco;
    std::string home;
    std::string listen;
};

// A parser shaped like the server's.
struct Fixture {
    Settings s;
    OptionParser p{"Test app\n\n\tHelp text.\n\t", "TAVRO_"};
    Fixture() {
        p.addDuration("check-interval", "Interval between device checks", s.interval, "5m");
        p.addInt("concurrency", "Max number of parallell HTTPS requests outstanding", s.concurrency, 100);
        p.addBool("disable-configurator", "Do not push configuration to devices", s.disable);
        p.addStrings("custom-disco", "Use custom discovery server", s.disco).placeholder("URL");
        p.addString("home", "Directory for persistent data", s.home, "/opt/var/tavro");
        p.addString("listen-address", "Address to listen on", s.listen, ":2525");
        p.addBool("listen-insecure", "Disable HTTPS", s.insecure, true);
        p.addBool("use-ram-db", "Use in memory database", s.deprecated).hidden();
    }
};

using Env = std::map<std::string, std::string>;

OptionParser::EnvLookup lookup(const Env& env) {
    return [env](const std::string& n) -> std::optional<std::string> {
        auto it = env.find(n);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

TEST(Options, EnvironmentNames) {
    EXPECT_EQ(OptionParser::envName("TAVRO_", "check-interval"), "TAVRO_CHECK_INTERVAL");
    EXPECT_EQ(OptionParser::envName("TAVRO_", "a.b--c_d"), "TAVRO_A_B_C_D");
    EXPECT_EQ(OptionParser::envName("TAVROTUNNELSRV_", "x-y"), "TAVROTUNNELSRV_X_Y");
}

TEST(Options, ValuesFromCommandLineAndEnvironment) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        Env env;
        std::function<void(const Settings&)> check;
    } cases[] = {
        {"defaults", {}, {},
         [](const Settings& s) {
             EXPECT_EQ(s.interval, 5min);
             EXPECT_EQ(s.concurrency, 100);
             EXPECT_FALSE(s.disable);
             EXPECT_TRUE(s.insecure);
             EXPECT_TRUE(s.disco.empty());
             EXPECT_EQ(s.home, "/opt/var/tavro");
             EXPECT_EQ(s.listen, ":2525");
         }},
        {"equals and separate values", {"--home=/a=b", "--listen-address", ":8443", "--check-interval", "1h30m"}, {},
         [](const Settings& s) {
             EXPECT_EQ(s.home, "/a=b");
             EXPECT_EQ(s.listen, ":8443");
             EXPECT_EQ(s.interval, 90min);
         }},
        {"empty value", {"--home="}, {}, [](const Settings& s) { EXPECT_EQ(s.home, ""); }},
        {"value that looks like a flag", {"--home", "--x"}, {}, [](const Settings& s) { EXPECT_EQ(s.home, "--x"); }},
        {"environment fallback", {}, {{"TAVRO_LISTEN_ADDRESS", ":8443"}, {"TAVRO_CONCURRENCY", "10"}},
         [](const Settings& s) {
             EXPECT_EQ(s.listen, ":8443");
             EXPECT_EQ(s.concurrency, 10);
         }},
        {"command line wins", {"--listen-address=:1"}, {{"TAVRO_LISTEN_ADDRESS", ":8443"}},
         [](const Settings& s) { EXPECT_EQ(s.listen, ":1"); }},
        {"later occurrence wins", {"--home=/a", "--home=/b"}, {}, [](const Settings& s) { EXPECT_EQ(s.home, "/b"); }},
        {"booleans", {"--disable-configurator", "--no-listen-insecure"}, {},
         [](const Settings& s) {
             EXPECT_TRUE(s.disable);
             EXPECT_FALSE(s.insecure);
         }},
        {"boolean with explicit value", {"--disable-configurator=true", "--listen-insecure=false"}, {},
         [](const Settings& s) {
             EXPECT_TRUE(s.disable);
             EXPECT_FALSE(s.insecure);
         }},
        {"booleans from environment", {}, {{"TAVRO_DISABLE_CONFIGURATOR", "true"}, {"TAVRO_LISTEN_INSECURE", "false"}},
         [](const Settings& s) {
             EXPECT_TRUE(s.disable);
             EXPECT_FALSE(s.insecure);
         }},
        {"negation beats environment", {"--no-disable-configurator"}, {{"TAVRO_DISABLE_CONFIGURATOR", "true"}},
         [](const Settings& s) { EXPECT_FALSE(s.disable); }},
        {"repeatable on the command line", {"--custom-disco", "https://a/", "--custom-disco=https://b/"}, {},
         [](const Settings& s) { EXPECT_EQ(s.disco, (std::vector<std::string>{"https://a/", "https://b/"})); }},
        {"repeatable from environment", {}, {{"TAVRO_CUSTOM_DISCO", "https://a/\nhttps://b/"}},
         [](const Settings& s) { EXPECT_EQ(s.disco, (std::vector<std::string>{"https://a/", "https://b/"})); }},
        {"repeatable: command line replaces environment", {"--custom-disco=https://c/"},
         {{"TAVRO_CUSTOM_DISCO", "https://a/\nhttps://b/"}},
         [](const Settings& s) { EXPECT_EQ(s.disco, (std::vector<std::string>{"https://c/"})); }},
        {"hidden option still parsed", {"--use-ram-db"}, {}, [](const Settings& s) { EXPECT_TRUE(s.deprecated); }},
        {"integer forms", {"--concurrency=0x10"}, {}, [](const Settings& s) { EXPECT_EQ(s.concurrency, 16); }},
        {"negative integer", {"--concurrency", "-5"}, {}, [](const Settings& s) { EXPECT_EQ(s.concurrency, -5); }},
        {"fractional duration", {"--check-interval=1.5s"}, {},
         [](const Settings& s) { EXPECT_EQ(s.interval, 1500ms); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        auto r = f.p.parse(c.args, lookup(c.env));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, OptionParser::Outcome::Run);
        c.check(f.s);
    }
}

TEST(Options, Errors) {
    struct Case {
        std::vector<std::string> args;
        Env env;
        const char* message;
    } cases[] = {
        {{"extra"}, {}, "unexpected extra"},
        {{"--home=/x", "extra"}, {}, "unexpected extra"},
        {{"-h"}, {}, "unknown short flag '-h'"},
        {{"--bogus"}, {}, "unknown long flag '--bogus'"},
        {{"--no-home"}, {}, "unknown long flag '--no-home'"},
        {{"--home"}, {}, "expected argument for flag '--home'"},
        {{"--concurrency=ten"}, {},
         "invalid value \"ten\" for flag --concurrency: strconv.ParseInt: parsing \"ten\": invalid syntax"},
        {{"--concurrency=99999999999999999999"}, {},
         "invalid value \"99999999999999999999\" for flag --concurrency: strconv.ParseInt: parsing "
         "\"99999999999999999999\": value out of range"},
        {{"--check-interval=5"}, {},
         "invalid value \"5\" for flag --check-interval: time: missing unit in duration \"5\""},
        {{"--check-interval", "5x"}, {},
         "invalid value \"5x\" for flag --check-interval: time: unknown unit \"x\" in duration \"5x\""},
        {{"--disable-configurator=maybe"}, {},
         "invalid value \"maybe\" for flag --disable-configurator: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
        {{"--no-disable-configurator=true"}, {}, "flag '--no-disable-configurator' takes no value"},
        {{}, {{"TAVRO_CONCURRENCY", "lots"}},
         "invalid value \"lots\" for environment variable TAVRO_CONCURRENCY: strconv.ParseInt: parsing \"lots\": "
         "invalid syntax"},
        {{}, {{"TAVRO_LISTEN_INSECURE", "yes"}},
         "invalid value \"yes\" for environment variable TAVRO_LISTEN_INSECURE: strconv.ParseBool: parsing \"yes\": "
         "invalid syntax"},
    };
    for (auto& c : cases) {
        Fixture f;
        auto r = f.p.parse(c.args, lookup(c.env));
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
}

// A required option may come from either side; missing from both it is an
// error, and the usage line names it.
TEST(Options, RequiredOptions) {
    std::string device, addr;
    OptionParser p("Agent", "TAVROTUNNELSRV_");
    p.addString("syncthing-device", "Syncthing device ID", device).required().placeholder("DEVICEID");
    p.addString("tavro-addr", "Tavro address", addr).required().placeholder("HOST:PORT");
    EXPECT_TRUE(p.parse({"--syncthing-device=A", "--tavro-addr=h:1"}, lookup({})));
    EXPECT_TRUE(p.parse({"--tavro-addr=h:1"}, lookup({{"TAVROTUNNELSRV_SYNCTHING_DEVICE", "B"}})));
    EXPECT_EQ(device, "B");
    auto r = p.parse({"--tavro-addr=h:1"}, lookup({}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "required flag --syncthing-device not provided");
    r = p.parse({}, lookup({{"TAVROTUNNELSRV_SYNCTHING_DEVICE", "B"}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "required flag --tavro-addr not provided");
    EXPECT_EQ(p.usage("agent").rfind("usage: agent --syncthing-device=DEVICEID --tavro-addr=HOST:PORT [<flags>]\n", 0), 0u);
}

TEST(Options, HelpWinsOverLaterArguments) {
    Fixture f;
    auto r = f.p.parse({"--home=/x", "--help", "positional"}, lookup({}));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, OptionParser::Outcome::Help);
}

TEST(Options, UsageText) {
    Fixture f;
    std::string u = f.p.usage("tavrosrv");
    EXPECT_EQ(u.rfind("usage: tavrosrv [<flags>]\n\nTest app\n\n\tHelp text.\n\t\n\nFlags:\n", 0), 0u) << u;
    for (const char* want : {
             "--check-interval=CHECK-INTERVAL",
             "Interval between device checks (default: 5m) ($TAVRO_CHECK_INTERVAL)\n",
             "Max number of parallell HTTPS requests outstanding (default: 100) ($TAVRO_CONCURRENCY)\n",
             "--[no-]disable-configurator",
             "--custom-disco=URL ...",
             "Use custom discovery server ($TAVRO_CUSTOM_DISCO)\n",
             "Directory for persistent data (default: /opt/var/tavro) ($TAVRO_HOME)\n",
             "Disable HTTPS (default: true) ($TAVRO_LISTEN_INSECURE)\n",
             "--help",
         }) {
        EXPECT_NE(u.find(want), std::string::npos) << want << "\n" << u;
    }
    EXPECT_EQ(u.find("use-ram-db"), std::string::npos);
    // Options in declaration order.
    EXPECT_LT(u.find("--check-interval"), u.find("--concurrency"));
    EXPECT_LT(u.find("--listen-address"), u.find("--[no-]listen-insecure"));
}

TEST(OptionsDeathTest, ParseOrExit) {
    auto run = [](std::vector<std::string> args) {
        Fixture f;
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        f.p.parseOrExit(int(argv.size()), argv.data(), lookup({}));
        std::exit(7);  // parsed fine
    };
    EXPECT_EXIT(run({"/usr/bin/tavrosrv", "--bogus"}), testing::ExitedWithCode(1),
                "^tavrosrv: error: unknown long flag '--bogus', try --help\n$");
    EXPECT_EXIT(run({"./tavrosrv", "--help"}), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(run({"tavrosrv", "--home=/x"}), testing::ExitedWithCode(7), "");
}

TEST(Duration, Parse) {
    struct Case {
        const char* in;
        int64_t ns;
    } ok[] = {
        {"0", 0}, {"5s", 5'000'000'000}, {"30s", 30'000'000'000}, {"5m", 300'000'000'000},
        {"1h", 3'600'000'000'000}, {"1h30m", 5'400'000'000'000}, {"1.5s", 1'500'000'000}, {".5s", 500'000'000},
        {"1.s", 1'000'000'000}, {"-1.5h", -5'400'000'000'000}, {"+2ms", 2'000'000}, {"3us", 3000},
        {"3\u00b5s", 3000}, {"3\u03bcs", 3000}, {"7ns", 7}, {"1h1m1s1ms1us1ns", 3'661'001'001'001},
        {"0.3333333333333333333h", 1'200'000'000'000}, {"9223372036854775807ns", INT64_MAX},
        {"-9223372036854775808ns", INT64_MIN},
    };
    for (auto& c : ok) {
        auto d = tavro::parseDuration(c.in);
        ASSERT_TRUE(d) << c.in << ": " << d.error().message();
        EXPECT_EQ(d->count(), c.ns) << c.in;
    }
    struct Bad {
        const char* in;
        const char* msg;
    } bad[] = {
        {"", "time: invalid duration \"\""},
        {"-", "time: invalid duration \"-\""},
        {"s", "time: invalid duration \"s\""},
        {".s", "time: invalid duration \".s\""},
        {"5", "time: missing unit in duration \"5\""},
        {"1d", "time: unknown unit \"d\" in duration \"1d\""},
        {"1h 5m", "time: unknown unit \"h \" in duration \"1h 5m\""},
        {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
        {"3000000h", "time: invalid duration \"3000000h\""},
    };
    for (auto& c : bad) {
        auto d = tavro::parseDuration(c.in);
        ASSERT_FALSE(d) << c.in;
        EXPECT_EQ(d.error().message(), c.msg);
    }
}

TEST(Duration, Format) {
    struct Case {
        int64_t ns;
        const char* out;
    } cases[] = {
        {0, "0s"}, {1, "1ns"}, {1100, "1.1\u00b5s"}, {2'200'000, "2.2ms"}, {1'500'000'000, "1.5s"},
        {90'000'000'000, "1m30s"}, {5'400'000'000'000, "1h30m0s"}, {-3'000'000'000, "-3s"},
        {3'600'000'000'001, "1h0m0.000000001s"}, {INT64_MIN, "-2562047h47m16.854775808s"},
    };
    for (auto& c : cases) EXPECT_EQ(tavro::formatDuration(std::chrono::nanoseconds(c.ns)), c.out);
}

}  // namespace
