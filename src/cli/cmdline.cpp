/*
 * Turns a tree of declared commands and parameters into a parser, help texts, a man page and shell
 * completion. Declaring a parameter binds it to a caller's variable through a setter closure, and
 * parsing writes straight into those variables, so they must outlive the App. App::run answers a
 * completion request first, then parses, then prints help or calls the selected command's action.
 * The usage, man page and completion code walk the same tree without changing it. Parsing marks
 * each parameter it stores and the marks are not cleared, so one App serves one command line.
 */
#include "cli/cmdline.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/format.hpp"

namespace tavro::cli {

namespace {

// Writes all of `s` to a descriptor, going round again after a short write, since write() may take
// only part of a long text.
void writeOut(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t w = ::write(fd, s.data(), s.size());
        if (w < 0) {
            // An interrupted write has sent nothing, so the same bytes are tried again; any other
            // error drops the rest of the text silently and the exit status stays as it was.
            if (errno == EINTR) continue;
            return;
        }
        s.remove_prefix(static_cast<size_t>(w));
    }
}

// Go's strconv.ParseBool.
std::optional<bool> parseBool(std::string_view s) {
    // The match is exact, so "yes", "tRUE" and the empty string fall through to nullopt, which
    // boolFlag turns into an error.
    for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
        if (s == t) return true;
    for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
        if (s == f) return false;
    return std::nullopt;
}

// Decimal 64-bit integer with an optional minus; from_chars skips no blanks and takes no plus
// sign, so " 5" and "+5" fail.
Result<int64_t> parseInt(std::string_view s) {
    int64_t v = 0;
    const char* end = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), end, v);
    // The whole text has to be consumed: for "12x" from_chars succeeds but stops at the x, so p !=
    // end rejects it. This test comes before the range test, so too many digits followed by a
    // letter are reported as not an integer.
    if (s.empty() || ec == std::errc::invalid_argument || p != end) return fail(strprintf("%q is not an integer", s));
    if (ec == std::errc::result_out_of_range) return fail(strprintf("%q is out of range for a 64-bit integer", s));
    return v;
}

// Words of `text` filled into lines of at most `width` characters, each
// line after the first indented by `indent` blanks (the first is indented
// by the caller).
std::string wrap(std::string_view text, size_t width, size_t indent) {
    std::string out;
    // Column reached so far, in bytes. It starts at the indent because the caller has already
    // placed the first line there.
    size_t col = indent;
    bool first = true;
    while (!text.empty()) {
        size_t sp = text.find_first_not_of(' ');
        if (sp == std::string_view::npos) break;
        text.remove_prefix(sp);
        size_t end = text.find(' ');
        std::string_view word = text.substr(0, end);
        text.remove_prefix(word.size());
        // The 1 is the blank before the word. With width 10 and indent 2, "abc defg hi" reaches
        // column 5, then 5+1+4 = 10 still fits, then 10+1+2 = 13 does not, so "hi" opens a new
        // line. A single word longer than the width is kept whole and sticks out.
        if (!first && col + 1 + word.size() > width) {
            out += "\n" + std::string(indent, ' ');
            col = indent;
        } else if (!first) {
            out += ' ';
            ++col;
        }
        out += word;
        col += word.size();
        first = false;
    }
    return out;
}

