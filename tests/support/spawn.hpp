// Starting a program under test as a child process with its output in files.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tavro::testing {

struct SpawnOptions {
    // Variables of the test's own environment left out, by name prefix
    // (for example "TAVRO_", so that no option leaks into the child).
    std::vector<std::string> dropEnv;
    // "NAME=value" entries added to the environment, replacing variables of
    // the same name.
    std::vector<std::string> addEnv;
    // Files for standard output and standard error: no file discards the
    // output, and standard error without a file of its own (or with the same
    // path) goes with standard output.
    std::string out;
    std::string err;
};

// Starts `path` (looked up in PATH when it has no slash) with `args`
// (without the program name); the child's process ID, or -1 when it could
// not be started.
inline pid_t spawnProcess(const std::string& path, std::vector<std::string> args, const SpawnOptions& o) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string_view var(*e);
        bool drop = false;
        for (auto& prefix : o.dropEnv) drop = drop || var.starts_with(prefix);
        for (auto& add : o.addEnv) drop = drop || var.starts_with(add.substr(0, add.find('=') + 1));
        if (!drop) envs.emplace_back(var);
    }
    envs.insert(envs.end(), o.addEnv.begin(), o.addEnv.end());
    args.insert(args.begin(), path);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, o.out.empty() ? "/dev/null" : o.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o.err.empty() || o.err == o.out) posix_spawn_file_actions_adddup2(&fa, 1, 2);
    else posix_spawn_file_actions_addopen(&fa, 2, o.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// Starts a peer program of a test (`syncthing`, `stdiscosrv`, ...) with its home in
// HOME and upgrades off; `asNobody` runs it as user nobody when the test runs
// as root, so that file permissions apply as for an ordinary user. `env`
// adds "NAME=value" entries (such as Syncthing's STTRACE).
inline pid_t spawnTool(std::vector<std::string> argv, const std::string& home, const std::string& out, bool asNobody,
                       const std::vector<std::string>& env = {}) {
    if (asNobody && geteuid() == 0)
        argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    std::string program = argv.front();
    argv.erase(argv.begin());
    SpawnOptions o{.addEnv = {"STNOUPGRADE=1"}, .out = out};
    o.addEnv.insert(o.addEnv.end(), env.begin(), env.end());
    if (!home.empty()) o.addEnv.push_back("HOME=" + home);
    return spawnProcess(program, std::move(argv), o);
}

}  // namespace tavro::testing
