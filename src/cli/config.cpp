/*
 * Locates, reads and writes the client's configuration file, and asks for a password. Loading
 * reports a failure as a kind plus a message, so the caller can choose its own wording. Saving
 * writes a temporary file beside the target, syncs it and renames it into place, so a reader sees
 * either the old text or the new. The password reader shares the saved terminal settings with a
 * signal handler, which puts them back if the process is stopped at the prompt.
 */
#include "cli/config.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/file.hpp"
#include "common/format.hpp"
#include "common/hjson.hpp"
#include "common/json.hpp"
#include "common/value.hpp"

namespace tavro::cli {

std::string defaultConfigPath(const std::string& home) {
    if (home.empty()) return ".tavro.cfg";
    // Trailing slashes are dropped so that the join adds exactly one: "/home/u//" gives
    // "/home/u/.tavro.cfg". The loop leaves a lone "/", which the return line treats apart to
    // avoid "//.tavro.cfg".
    std::string h = home;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    return h == "/" ? "/.tavro.cfg" : h + "/.tavro.cfg";
}

namespace {

std::string osError(const char* op, const std::string& path, int err) {
    return strprintf("%s %s: %s", op, path, std::strerror(err));
}

Status writeAll(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t w = ::write(fd, s.data(), s.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(std::string(std::strerror(errno)));
        }
        s.remove_prefix(static_cast<size_t>(w));
    }
    return {};
}

}  // namespace

std::optional<ConfigError> loadConfig(const std::string& path, Config& out) {
    auto text = readFile(path, [](std::string_view op, std::string_view file, int err) {
        return Error(strprintf("%s %s: %s", op, file, std::strerror(err)));
    });
    if (!text) return ConfigError{ConfigError::Kind::Unreadable, text.error().message()};
    auto v = parseHJSON(*text);
    if (!v) return ConfigError{ConfigError::Kind::Syntax, v.error().message()};
    if (!v->isObject()) return ConfigError{ConfigError::Kind::Syntax, strprintf("expected an object, not %s", jsonKind(*v))};
    const Value* url = v->find("url");
    const Value* token = v->find("token");
    // A value of another type counts as missing. `out` is assigned only after this check, so a
    // failed load leaves it as it was.
    if (!url || !url->isString() || !token || !token->isString()) return ConfigError{ConfigError::Kind::Missing, ""};
    out.url = url->asString();
    out.token = token->asString();
    return std::nullopt;
}

Status saveConfig(const std::string& path, const Config& cfg) {
    Value::Object obj;
    obj["url"] = Value(cfg.url);
    obj["token"] = Value(cfg.token);
    std::string text = toHJSON(Value(std::move(obj))) + "\n";

    // Through a symbolic link, the file it names is replaced.
    std::string target = path;
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved)) target = resolved;
    }
    mode_t mode = 0600;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        // A file its owner made read-only stays untouched, as writing into
        // it would fail.
        if (::access(target.c_str(), W_OK) != 0) return fail(osError("open", path, errno));
        // Group and other bits are dropped: 0644 becomes 0600.
        mode = st.st_mode & 0600;
    }

    std::string tmp = target + ".tmp-XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created with mode 0600
    if (fd < 0) return fail(osError("create", tmp.substr(0, tmp.size() - 6) + "*", errno));
    // Callers build the message from errno as an argument, before the close and unlink here can
    // overwrite it.
    auto abandon = [&](std::string message) -> Status {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(std::move(message));
    };
    if (::fchmod(fd, mode) != 0) return abandon(osError("chmod", tmp, errno));
    if (auto w = writeAll(fd, text); !w) return abandon(strprintf("write %s: %s", tmp, w.error().message()));
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    if (::fsync(fd) != 0) return abandon(osError("sync", tmp, errno));
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return fail(osError("close", tmp, e));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return fail(strprintf("rename %s %s: %s", tmp, target, std::strerror(e)));
    }
    // The rename changes the directory, so that is synced too: "a/b" gives "a", a bare name ".",
    // and "/b" empty text that becomes "/". A failure is ignored because the new file is already
    // in place.
    std::string dir = target.find('/') == std::string::npos ? "." : target.substr(0, target.rfind('/'));
    if (dir.empty()) dir = "/";
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

namespace {

struct termios savedTerminal;
volatile sig_atomic_t echoOff = 0;

// With the default action back, raising the signal again ends the process by that signal, so the
// parent sees the real cause.
void restoreAndDie(int sig) {
    if (echoOff) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

Result<std::string> readLine(int fd) {
    std::string line;
    char c;
    for (;;) {
        // Reading single bytes takes nothing beyond the newline. End of input also ends the line
        // once something was read, while a bare newline gives an empty password and no error.
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::string(std::strerror(errno)));
        }
        if (n == 0) {
            if (line.empty()) return fail(std::string("no password given"));
            break;
        }
        if (c == '\n') break;
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

Result<std::string> readPassword() {
    if (!::isatty(STDIN_FILENO)) return readLine(STDIN_FILENO);
    if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return fail(std::string(std::strerror(errno)));
    struct termios quiet = savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The newline is still echoed, so later output starts on a fresh line.
    quiet.c_lflag |= ECHONL;
    struct sigaction sa {}, oldInt {}, oldTerm {}, oldHup {};
    sa.sa_handler = restoreAndDie;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &oldInt);
    ::sigaction(SIGTERM, &sa, &oldTerm);
    ::sigaction(SIGHUP, &sa, &oldHup);
    // Raised before echo goes off and lowered only after it is restored, so a signal in between at
    // worst restores settings already in force.
    echoOff = 1;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    // Asked only now: what is typed from here on is not echoed.
    static const char prompt[] = "Password: ";
    (void)!::write(STDERR_FILENO, prompt, sizeof prompt - 1);
    auto line = readLine(STDIN_FILENO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
    echoOff = 0;
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    ::sigaction(SIGHUP, &oldHup, nullptr);
    return line;
}

}  // namespace tavro::cli