// Name shown for a flag's value: the explicit placeholder if there is one, else the flag's name in
// upper case with hyphens as underscores, so "api-key" gives API_KEY.
std::string placeholderOf(const Param& p, const std::string& explicitName) {
    if (!explicitName.empty()) return explicitName;
    std::string s = p.name();
    for (auto& c : s) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// "<device-id>", "[<api-key>]", "[<tag>...]"
std::string argUsage(const Param& a) {
    std::string s = "<" + a.name() + ">";
    if (a.kind() == Param::Kind::Strings) s += "...";
    return a.isRequired() ? s : "[" + s + "]";
}

// Each argument brings its own leading blank, so the result can be appended directly to a command
// name and is empty for a command without arguments.
std::string argsUsage(const Command& c) {
    std::string s;
    for (const auto& a : c.args()) s += " " + argUsage(*a);
    return s;
}

// The leading blank is part of the suffix, so help texts can append it whether or not a variable
// is set.
std::string envSuffix(const Param& p) { return p.env().empty() ? "" : " ($" + p.env() + ")"; }

// Two-column rows: the left texts padded to one column, the right texts
// wrapped beside them.
std::string table(const std::vector<std::pair<std::string, std::string>>& rows, size_t indent) {
    size_t col = 0;
    for (const auto& [l, r] : rows) col = std::max(col, l.size());
    // The left column is capped at 28 so that one long term doesn't squeeze the descriptions. With
    // indent 2 and a longest term of 10, descriptions start at column 14.
    col = std::min(col, size_t(28)) + indent + 2;
    std::string out;
    for (const auto& [l, r] : rows) {
        std::string line = std::string(indent, ' ') + l;
        // At least two blanks must separate the columns. A 30-byte term at indent 2 gives col 32
        // and a line of 32, and 32+2 exceeds 32, so the description moves to the next line,
        // indented to the same column.
        if (line.size() + 2 > col) line += "\n" + std::string(col, ' ');
        else line += std::string(col - line.size(), ' ');
        out += line + wrap(r, 80, col) + "\n";
    }
    return out;
}

// A section's lines: "  term  description" items, and paragraphs (with an
// empty term).
std::vector<std::pair<std::string, std::string>> sectionItems(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> items;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.empty()) continue;
        // Two leading blanks make a line an item; anything else, even with one leading blank, is a
        // paragraph of its own. Consecutive paragraph lines are not joined.
        if (!line.starts_with("  ")) {
            items.emplace_back("", std::string(line));
            continue;
        }
        line.remove_prefix(line.find_first_not_of(' '));
        // Two blanks in a row end the term, so a term may hold single blanks: "  exit 1  failed"
        // gives "exit 1" and "failed". Without such a gap the whole line is the term and the
        // description stays empty.
        size_t gap = line.find("  ");
        std::string_view desc = gap == std::string_view::npos ? std::string_view() : line.substr(gap);
        if (!desc.empty()) desc.remove_prefix(desc.find_first_not_of(' '));
        items.emplace_back(std::string(line.substr(0, gap)), std::string(desc));
    }
    return items;
}

const char* kHelpFlagHelp = "Show context-sensitive help (also try --help-long and --help-man).";
const char* kBashScriptHelp = "Generate completion script for bash.";

// ---- roff

std::string roff(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\\') out += "\\e";
        else out += c;
    }
    // A line that opens with a dot or an apostrophe is read as a roff request; the zero-width \&
    // in front makes it ordinary text. Only the start of the string is checked.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

// Option names and synopses: hyphens as minus signs.
std::string roffCode(std::string_view s) {
    std::string out;
    // roff() has to run first: done the other way round, the backslash of each inserted \- would
    // itself be escaped. "--help" becomes \-\-help.
    for (char c : roff(s)) {
        if (c == '-') out += "\\-";
        else out += c;
    }
    return out;
}

}  // namespace

// ---- declarations

Command* Command::find(std::string_view name) const {
    // Looks at direct subcommands only, so a path such as "device get" takes one call per word.
    // Null means no match.
    for (const auto& c : commands_)
        if (c->name_ == name) return c.get();
    return nullptr;
}

Command& Command::command(std::string name, std::string help) {
    // Held by unique_ptr so that a command's address survives growth of the vector; the returned
    // reference and the children's parent pointers rely on that.
    commands_.push_back(std::make_unique<Command>(std::move(name), std::move(help), this));
    return *commands_.back();
}

std::string Command::fullName() const {
    // The root contributes nothing, so the program's name is absent and the root's own full name
    // is empty. Messages and usage() add the program name themselves.
    if (!parent_) return "";
    std::string up = parent_->fullName();
    return up.empty() ? name_ : up + " " + name_;
}

namespace {

// How a parameter's text is stored, by the target's type.
std::function<Status(const std::string&)> storeText(std::string& target) {
    // Captures the caller's variable by reference and writes to it each time the parser stores a
    // value, so a flag given twice keeps the last one.
    return [&target](const std::string& v) -> Status {
        target = v;
        return {};
    };
}

std::function<Status(const std::string&)> storeInt(int64_t& target) {
    return [&target](const std::string& v) -> Status {
        auto n = parseInt(v);
        // On bad text the target keeps its former value; the caller of the setter puts the flag's,
        // argument's or variable's name before the message.
        if (!n) return fail(n.error());
        target = *n;
        return {};
    };
}

}  // namespace

