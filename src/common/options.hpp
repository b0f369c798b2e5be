// Long-option parsing with environment fallback.
//
// Every option is a long option ("--name value" or "--name=value"). An
// option missing from the command line is read from the environment variable
// named by the prefix and the option name upper-cased, each run of characters
// other than letters, digits and "_" turned into one "_" ("check-interval"
// with prefix "TAVRO_" reads TAVRO_CHECK_INTERVAL); the command line wins.
// Booleans are switched on by "--name" (or "--name=true") and off by
// "--no-name" (or "--name=false"); in the environment they read "true" or
// "false". Repeatable options add one value per occurrence; in the
// environment their values are separated by newlines. Positional arguments
// are rejected. Required options must be given one way or the other. "--help"
// prints the usage text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tavro {

class Option {
public:
    enum class Kind { Bool, String, Strings, Int, Duration };

    // Leaves the option out of the usage text.
    Option& hidden() {
        hidden_ = true;
        return *this;
    }
    // The value placeholder shown in the usage text ("URL").
    Option& placeholder(std::string p) {
        placeholder_ = std::move(p);
        return *this;
    }
    // Must come from the command line or the environment ("required flag
    // --name not provided" otherwise).
    Option& required() {
        required_ = true;
        return *this;
    }
    // Shown in the usage text as the default instead of the default value.
    Option& defaultText(std::string t) {
        defaultText_ = std::move(t);
        return *this;
    }

    const std::string& name() const { return name_; }
    const std::string& envVar() const { return env_; }
    Kind kind() const { return kind_; }

private:
    friend class OptionParser;
    std::string name_, help_, env_, placeholder_, defaultText_;
    Kind kind_ = Kind::String;
    bool hidden_ = false;
    bool required_ = false;
    bool seen_ = false;  // given in this parse (command line first, then environment)
    // Stores one value (text as given); false with a message on a bad value.
    std::function<Status(const std::string&)> set_;
    std::function<void()> reset_;  // back to the default, before parsing
};

class OptionParser {
public:
    using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
    enum class Outcome { Run, Help };

    // `appHelp` opens the usage text; `envPrefix` names the environment
    // variables ("TAVRO_").
    OptionParser(std::string appHelp, std::string envPrefix);
    OptionParser(const OptionParser&) = delete;
    OptionParser& operator=(const OptionParser&) = delete;

    Option& addBool(std::string name, std::string help, bool& target, bool def = false);
    Option& addString(std::string name, std::string help, std::string& target, std::string def = {});
    Option& addStrings(std::string name, std::string help, std::vector<std::string>& target);
    Option& addInt(std::string name, std::string help, int64_t& target, int64_t def = 0);
    // `def` in Go's duration syntax ("5m").
    Option& addDuration(std::string name, std::string help, std::chrono::nanoseconds& target, std::string def);

    // Parses `args` (without the program name) and the environment. On
    // Outcome::Help nothing else is guaranteed to be set.
    Result<Outcome> parse(const std::vector<std::string>& args, const EnvLookup& env = processEnv());

    // For main: parses; on "--help" prints the usage text to standard output
    // and exits 0; on an error prints "<exe>: error: <message>, try --help"
    // to standard error and exits 1, <exe> being argv[0]'s file name.
    void parseOrExit(int argc, char** argv, const EnvLookup& env = processEnv());

    // The usage text for the executable `exe`.
    std::string usage(const std::string& exe) const;

    // The environment variable of an option name under `prefix`.
    static std::string envName(const std::string& prefix, const std::string& name);
    static EnvLookup processEnv();

private:
    Option& add(std::string name, std::string help, Option::Kind kind);
    Option* find(const std::string& name);
    std::string appHelp_, prefix_;
    std::vector<std::unique_ptr<Option>> options_;
};

}  // namespace tavro
