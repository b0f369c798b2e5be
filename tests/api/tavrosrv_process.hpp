// The real tavrosrv binary as a child process with a temporary home, on an
// ephemeral 127.0.0.1 port, and checks on the API's JSON layout.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "spawn.hpp"

namespace tavro::testing {

inline std::string readWholeFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// tavrosrv with its home under `dir`, its output in dir + "/tavrosrv.log".
// No option comes from the test's own environment ("TAVRO_" variables are
// dropped); mail goes to a closed loopback port and discovery is off, so
// nothing leaves the machine.
class TavrosrvProcess {
public:
    TavrosrvProcess(const std::string& dir, std::vector<std::string> extraArgs) : log_(dir + "/tavrosrv.log") {
        std::vector<std::string> args = {"--home",
                                         dir + "/home",
                                         "--listen-address=127.0.0.1:0",
                                         "--smtp-server=127.0.0.1:9",
                                         "--disable-v4-disco",
                                         "--disable-v6-disco"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        pid_ = spawnProcess(TAVROSRV_BINARY, std::move(args), {.dropEnv = {"TAVRO_", "DEBUG_API_LATENCY="}, .out = log_, .err = log_});
    }
    ~TavrosrvProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    TavrosrvProcess(const TavrosrvProcess&) = delete;
    TavrosrvProcess& operator=(const TavrosrvProcess&) = delete;

    // The port from the "API listening on" log line; 0 when the server did
    // not get there within the bound (a guard against hangs).
    uint16_t waitForPort() {
        using namespace std::chrono_literals;
        static const std::regex listening(R"(API listening on 127\.0\.0\.1:(\d+))");
        auto end = std::chrono::steady_clock::now() + 60s;
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            std::smatch m;
            std::string out = log();
            if (std::regex_search(out, m, listening)) return uint16_t(std::stoi(m[1]));
            if (waitpid(pid_, nullptr, WNOHANG) != 0) break;
            std::this_thread::sleep_for(50ms);
        }
        return 0;
    }
    std::string log() const { return readWholeFile(log_); }

    // Waits until the log holds `text` (a guard against hangs bounds it).
    bool waitForLog(const std::string& text, std::chrono::seconds bound = std::chrono::seconds(60)) {
        auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void signal(int signo) {
        if (pid_ > 0) ::kill(pid_, signo);
    }
    // The exit status (128 + the signal for a killed process), or -1 when the
    // process has not ended within the bound.
    int wait(std::chrono::seconds bound) {
        auto end = std::chrono::steady_clock::now() + bound;
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

private:
    std::string log_;
    pid_t pid_ = -1;
};

// The API's JSON layout: indented by four spaces per level, ending in a line
// feed.
inline ::testing::AssertionResult indentedJSON(const HTTPResult& r) {
    const std::string& b = r.body;
    if (b.empty() || b.back() != '\n') return ::testing::AssertionFailure() << "no final newline: " << b;
    if (b.find('\t') != std::string::npos) return ::testing::AssertionFailure() << "tab in " << b;
    std::istringstream in(b);
    int lines = 0;
    size_t maxIndent = 0;
    for (std::string l; std::getline(in, l); ++lines) {
        size_t n = l.find_first_not_of(' ');
        if (n == std::string::npos || n % 4 != 0) return ::testing::AssertionFailure() << "line " << lines << ": " << l;
        maxIndent = std::max(maxIndent, n);
    }
    bool composite = b[0] == '[' || b[0] == '{';
    if (composite && b.size() > 3 && maxIndent < 4) return ::testing::AssertionFailure() << "not indented: " << b;
    return ::testing::AssertionSuccess();
}

}  // namespace tavro::testing