// Common end of all flag and argument declarations. The Param sits behind a unique_ptr, so the
// returned reference stays valid for chained calls such as envVar() while more parameters are
// added. Duplicate names are not refused here.
Param& Command::add(std::vector<std::unique_ptr<Param>>& list, std::string name, std::string help, Param::Kind kind,
                    std::function<Status(const std::string&)> set) {
    auto p = std::make_unique<Param>();
    p->name_ = std::move(name);
    p->help_ = std::move(help);
    p->kind_ = kind;
    p->set_ = std::move(set);
    list.push_back(std::move(p));
    return *list.back();
}

Param& Command::flag(std::string name, std::string help, std::string& target) {
    return add(flags_, std::move(name), std::move(help), Param::Kind::String, storeText(target));
}

Param& Command::boolFlag(std::string name, std::string help, bool& target) {
    // Takes text like the other setters: parse() passes "true" for "--name" and "false" for
    // "--no-name", while "=value", variables and defaults pass their own words through parseBool.
    return add(flags_, std::move(name), std::move(help), Param::Kind::Bool, [&target](const std::string& v) -> Status {
        auto b = parseBool(v);
        if (!b) return fail(strprintf("%q is not a boolean", v));
        target = *b;
        return {};
    });
}

Param& Command::intFlag(std::string name, std::string help, int64_t& target) {
    return add(flags_, std::move(name), std::move(help), Param::Kind::Int, storeInt(target));
}

Param& Command::arg(std::string name, std::string help, std::string& target) {
    return add(args_, std::move(name), std::move(help), Param::Kind::String, storeText(target));
}

Param& Command::intArg(std::string name, std::string help, int64_t& target) {
    return add(args_, std::move(name), std::move(help), Param::Kind::Int, storeInt(target));
}

Param& Command::stringsArg(std::string name, std::string help, std::vector<std::string>& target) {
    // Appends, so parse() can call it once per word; anything already in the target stays in
    // front.
    return add(args_, std::move(name), std::move(help), Param::Kind::Strings, [&target](const std::string& v) -> Status {
        target.push_back(v);
        return {};
    });
}

Param& Command::fileArg(std::string name, std::string help, std::string& target) {
    // The check happens while parsing, before any action runs, and only asks whether the path
    // exists; the file is not opened. stat() follows symbolic links, and anything but a directory
    // passes, pipes and devices included.
    return add(args_, std::move(name), std::move(help), Param::Kind::ExistingFile, [&target](const std::string& v) -> Status {
        struct stat st {};
        if (::stat(v.c_str(), &st) != 0) {
            if (errno == ENOENT) return fail(strprintf("path '%s' does not exist", v));
            return fail(strprintf("path '%s': %s", v, std::strerror(errno)));
        }
        if (S_ISDIR(st.st_mode)) return fail(strprintf("'%s' is a directory", v));
        target = v;
        return {};
    });
}

// ---- the program

App::App(std::string name, std::string summary, std::string help)
    : Command(std::move(name), std::move(help), nullptr), summary_(std::move(summary)) {
    // Registered like any other command, so it takes part in parsing, listings and completion. The
    // action captures `this`, which holds because commands can't be copied.
    Command& h = command("help", "Show help.");
    h.stringsArg("command", "Show help on command.", helpWords_);
    h.action([this] {
        // Walks down one level per word, so "help device get" ends at "get", and a bare "help"
        // stays at the program itself.
        const Command* c = this;
        for (const auto& w : helpWords_) {
            c = c->find(w);
            if (!c) {
                writeOut(2, strprintf("%s: error: expected command but got %q, try --help\n", name_, w));
                return 1;
            }
        }
        writeOut(1, usage(*c, false));
        return 0;
    });
}

App::EnvLookup App::processEnv() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        // Keeps an unset variable apart from an empty one, though parse() treats both as absent
        // for flags.
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

std::vector<Param*> App::flagsOf(const Command& c) const {
    std::vector<const Command*> chain;
    // Climbs from the command to the root, inserting at the front, so the root ends up first.
    // parse() relies on this order when a name occurs twice.
    for (const Command* p = &c; p; p = p->parent()) chain.insert(chain.begin(), p);
    std::vector<Param*> out;
    for (const Command* p : chain)
        for (const auto& f : p->flags()) out.push_back(f.get());
    return out;
}

