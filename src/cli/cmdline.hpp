// A command-line parser for programs with nested commands: long flags with
// defaults and environment variables (a flag given on the command line wins),
// positional arguments, generated help ("--help" for the command at hand,
// "--help-long" for everything, "--help-man" for a man page), a "help"
// command and bash completion ("--completion-script-bash" prints the script,
// which asks the program itself through "--completion-bash").
//
// Flags may stand anywhere after the command that declares them ("--name
// value" or "--name=value"; booleans as "--name", "--no-name" or
// "--name=false"); "--" ends the flags. A rejected command line is reported on
// standard error as "<program>: error: <message>, try --help" with exit
// status 1.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace tavro::cli {

class Command;

// A flag or a positional argument.
class Param {
public:
    enum class Kind { String, Bool, Int, Strings, ExistingFile };

    Param& defaultValue(std::string text) {
        default_ = std::move(text);
        return *this;
    }
    Param& envVar(std::string name) {
        env_ = std::move(name);
        return *this;
    }
    Param& required() {
        required_ = true;
        return *this;
    }
    // The value's name in the help ("FILE"); the upper-cased name by default.
    Param& placeholder(std::string p) {
        placeholder_ = std::move(p);
        return *this;
    }

    const std::string& name() const { return name_; }
    const std::string& help() const { return help_; }
    Kind kind() const { return kind_; }
    bool isRequired() const { return required_; }
    const std::optional<std::string>& defaultText() const { return default_; }
    const std::string& env() const { return env_; }
    bool takesValue() const { return kind_ != Kind::Bool; }
    const std::string& placeholderText() const { return placeholder_; }
    // Given on the command line (or, for a flag, by its variable or default).
    bool given() const { return seen_; }

private:
    friend class Command;
    friend class App;
    std::string name_, help_, env_, placeholder_;
    Kind kind_ = Kind::String;
    std::optional<std::string> default_;
    bool required_ = false;
    bool seen_ = false;
    std::function<Status(const std::string&)> set_;
};

class Command {
public:
    Command(std::string name, std::string help, Command* parent) : name_(std::move(name)), help_(std::move(help)), parent_(parent) {}
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;
    virtual ~Command() = default;

    Command& command(std::string name, std::string help);

    Param& flag(std::string name, std::string help, std::string& target);
    Param& boolFlag(std::string name, std::string help, bool& target);
    Param& intFlag(std::string name, std::string help, int64_t& target);
    Param& arg(std::string name, std::string help, std::string& target);
    Param& intArg(std::string name, std::string help, int64_t& target);
    // Takes every remaining argument; must be the last one.
    Param& stringsArg(std::string name, std::string help, std::vector<std::string>& target);
    // The path of a file that exists (not a directory).
    Param& fileArg(std::string name, std::string help, std::string& target);

    // Runs when the command is selected; returns the exit status.
    Command& action(std::function<int()> fn) {
        action_ = std::move(fn);
        return *this;
    }

    const std::string& name() const { return name_; }
    const std::string& help() const { return help_; }
    // The command's words below the program ("device get").
    std::string fullName() const;
    const std::vector<std::unique_ptr<Command>>& commands() const { return commands_; }
    const std::vector<std::unique_ptr<Param>>& flags() const { return flags_; }
    const std::vector<std::unique_ptr<Param>>& args() const { return args_; }
    Command* parent() const { return parent_; }
    Command* find(std::string_view name) const;

protected:
    friend class App;
    Param& add(std::vector<std::unique_ptr<Param>>& list, std::string name, std::string help, Param::Kind kind,
               std::function<Status(const std::string&)> set);
    std::string name_, help_;
    Command* parent_;
    std::vector<std::unique_ptr<Param>> flags_, args_;
    std::vector<std::unique_ptr<Command>> commands_;
    std::function<int()> action_;
};

class App : public Command {
public:
    using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

    // `summary`: one line for the man page's name section; `help`: the
    // description that opens the help.
    App(std::string name, std::string summary, std::string help);

    // A section added to the long help and the man page ("Exit status").
    void section(std::string title, std::string text) { sections_.emplace_back(std::move(title), std::move(text)); }

    // Parses `args` (without the program name), then runs the selected
    // command's action or the help; returns the exit status. Help and
    // completions go to standard output, parser errors to standard error.
    int run(const std::vector<std::string>& args, const EnvLookup& env);

    // The help of a command (`longForm`: every command with its flags and
    // arguments, and the sections).
    std::string usage(const Command& c, bool longForm) const;
    std::string manPage() const;
    std::string bashScript() const;
    // Candidates for the last of `words` (which may be empty), the words
    // before it being the command line typed so far.
    std::vector<std::string> complete(const std::vector<std::string>& words) const;

    static EnvLookup processEnv();

private:
    struct Parsed {
        Command* command = nullptr;
        enum class Help { None, Short, Long, Man, BashScript } help = Help::None;
    };
    Result<Parsed> parse(const std::vector<std::string>& args, const EnvLookup& env);
    // The flags in force for a command: its own and those of its parents,
    // the program's first.
    std::vector<Param*> flagsOf(const Command& c) const;
    std::string summary_;
    std::vector<std::pair<std::string, std::string>> sections_;
    std::vector<std::string> helpWords_;
};

}  // namespace tavro::cli
