// tavro: the command-line client of the server. Every run parses the command
// line, loads the configuration file written by "login", makes one to four
// REST calls and prints the result as JSON.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/cmdline.hpp"
#include "cli/config.hpp"
#include "common/format.hpp"
#include "restclient/client.hpp"

namespace tavro::cli {
namespace {

namespace asio = boost::asio;
using restclient::Client;

// Writes straight to the descriptor and repeats after partial writes and interrupted calls. It
// returns nothing, so a command's exit status does not depend on whether its output was written.
void print(std::string_view s) {
    while (!s.empty()) {
        ssize_t w = ::write(STDOUT_FILENO, s.data(), s.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s.remove_prefix(static_cast<size_t>(w));
    }
}

asio::io_context& io() {
    static asio::io_context ctx;
    return ctx;
}

// Runs one client operation to its end.
template <class T>
T await(asio::awaitable<T> op) {
    // Filled by the completion handler, which runs inside io().run() on this thread. The handler
    // may refer to this local because run() does not return until the operation has ended and no
    // work is left.
    std::optional<T> out;
    asio::co_spawn(io(), std::move(op), [&](std::exception_ptr e, T r) {
        // An exception becomes the same kind of error value that a failed call returns, so callers
        // test one result and need no try block. T must therefore be constructible from
        // std::unexpected<Error>.
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                out = T(std::unexpected(Error(x.what())));
            } catch (...) {
                out = T(std::unexpected(Error("unexpected failure")));
            }
        } else {
            out = std::move(r);
        }
    });
    // A context that has run out of work counts as stopped, and run() would then return at once.
    // restart() clears that state; without it the second call of a command would leave `out` empty
    // when it is dereferenced below.
    io().restart();
    io().run();
    return std::move(*out);
}

// An operation's result as two-space-indented JSON.
template <class T>
Result<std::string> asJSON(Result<T> r) {
    if (!r) return fail(r.error());
    return restclient::encodeJSON(*r, "  ");
}

// Values of the global flags. run() binds them and parsing fills them, so they are to be read
// inside actions and not while the commands are being declared.
struct Globals {
    std::string cfgFile;
    bool verbose = false;
    std::string caFile;
};

Globals globals;

// The options that login shares with getClient(). The token is added only in getClient(), as login
// has none yet. Without a CA file the list is empty.
std::vector<restclient::Option> transportOptions() {
    std::vector<restclient::Option> o;
    if (!globals.caFile.empty()) o.push_back(restclient::WithCAFile(globals.caFile));
    return o;
}

// The client of the configuration file; ends the process with status 2 when
// the file cannot be used.
Client getClient() {
    Config cfg;
    // Each failure kind ends the process here, so an action never goes on without a client. Only a
    // syntax error shows its message: the reading error is replaced by a fixed text, and the
    // missing kind carries no message.
    if (auto err = loadConfig(globals.cfgFile, cfg)) {
        if (err->kind == ConfigError::Kind::Unreadable) print("No config file.\n");
        else if (err->kind == ConfigError::Kind::Syntax) print(strprintf("Error in configuration file: %s\n", err->message));
        else print("Error in configuration file: missing 'url' or 'token'.\n");
        print("See: `tavro help login`\n");
        std::exit(2);
    }
    auto opts = transportOptions();
    opts.push_back(restclient::WithToken(cfg.token));
    opts.push_back(restclient::WithVerbose(globals.verbose));
    return Client(cfg.url, opts);
}

// Reports on standard output, with the command's full name in front, and returns the status that
// the action passes on. A refused login, for example, prints the name, then "authorization: " and
// the cause.
int failed(const Command& cmd, const Error& e) {
    print(strprintf("%s: %s\n", cmd.fullName(), e.message()));
    return 1;
}

// A command that prints a value: the JSON text and a newline.
std::function<int()> valueAction(const Command& cmd, std::function<Result<std::string>(Client&)> fn) {
    // The lambda keeps a reference to the command for its name, so the Command must stay at the
    // same address while later commands are added and until App::run is over. The client is built
    // when the action runs; building it here would use the file name before the flags are parsed.
    return [&cmd, fn = std::move(fn)] {
        Client c = getClient();
        auto r = fn(c);
        if (!r) return failed(cmd, r.error());
        print(*r + "\n");
        return 0;
    };
}

// A command that prints nothing of its own on success.
std::function<int()> action(const Command& cmd, std::function<Status(Client&)> fn) {
    return [&cmd, fn = std::move(fn)] {
        Client c = getClient();
        auto st = fn(c);
        if (!st) return failed(cmd, st.error());
        return 0;
    };
}

// Each tag in order, stopping at the first failure.
Status eachTag(const std::vector<std::string>& tags, const std::function<Status(const std::string&)>& fn) {
    // Tags already handled stay changed when a later one fails: with x, y and z and a failure at
    // y, x is done and z is never sent. An empty list succeeds without a call.
    for (const auto& t : tags) {
        if (auto st = fn(t); !st) return st;
    }
    return {};
}

// ---- the commands, in the order of the help listing

struct Args {
    std::string serverURL, userID, password;
    std::string deviceID, apiKey, address, label, stage, folderID, filter, tag, templateFile, key, op;
    std::vector<std::string> tags;
    int64_t port = 0, priority = 0, templateID = 0;
    bool json = false;
};
// One set of variables serves all the commands; several device subcommands, for instance, bind
// their argument to deviceID. The declare functions only bind, and the actions read after parsing,
// so an action should use only the fields its own command has bound.
Args a;

void declareLogin(App& app) {
    Command& c = app.command("login", "Log in to Tavro server, creating config file with authentication token");
    c.arg("server-url", "Server base URL", a.serverURL);
    c.arg("userID", "Authentication userID", a.userID);
    const Param& pw = c.arg("password", "Authentication password (asked for when left out)", a.password);
    // Login cannot go through action() or valueAction(): both start with getClient(), which ends
    // the process when there is no configuration file yet. `c` and `pw` are held by reference and
    // must still exist when the action runs.
    c.action([&c, &pw] {
        if (!pw.given()) {
            auto read = readPassword();
            if (!read) return failed(c, Error::wrap("reading password: " + read.error().message(), read.error()));
            a.password = *read;
        }
        Client client(a.serverURL, transportOptions());
        auto token = await(client.Login(a.userID, a.password));
        if (!token) return failed(c, Error::wrap("authorization: " + token.error().message(), token.error()));
        // Reached only with a token in hand, so a refused login leaves an existing configuration
        // file untouched. The URL is stored as it was given and serves the later commands.
        if (auto st = saveConfig(globals.cfgFile, Config{a.serverURL, *token}); !st) {
            return failed(c, Error::wrap("saving config: " + st.error().message(), st.error()));
        }
        return 0;
    });
}

void declareDevice(App& app) {
    Command& dev = app.command("device", "Device commands");

    Command& list = dev.command("list", "List devices");
    list.action(valueAction(list, [](Client& c) { return asJSON(await(c.ListDevices())); }));

    Command& get = dev.command("get", "Get device");
    get.arg("device-id", "Device ID", a.deviceID).required();
    get.action(action(get, [](Client& c) -> Status {
        // Each part is printed as soon as it arrives, so when the tags cannot be fetched the
        // device line is already out before the error.
        auto d = await(c.GetDevice(a.deviceID));
        if (!d) return fail(d.error());
        print("Device: " + restclient::encodeJSON(*d) + "\n");
        auto tags = await(c.ListDeviceTags(a.deviceID));
        if (!tags) return fail(tags.error());
        print("Tags: " + restclient::encodeJSON(*tags) + "\n");
        // Status and version are extras: when either call fails, its line is left out and the
        // command still succeeds, unlike the device and tag calls, whose errors end it with status
        // 1.
        if (auto st = await(c.GetDeviceStatus(a.deviceID))) print("Status: " + restclient::encodeJSON(*st) + "\n");
        if (auto v = await(c.GetDeviceVersion(a.deviceID))) print("Version: " + restclient::encodeJSON(*v) + "\n");
        return {};
    }));

    Command& set = dev.command("set", "Set or create device");
    set.arg("device-id", "Device ID", a.deviceID);
    set.arg("api-key", "Device API key", a.apiKey);
    set.intFlag("port", "Device port number", a.port).defaultValue("8384");
    set.flag("address", "Device address", a.address);
    set.flag("label", "Device label", a.label);
    set.action(action(set, [](Client& c) {
        // Built from the command line alone, without fetching the device first: a port left out is
        // sent as 8384, and a label left out as empty text. `d` is a local, but await() finishes
        // the call before the lambda returns.
        restclient::Device d;
        d.DeviceID = a.deviceID;
        d.APIKey = a.apiKey;
        d.APIPort = a.port;
        d.APIAddress = a.address;
        d.Label = a.label;
        return await(c.SetDevice(d));
    }));

    Command& del = dev.command("delete", "Delete device");
    del.arg("device-id", "Device ID", a.deviceID).required();
    del.action(action(del, [](Client& c) { return await(c.DeleteDevice(a.deviceID)); }));

    Command& cfg = dev.command("config", "Get device config");
    cfg.arg("device-id", "Device ID", a.deviceID).required();
    cfg.flag("stage", "Configuration stage", a.stage).defaultValue("polled");
    cfg.boolFlag("json", "Show configuration JSON only", a.json);
    cfg.action(action(cfg, [](Client& c) -> Status {
        auto r = await(c.GetDeviceConfig(a.deviceID, a.stage));
        if (!r) return fail(r.error());
        // With --json only the Configuration text is printed, without encoding it again; otherwise
        // the whole record is encoded, with that text as one of its fields.
        print((a.json ? r->Configuration : restclient::encodeJSON(*r)) + "\n");
        return {};
    }));

    Command& sum = dev.command("summary", "Show device summary");
    sum.stringsArg("tag", "Tags to filter by", a.tags);
    sum.action(valueAction(sum, [](Client& c) { return asJSON(await(c.GetDeviceSummary(a.tags))); }));

    Command& errs = dev.command("errors", "List device errors");
    errs.action(valueAction(errs, [](Client& c) { return asJSON(await(c.ListDeviceErrors())); }));

    Command& tag = dev.command("tag", "Tag device");
    tag.arg("device-id", "Device ID", a.deviceID).required();
    tag.stringsArg("tag", "Tag", a.tags);
    tag.action(valueAction(tag, [](Client& c) -> Result<std::string> {
        // One call per tag, then a fresh listing, so what is printed is the server's state after
        // the change and not the tags that were typed.
        auto st = eachTag(a.tags, [&](const std::string& t) { return await(c.SetDeviceTag(a.deviceID, t)); });
        if (!st) return fail(st.error());
        return asJSON(await(c.ListDeviceTags(a.deviceID)));
    }));

    Command& untag = dev.command("untag", "Untag device");
    untag.arg("device-id", "Device ID", a.deviceID).required();
    untag.stringsArg("tag", "Tag", a.tags);
    untag.action(valueAction(untag, [](Client& c) -> Result<std::string> {
        auto st = eachTag(a.tags, [&](const std::string& t) { return await(c.DeleteDeviceTag(a.deviceID, t)); });
        if (!st) return fail(st.error());
        return asJSON(await(c.ListDeviceTags(a.deviceID)));
    }));
}

void declareFolder(App& app) {
    Command& folder = app.command("folder", "Folder commands");

    Command& list = folder.command("list", "List folders");
    list.action(valueAction(list, [](Client& c) { return asJSON(await(c.ListFolders())); }));

    Command& get = folder.command("get", "Get folder summary");
    get.arg("folder-id", "Folder ID", a.folderID).required();
    get.action(valueAction(get, [](Client& c) { return asJSON(await(c.ListDeviceFolderSummaries(a.folderID))); }));

    Command& label = folder.command("label", "Set folder label");
    label.arg("folder-id", "Folder ID", a.folderID);
    label.arg("label", "Folder label", a.label);
    label.action(action(label, [](Client& c) { return await(c.SetFolderLabel(a.folderID, a.label)); }));

    Command& sum = folder.command("summary", "Show folder summary");
    sum.arg("filter", "Folder label filter", a.filter);
    sum.action(valueAction(sum, [](Client& c) { return asJSON(await(c.GetFolderSummary(a.filter))); }));
}

void declareTag(App& app) {
    Command& tag = app.command("tag", "Tag commands");

    Command& list = tag.command("list", "List tags");
    list.action(valueAction(list, [](Client& c) { return asJSON(await(c.ListTags())); }));

    Command& del = tag.command("delete", "Delete tags");
    del.stringsArg("tag", "Tag", a.tags);
    del.action(valueAction(del, [](Client& c) -> Result<std::string> {
        auto st = eachTag(a.tags, [&](const std::string& t) { return await(c.DeleteTag(t)); });
        if (!st) return fail(st.error());
        return asJSON(await(c.ListTags()));
    }));
}

// Reads the whole file in pieces of up to 8192 bytes: 10000 bytes typically take a read of 8192,
// one of 1808 and one of 0, which ends the loop. An empty file gives empty text, not an error.
Result<std::string> readTemplateFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(strprintf("open %s: %s", path, std::strerror(errno)));
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close() can change errno before the message is built.
            int e = errno;
            ::close(fd);
            return fail(strprintf("read %s: %s", path, std::strerror(e)));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

void declareTemplate(App& app) {
    Command& tpl = app.command("template", "Template commands");

    Command& list = tpl.command("list", "List templates");
    list.action(valueAction(list, [](Client& c) { return asJSON(await(c.ListTemplates())); }));

    Command& get = tpl.command("get", "Get template");
    get.intArg("template-id", "Template ID", a.templateID).required();
    get.action(valueAction(get, [](Client& c) { return asJSON(await(c.GetTemplate(a.templateID))); }));

    Command& set = tpl.command("set", "Set template");
    set.fileArg("template", "Template", a.templateFile);
    set.flag("key", "Key", a.key);
    set.flag("label", "Template label", a.label);
    set.flag("op", "Operation", a.op).defaultValue("set");
    set.intFlag("priority", "Priority", a.priority).defaultValue("0");
    // Written out instead of using action(), so that an unreadable template file is reported
    // without the command's name in front. The client comes first: a bad configuration ends the
    // process with status 2 before the template file is opened.
    set.action([&set] {
        Client c = getClient();
        auto text = readTemplateFile(a.templateFile);
        if (!text) {
            print(text.error().message() + "\n");
            return 1;
        }
        restclient::Template t;
        t.Template = std::move(*text);
        t.Label = a.label;
        t.Op = a.op;
        t.Key = a.key;
        t.Priority = a.priority;
        auto st = await(c.SetTemplate(t));
        if (!st) return failed(set, st.error());
        return 0;
    });

    Command& del = tpl.command("delete", "Delete template");
    del.intArg("template-id", "Template ID", a.templateID).required();
    del.action(action(del, [](Client& c) { return await(c.DeleteTemplate(a.templateID)); }));

    Command& tag = tpl.command("tag", "Set template tag");
    tag.intArg("template-id", "Template ID", a.templateID).required();
    tag.arg("tag", "Tag", a.tag);
    tag.action(valueAction(tag, [](Client& c) -> Result<std::string> {
        if (auto st = await(c.SetTemplateTag(a.templateID, a.tag)); !st) return fail(st.error());
        return asJSON(await(c.ListTemplateTags(a.templateID)));
    }));

    Command& untag = tpl.command("untag", "Delete template tag");
    untag.intArg("template-id", "Template ID", a.templateID).required();
    untag.arg("tag", "Tag", a.tag);
    untag.action(valueAction(untag, [](Client& c) -> Result<std::string> {
        if (auto st = await(c.DeleteTemplateTag(a.templateID, a.tag)); !st) return fail(st.error());
        return asJSON(await(c.ListTemplateTags(a.templateID)));
    }));
}

const char* kHelp =
    "Command-line client of the Tavro server. Log in once with \"login\", which stores the server's URL and an "
    "authentication token in the configuration file; the other commands list, inspect and change devices, folders, "
    "tags and templates and print the server's answers as JSON. An HTTPS server must show a certificate that the "
    "system trusts, or one from the file named by --ca-file (for a server with its own generated certificate, "
    "that certificate itself: the server's https-cert.pem).";

// These names repeat the envVar() calls in run(), which also reads HOME directly. A variable
// renamed in one place must be renamed in the other for the help to stay right.
const char* kEnvironment =
    "  TAVRO_CFG_FILE  The configuration file, when --cfg-file is not given.\n"
    "  TAVRO_API_VERBOSE  \"true\" traces every request and answer on standard error, as --api-verbose.\n"
    "  TAVRO_CA_FILE  The trusted certificates, when --ca-file is not given.\n"
    "  HOME  The directory of the default configuration file.\n";

const char* kFiles =
    "  ~/.tavro.cfg  The configuration file written by login: an HJSON object with the server's \"url\" and "
    "the \"token\", readable by its owner only.\n";

// Status 1 comes from failed() and status 2 from the exit in getClient(), so changing either
// number means changing this text.
const char* kExitStatus =
    "  0  Success.\n"
    "  1  The command failed (the message names the command), or the command line was rejected.\n"
    "  2  The configuration file is missing, unreadable or without \"url\" and \"token\": log in first.\n";

int run(int argc, char** argv) {
    // getenv gives null when HOME is unset. It is turned into empty text below, since a
    // std::string must not be built from null, and defaultConfigPath then names a file in the
    // working directory.
    const char* home = std::getenv("HOME");
    App app("tavro", "command-line client of the Tavro server", kHelp);
    app.flag("cfg-file", "Configuration file", globals.cfgFile)
        .defaultValue(defaultConfigPath(home ? home : ""))
        .envVar("TAVRO_CFG_FILE");
    app.boolFlag("api-verbose", "API verbosity (debugging)", globals.verbose).envVar("TAVRO_API_VERBOSE");
    app.flag("ca-file",
             "Trust the certificates of this PEM file for HTTPS instead of the system's (a certificate authority, or "
             "a server's own certificate)",
             globals.caFile)
        .envVar("TAVRO_CA_FILE")
        .placeholder("FILE");

    declareLogin(app);
    Command& user = app.command("user", "Show current user");
    user.action(valueAction(user, [](Client& c) { return asJSON(await(c.GetUser())); }));
    Command& version = app.command("version", "Show version");
    // The version is asked of the server through a client, so this command too needs a usable
    // configuration file.
    version.action(valueAction(version, [](Client& c) { return asJSON(await(c.GetVersion())); }));
    declareDevice(app);
    declareFolder(app);
    declareTag(app);
    declareTemplate(app);

    app.section("Environment", kEnvironment);
    app.section("Files", kFiles);
    app.section("Exit status", kExitStatus);
    // The program name in argv[0] is left out. The chosen action runs inside this call, while
    // `app` and the commands that the lambdas refer to are still alive.
    return app.run(std::vector<std::string>(argv + 1, argv + argc), App::processEnv());
}

}  // namespace
}  // namespace tavro::cli

int main(int argc, char** argv) { return tavro::cli::run(argc, argv); }