Result<App::Parsed> App::parse(const std::vector<std::string>& args, const EnvLookup& env) {
    Parsed p;
    p.command = this;
    // A separate first pass, because a help flag may stand after the word that makes the command
    // line invalid and reject() must already know of it. When several are given, the last one
    // wins.
    for (const auto& a : args) {
        if (a == "--") break;
        if (a == "--help") p.help = Parsed::Help::Short;
        else if (a == "--help-long") p.help = Parsed::Help::Long;
        else if (a == "--help-man") p.help = Parsed::Help::Man;
        else if (a == "--completion-script-bash") p.help = Parsed::Help::BashScript;
    }
    // With a help flag, the help of the command reached so far answers
    // whatever else is wrong.
    auto reject = [&](std::string message) -> Result<Parsed> {
        // Returns the state with the deepest command reached, so "device bogus --help" shows the
        // help of "device" instead of an error.
        if (p.help != Parsed::Help::None) return p;
        return fail(std::move(message));
    };
    auto store = [&](Param& prm, const std::string& value, const std::string& what) -> Status {
        // The parameter is marked as seen only after its setter accepted the value; that mark
        // later keeps variables and defaults from overwriting it.
        auto st = prm.set_(value);
        if (!st) return fail(what + ": " + st.error().message());
        prm.seen_ = true;
        return {};
    };

    Command* cur = this;
    size_t argIndex = 0;
    bool flagsDone = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& tok = args[i];
        // Only the first "--" is dropped; a later one is an ordinary word.
        if (!flagsDone && tok == "--") {
            flagsDone = true;
            continue;
        }
        if (!flagsDone && tok.size() > 2 && tok.starts_with("--")) {
            std::string name = tok.substr(2);
            std::optional<std::string> value;
            // Splits at the first "=", so "--set=a=b" means name "set" and value "a=b". "--set="
            // gives an empty value, which differs from no value at all.
            if (auto eq = name.find('='); eq != std::string::npos) {
                value = name.substr(eq + 1);
                name.resize(eq);
            }
            // The first pass has dealt with the plain forms; without this skip the lookup below
            // would call them unknown.
            if (name == "help" || name == "help-long" || name == "help-man" || name == "completion-script-bash") continue;
            Param* f = nullptr;
            bool negated = false;
            auto flags = flagsOf(*cur);
            // No early exit: the last match wins, and since flagsOf() puts the root first, a
            // command's own flag hides one of the same name further up.
            for (Param* c : flags)
                if (c->name() == name) f = c;
            // Tried only when no flag bears the full name, so a flag really called "no-cache" is
            // found before the negation of "cache".
            if (!f && name.starts_with("no-")) {
                for (Param* c : flags) {
                    if (c->kind() == Param::Kind::Bool && c->name() == name.substr(3)) {
                        f = c;
                        negated = true;
                    }
                }
                if (f && value) return reject(strprintf("flag '--%s' takes no value", name));
            }
            if (!f) return reject(strprintf("unknown long flag '--%s'", name));
            std::string what = strprintf("flag '--%s'", f->name());
            // A boolean never takes the next word: in "--force false" the word "false" is parsed
            // as a command or argument.
            if (f->kind() == Param::Kind::Bool) {
                auto st = store(*f, value ? *value : negated ? "false" : "true", what);
                if (!st) return reject(st.error().message());
                continue;
            }
            if (!value) {
                if (i + 1 >= args.size()) return reject(strprintf("expected argument for flag '--%s'", name));
                // The next word is taken whatever it looks like, even with leading dashes, and the
                // increment keeps the loop from reading it again.
                value = args[++i];
            }
            auto st = store(*f, *value, what);
            if (!st) return reject(st.error().message());
            continue;
        }
        // A lone "-" and words like "-5" get through, so negative numbers can be given as
        // arguments.
        if (!flagsDone && tok.size() > 1 && tok[0] == '-' && !std::isdigit(static_cast<unsigned char>(tok[1])))
            return reject(strprintf("unknown short flag '%s'", tok));
        // While the current command has subcommands, a plain word must name one of them;
        // positional arguments are therefore read only at a command without subcommands.
        if (!cur->commands().empty()) {
            Command* sub = cur->find(tok);
            if (!sub) return reject(strprintf("expected command but got %q", tok));
            cur = sub;
            p.command = cur;
            argIndex = 0;
            continue;
        }
        if (argIndex >= cur->args().size()) return reject(strprintf("unexpected %s", tok));
        Param& a = *cur->args()[argIndex];
        auto st = store(a, tok, strprintf("argument '%s'", a.name()));
        if (!st) return reject(st.error().message());
        // A Strings argument keeps its index and so takes all the words that follow; that is why
        // it has to come last.
        if (a.kind() != Param::Kind::Strings) ++argIndex;
    }
    // Comes before the completeness checks, so help works without a subcommand or the required
    // arguments.
    if (p.help != Parsed::Help::None) return p;
    if (!cur->commands().empty()) {
        if (cur == this) return fail(std::string("expected a command"));
        return fail(strprintf("expected a subcommand of '%s'", cur->fullName()));
    }
    for (const auto& a : cur->args()) {
        if (a->isRequired() && !a->seen_) return fail(strprintf("required argument '%s' not provided", a->name()));
    }
    // Fills in what the command line left open, in the order variable, then default. An empty
    // variable counts as unset. With neither, the target keeps the value it had before parsing.
    // Only flags of the selected command and its parents are handled.
    for (Param* f : flagsOf(*cur)) {
        if (f->seen_) continue;
        std::optional<std::string> v;
        // `env` may be an empty function, in which case variables are not consulted.
        if (!f->env().empty() && env) v = env(f->env());
        if (v && !v->empty()) {
            auto st = store(*f, *v, "environment variable " + f->env());
            if (!st) return fail(st.error());
        } else if (f->defaultText()) {
            auto st = store(*f, *f->defaultText(), strprintf("flag '--%s'", f->name()));
            if (!st) return fail(st.error());
        }
    }
    return p;
}

