// The client's configuration file (an HJSON object with the server's "url"
// and the bearer "token") and reading a password without echo.
#pragma once

#include <optional>
#include <string>

#include "common/error.hpp"

namespace tavro::cli {

struct Config {
    std::string url;
    std::string token;
};

// ".tavro.cfg" in `home` (in the working directory when `home` is empty).
std::string defaultConfigPath(const std::string& home);

// Why a configuration file could not be used.
struct ConfigError {
    enum class Kind { Unreadable, Syntax, Missing } kind;
    std::string message;  // the reading or parsing error
};

std::optional<ConfigError> loadConfig(const std::string& path, Config& out);

// Writes the file with exactly "url" and "token": readable and writable by
// the owner only (an existing file keeps narrower permission bits), never
// half written: a temporary file in the same directory is renamed over the
// old one (over the file a symbolic link names, the link staying).
Status saveConfig(const std::string& path, const Config& cfg);

// A password: from the terminal without echo (prompt on standard error) when
// standard input is one, otherwise the first line of standard input.
Result<std::string> readPassword();

}  // namespace tavro::cli