int App::run(const std::vector<std::string>& args, const EnvLookup& env) {
    // Handled before parse(), because the words come from an unfinished command line that parse()
    // would reject. It counts only as the very first argument.
    if (!args.empty() && args[0] == "--completion-bash") {
        std::string out;
        for (const auto& c : complete({args.begin() + 1, args.end()})) out += c + "\n";
        writeOut(1, out);
        return 0;
    }
    auto p = parse(args, env);
    if (!p) {
        writeOut(2, strprintf("%s: error: %s, try --help\n", name_, p.error().message()));
        return 1;
    }
    // Short help is about the command reached; the other forms describe the whole program,
    // wherever the flag stood.
    switch (p->help) {
        case Parsed::Help::Short: writeOut(1, usage(*p->command, false)); return 0;
        case Parsed::Help::Long: writeOut(1, usage(*this, true)); return 0;
        case Parsed::Help::Man: writeOut(1, manPage()); return 0;
        case Parsed::Help::BashScript: writeOut(1, bashScript()); return 0;
        case Parsed::Help::None: break;
    }
    // A command without an action does nothing and counts as success.
    if (!p->command->action_) return 0;
    return p->command->action_();
}

// ---- help

std::string App::usage(const Command& c, bool longForm) const {
    std::string out = "usage: " + name_;
    if (c.parent()) out += " " + c.fullName();
    out += " [<flags>]";
    out += c.commands().empty() ? argsUsage(c) : " <command> [<args> ...]";
    out += "\n\n" + wrap(c.help(), 80, 0) + "\n\n";

    auto flagRows = [&](const std::vector<Param*>& flags, bool withHelp) {
        std::vector<std::pair<std::string, std::string>> rows;
        if (withHelp) rows.emplace_back("--help", kHelpFlagHelp);
        for (const Param* f : flags) {
            std::string l = "--" + f->name();
            if (f->kind() != Param::Kind::Bool) {
                if (f->defaultText()) {
                    // String defaults are quoted and numbers are not: --name="x" but --port=80.
                    // Booleans show neither a default nor a placeholder.
                    l += f->kind() == Param::Kind::Int ? "=" + *f->defaultText() : "=\"" + *f->defaultText() + "\"";
                } else {
                    l += "=" + placeholderOf(*f, f->placeholderText());
                }
            }
            rows.emplace_back(l, f->help() + envSuffix(*f));
        }
        // Listed only in the program's own help, though the parser accepts it after any command.
        if (withHelp && &c == this) rows.emplace_back("--completion-script-bash", kBashScriptHelp);
        return rows;
    };
    auto argRows = [](const Command& cmd) {
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto& a : cmd.args()) rows.emplace_back(argUsage(*a), a->help());
        return rows;
    };

    out += "Flags:\n" + table(flagRows(flagsOf(c), true), 2);
    if (!c.args().empty()) out += "\nArgs:\n" + table(argRows(c), 2);
    if (!c.commands().empty()) {
        out += c.parent() ? "\nSubcommands:\n" : "\nCommands:\n";
        // Lists only commands that can be run: one with subcommands is replaced by its
        // descendants, each under its full name. A std::function is used because the lambda calls
        // itself.
        std::function<void(const Command&)> list = [&](const Command& cmd) {
            for (const auto& sub : cmd.commands()) {
                if (!sub->commands().empty()) {
                    list(*sub);
                    continue;
                }
                out += "  " + sub->fullName() + (sub->flags().empty() ? "" : " [<flags>]") + argsUsage(*sub) + "\n";
                out += "    " + wrap(sub->help(), 80, 4) + "\n";
                if (longForm) {
                    std::vector<Param*> own;
                    for (const auto& f : sub->flags()) own.push_back(f.get());
                    auto rows = flagRows(own, false);
                    for (auto& r : argRows(*sub)) rows.push_back(std::move(r));
                    out += table(rows, 4);
                }
                out += "\n";
            }
        };
        list(c);
        // Each entry ends with a blank line; this removes the last one. There is at least one
        // entry, since descending from a command with subcommands always ends at a leaf.
        out.pop_back();
    }
    if (longForm) {
        for (const auto& [title, text] : sections_) {
            out += "\n" + title + ":\n";
            std::vector<std::pair<std::string, std::string>> rows;
            for (const auto& item : sectionItems(text)) {
                if (item.first.empty()) {
                    // A paragraph first flushes the items gathered so far, so each run of items is
                    // aligned as a table of its own and the text keeps its order. table() yields
                    // nothing for no rows.
                    out += table(rows, 2) + wrap(item.second, 80, 0) + "\n";
                    rows.clear();
                } else {
                    rows.push_back(item);
                }
            }
            out += table(rows, 2);
        }
    }
    return out;
}

std::string App::manPage() const {
    std::string up = name_;
    for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string out;
    out += ".TH \"" + up + "\" \"1\" \"\" \"\" \"User Commands\"\n";
    out += ".SH \"NAME\"\n" + roffCode(name_) + " \\- " + roff(summary_) + "\n";
    out += ".SH \"SYNOPSIS\"\n.B " + roffCode(name_) + "\n" + roffCode("[<flags>] <command> [<args> ...]") + "\n";
    out += ".SH \"DESCRIPTION\"\n" + roff(help_) + "\n";

    // One .TP entry: the tag line with the flag in bold and a placeholder in italics, then its
    // help. Names go through roffCode for proper hyphens, prose through roff.
    auto flagItem = [](const Param& f) {
        std::string l = "\\fB" + roffCode("--" + f.name()) + "\\fR";
        if (f.kind() != Param::Kind::Bool) {
            if (f.defaultText()) {
                l += f.kind() == Param::Kind::Int ? "=" + roffCode(*f.defaultText()) : "=\"" + roffCode(*f.defaultText()) + "\"";
            } else {
                l += "=\\fI" + roffCode(placeholderOf(f, f.placeholderText())) + "\\fR";
            }
        }
        return ".TP\n" + l + "\n" + roff(f.help() + envSuffix(f)) + "\n";
    };
    out += ".SH \"OPTIONS\"\n";
    // Written by hand, like the completion flag below, because neither is in flags_.
    out += ".TP\n\\fB\\-\\-help\\fR\n" + roff(kHelpFlagHelp) + "\n";
    for (const auto& f : flags_) out += flagItem(*f);
    out += ".TP\n\\fB" + roffCode("--completion-script-bash") + "\\fR\n" + roff(kBashScriptHelp) + "\n";

    out += ".SH \"COMMANDS\"\n";
    // The same descent to leaf commands as in usage(); both have to change together if the listing
    // rules do.
    std::function<void(const Command&)> list = [&](const Command& cmd) {
        for (const auto& sub : cmd.commands()) {
            if (!sub->commands().empty()) {
                list(*sub);
                continue;
            }
            // The quotes make the whole synopsis one argument of the .SS macro.
            out += ".SS \"" + roffCode(sub->fullName() + (sub->flags().empty() ? "" : " [<flags>]") + argsUsage(*sub)) + "\"\n";
            out += roff(sub->help()) + "\n";
            for (const auto& f : sub->flags()) out += flagItem(*f);
            for (const auto& a : sub->args()) out += ".TP\n\\fI" + roffCode(argUsage(*a)) + "\\fR\n" + roff(a->help()) + "\n";
        }
    };
    list(*this);
    for (const auto& [title, text] : sections_) {
        std::string t = title;
        for (auto& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        out += ".SH \"" + roff(t) + "\"\n";
        for (const auto& [term, desc] : sectionItems(text)) {
            if (term.empty()) out += ".PP\n" + roff(desc) + "\n";
            else out += ".TP\n\\fB" + roffCode(term) + "\\fR\n" + roff(desc) + "\n";
        }
    }
    return out;
}

// ---- completion

std::string App::bashScript() const {
    std::string fn = "_" + name_ + "_bash_autocomplete";
    // The script passes the words from the first after the program up to the one at the cursor:
    // for "prog device g" that is "device" and "g", which complete() expects. "-o default" falls
    // back to the shell's file names when nothing is offered. The text is a format string, so a
    // literal percent sign would have to be doubled.
    return strprintf(
        "# bash completion for %s; load it with:  source <(%s --completion-script-bash)\n"
        "%s() {\n"
        "    local cur opts\n"
        "    COMPREPLY=()\n"
        "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
        "    opts=$(\"${COMP_WORDS[0]}\" --completion-bash \"${COMP_WORDS[@]:1:$COMP_CWORD}\" 2>/dev/null)\n"
        "    COMPREPLY=( $(compgen -W \"${opts}\" -- \"${cur}\") )\n"
        "    return 0\n"
        "}\n"
        "complete -F %s -o default %s\n",
        name_, name_, fn, fn, name_);
}

std::vector<std::string> App::complete(const std::vector<std::string>& words) const {
    std::string cur = words.empty() ? "" : words.back();
    const Command* c = this;
    bool expectValue = false;
    // Covers all but the last word, which is the one being completed; written as i + 1 so that an
    // empty list doesn't underflow.
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        const std::string& w = words[i];
        // Must come before the expectValue test. For "--name", "=", "x" the flag already expects a
        // value; if "=" were taken as that value, "x" would be looked up as a command.
        if (w == "=") {  // bash splits "--flag=value" at the "="
            expectValue = true;
            continue;
        }
        if (expectValue) {
            expectValue = false;
            continue;
        }
        if (w.starts_with("--")) {
            std::string name = w.substr(2);
            bool inlineValue = name.find('=') != std::string::npos;
            name = name.substr(0, name.find('='));
            // Flags are looked up at the command reached so far, so a value that happens to equal
            // a subcommand's name is skipped instead of entered.
            for (const Param* f : flagsOf(*c))
                if (f->name() == name && f->takesValue() && !inlineValue) expectValue = true;
            continue;
        }
        // Words that match no subcommand are passed over as arguments; unlike parse(), completion
        // reports no errors.
        if (const Command* sub = c->find(w)) c = sub;
    }
    std::vector<std::string> out;
    if (expectValue || cur == "=") return out;  // a flag's value: the shell's own completion
    if (cur.starts_with("-")) {
        std::vector<std::string> names = {"--help"};
        for (const Param* f : flagsOf(*c)) {
            names.push_back("--" + f->name());
            if (f->kind() == Param::Kind::Bool) names.push_back("--no-" + f->name());
        }
        for (auto& n : names)
            if (n.starts_with(cur)) out.push_back(n);
        return out;
    }
    // An empty last word matches every subcommand. A command without subcommands yields nothing,
    // which leaves its arguments to the shell.
    for (const auto& sub : c->commands())
        if (sub->name().starts_with(cur)) out.push_back(sub->name());
    return out;
}

}  // namespace tavro::cli
