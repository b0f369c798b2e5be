/*
 * Parses long command-line flags, with environment variables as a fallback, straight into
 * variables owned by the caller. The add functions register an option as two closures over its
 * target, one restoring the default and one parsing text into it. parse drives these closures in a
 * fixed order: reset all, apply the arguments, fill unseen options from the environment, then
 * check the required ones. A flag therefore beats the environment, which beats the default.
 * Targets are captured by reference and must outlive the parser's use. parseOrExit wraps this for
 * a main function and ends the process on errors and on help.
 */
#include "common/options.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/duration.hpp"
#include "common/format.hpp"

namespace tavro {
namespace {

// Go's strconv.ParseBool.
std::optional<bool> parseBool(const std::string& s) {
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
    // Mixed case such as "tRUE" and words such as "yes" end up here; the caller words the error.
    return std::nullopt;
}

// Go's strconv.ParseInt(s, 0, 64): sign, then "0x", "0o", "0b" or "0" prefixes, "_" between digits.
Result<int64_t> parseInt(const std::string& s) {
    // Errors quote the whole input, sign and prefix included, which is why s is kept while v is
    // trimmed.
    auto bad = [&](const char* why) { return fail(strprintf("strconv.ParseInt: parsing %q: %s", s, why)); };
    std::string_view v = s;
    bool neg = false;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
        neg = v[0] == '-';
        v.remove_prefix(1);
    }
    // A lone "0" stays decimal, since a prefix needs a second character. "0x1F" selects base 16
    // and leaves "1F".
    int base = 10;
    bool prefixed = false;
    if (v.size() > 1 && v[0] == '0') {
        char c = char(std::tolower(static_cast<unsigned char>(v[1])));
        if (c == 'x') {
            base = 16;
        } else if (c == 'o') {
            base = 8;
        } else if (c == 'b') {
            base = 2;
        } else {
            // Only the zero is dropped here, because the next character already belongs to the
            // number: "017" leaves "17", which is 15.
            base = 8;
            v.remove_prefix(1);
            prefixed = true;
        }
        if (!prefixed) {
            v.remove_prefix(2);
            prefixed = true;
        }
    }
    if (v.empty() && !(prefixed && base == 8)) return bad("invalid syntax");
    unsigned __int128 acc = 0;
    bool lastUnderscore = prefixed;  // "_" may follow a base prefix
    bool any = false;
    for (char ch : v) {
        if (ch == '_') {
            if (!prefixed || lastUnderscore) return bad("invalid syntax");
            lastUnderscore = true;
            continue;
        }
        int d;
        if (ch >= '0' && ch <= '9') {
            d = ch - '0';
        } else if (ch >= 'a' && ch <= 'z') {
            d = ch - 'a' + 10;
        } else if (ch >= 'A' && ch <= 'Z') {
            d = ch - 'A' + 10;
        } else {
            return bad("invalid syntax");
        }
        // Letters map to 10 through 35 whatever the base, so this one check rejects "g" in
        // hexadecimal as well as "8" in "08".
        if (d >= base) return bad("invalid syntax");
        acc = acc * base + d;
        // Clamping at 2^64 keeps the next multiplication within 128 bits, while the value stays
        // above both limits below. The scan goes on, so a bad character later in a huge number is
        // still reported as a syntax error.
        if (acc > (unsigned __int128)1 << 64) acc = (unsigned __int128)1 << 64;
        lastUnderscore = false;
        any = true;
    }
    if ((!any && !(prefixed && base == 8)) || (lastUnderscore && any)) return bad("invalid syntax");
    // The negative range is one wider: -9223372036854775808 is accepted, but the same digits
    // without the sign are out of range.
    unsigned __int128 limit = neg ? ((unsigned __int128)1 << 63) : (((unsigned __int128)1 << 63) - 1);
    if (acc > limit) return bad("value out of range");
    // Negating in 128 bits matters for 2^63, which has no positive int64_t form.
    return neg ? int64_t(-(__int128)acc) : int64_t(acc);
}

// A null path gives an empty name, and so does a path ending in a slash.
std::string baseName(const char* path) {
    std::string p = path ? path : "";
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string upper(std::string s) {
    // toupper is undefined for negative char values, hence the cast.
    for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Each run of characters other than letters, digits and underscores becomes one underscore, and
// the prefix is used as given, with no separator added. Prefix "APP_" with "web.listen-address"
// gives "APP_WEB_LISTEN_ADDRESS".
std::string OptionParser::envName(const std::string& prefix, const std::string& name) {
    std::string out = prefix;
    bool inRun = false;
    for (char c : upper(name)) {
        bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_';
        if (ok) {
            out += c;
            inRun = false;
        } else if (!inRun) {
            out += '_';
            inRun = true;
        }
    }
    return out;
}

OptionParser::EnvLookup OptionParser::processEnv() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        // Unset and set-but-empty stay distinct, which parse relies on when it decides whether a
        // variable supplies a value.
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

OptionParser::OptionParser(std::string appHelp, std::string envPrefix)
    : appHelp_(std::move(appHelp)), prefix_(std::move(envPrefix)) {}

Option& OptionParser::add(std::string name, std::string help, Option::Kind kind) {
    auto o = std::make_unique<Option>();
    // Must come before the name is moved away on the next line.
    o->env_ = envName(prefix_, name);
    o->name_ = std::move(name);
    o->help_ = std::move(help);
    o->kind_ = kind;
    // Options are held by pointer, so the reference returned here stays valid when later additions
    // make the vector grow.
    options_.push_back(std::move(o));
    return *options_.back();
}

// When two options share a name, the first one registered is found.
Option* OptionParser::find(const std::string& name) {
    for (auto& o : options_) {
        if (o->name_ == name) return o.get();
    }
    return nullptr;
}

Option& OptionParser::addBool(std::string name, std::string help, bool& target, bool def) {
    Option& o = add(std::move(name), std::move(help), Option::Kind::Bool);
    o.defaultText_ = def ? "true" : "false";
    o.reset_ = [&target, def] { target = def; };
    o.set_ = [&target](const std::string& v) -> Status {
        auto b = parseBool(v);
        if (!b) return fail(strprintf("strconv.ParseBool: parsing %q: invalid syntax", v));
        target = *b;
        return {};
    };
    return o;
}

Option& OptionParser::addString(std::string name, std::string help, std::string& target, std::string def) {
    Option& o = add(std::move(name), std::move(help), Option::Kind::String);
    o.defaultText_ = def;
    o.reset_ = [&target, def] { target = def; };
    o.set_ = [&target](const std::string& v) -> Status {
        target = v;
        return {};
    };
    return o;
}

Option& OptionParser::addStrings(std::string name, std::string help, std::vector<std::string>& target) {
    Option& o = add(std::move(name), std::move(help), Option::Kind::Strings);
    o.reset_ = [&target] { target.clear(); };
    // Appends instead of assigning, so a repeated flag collects its values in order. The reset
    // above is what keeps a second parse from adding to the first one's list.
    o.set_ = [&target](const std::string& v) -> Status {
        target.push_back(v);
        return {};
    };
    return o;
}

Option& OptionParser::addInt(std::string name, std::string help, int64_t& target, int64_t def) {
    Option& o = add(std::move(name), std::move(help), Option::Kind::Int);
    o.defaultText_ = std::to_string(def);
    o.reset_ = [&target, def] { target = def; };
    o.set_ = [&target](const std::string& v) -> Status {
        auto n = parseInt(v);
        // The target is written only after a successful parse, so a rejected value leaves it as it
        // was.
        if (!n) return fail(n.error());
        target = *n;
        return {};
    };
    return o;
}

Option& OptionParser::addDuration(std::string name, std::string help, std::chrono::nanoseconds& target,
                                  std::string def) {
    Option& o = add(std::move(name), std::move(help), Option::Kind::Duration);
    auto d = parseDuration(def);
    std::chrono::nanoseconds dv = d ? *d : std::chrono::nanoseconds(0);
    // The usage text shows the default as it was spelled, such as "5m", not as nanoseconds.
    o.defaultText_ = def;
    o.reset_ = [&target, dv] { target = dv; };
    o.set_ = [&target](const std::string& v) -> Status {
        auto p = parseDuration(v);
        if (!p) return fail(p.error());
        target = *p;
        return {};
    };
    return o;
}

Result<OptionParser::Outcome> OptionParser::parse(const std::vector<std::string>& args, const EnvLookup& env) {
    // Clears what an earlier call left behind, so the parser can be reused. Targets hold their
    // defaults from here on, and a later error return leaves them partly updated.
    for (auto& o : options_) {
        o->seen_ = false;
        o->reset_();
    }
    auto setValue = [](Option& o, const std::string& value, const std::string& source) -> Status {
        if (auto st = o.set_(value); !st) {
            return fail(strprintf("invalid value %q for %s: %s", value, source, st.error().message()));
        }
        return {};
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Help wins as soon as it is reached: later arguments and missing required flags go
        // unreported, though a mistake before it still fails first.
        if (arg == "--help") return Outcome::Help;
        if (arg.size() < 3 || arg.rfind("--", 0) != 0) {
            // "-v" and "-verbose" are reported as short flags; "-", "--", an empty argument and
            // plain words as unexpected.
            if (arg.size() > 1 && arg[0] == '-' && arg != "--") return fail(strprintf("unknown short flag '%s'", arg));
            return fail(strprintf("unexpected %s", arg));
        }
        std::string name = arg.substr(2);
        std::optional<std::string> value;
        // Splits at the first "=", so "--label=a=b" has the value "a=b". "--label=" carries an
        // empty value, which differs from having none.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        Option* o = find(name);
        bool negated = false;
        // The exact name was tried first, so an option whose own name starts with "no-" stays
        // reachable.
        if (!o && name.rfind("no-", 0) == 0) {
            Option* b = find(name.substr(3));
            if (b && b->kind_ == Option::Kind::Bool) {
                o = b;
                negated = true;
            }
        }
        if (!o) return fail(strprintf("unknown long flag '--%s'", name));
        std::string source = "flag --" + o->name_;
        // A Bool never consumes the next argument: in "--debug false" the word "false" is then
        // rejected as unexpected. Write "--debug=false" or "--no-debug".
        if (o->kind_ == Option::Kind::Bool) {
            if (negated && value) return fail(strprintf("flag '--%s' takes no value", name));
            std::string v = value ? *value : (negated ? "false" : "true");
            if (auto st = setValue(*o, v, source); !st) return fail(st.error());
        } else {
            if (!value) {
                if (i + 1 >= args.size()) return fail(strprintf("expected argument for flag '--%s'", o->name_));
                // The next argument is taken whatever it looks like, even if it starts with "--".
                value = args[++i];
            }
            if (auto st = setValue(*o, *value, source); !st) return fail(st.error());
        }
        o->seen_ = true;
    }
    for (auto& o : options_) {
        // Skipping seen options also means that a list given by flags replaces the environment's
        // list and is not merged with it.
        if (o->seen_) continue;
        auto v = env(o->env_);
        // Only an unset variable is skipped here. An empty one still counts as a value for the
        // scalar kinds, so it sets a string to "" and is an error for an integer.
        if (!v) continue;
        std::string source = "environment variable " + o->env_;
        if (o->kind_ == Option::Kind::Strings) {
            // One value per line; an empty variable gives no values.
            if (v->empty()) continue;
            size_t start = 0;
            for (;;) {
                size_t nl = v->find('\n', start);
                std::string item = v->substr(start, nl == std::string::npos ? std::string::npos : nl - start);
                // Accepts CRLF line ends: "a\r\nb" gives "a" and "b".
                if (!item.empty() && item.back() == '\r') item.pop_back();
                if (auto st = setValue(*o, item, source); !st) return fail(st.error());
                if (nl == std::string::npos) break;
                start = nl + 1;
            }
        } else if (auto st = setValue(*o, *v, source); !st) {
            return fail(st.error());
        }
        // Counts as provided for the required check below. An empty variable of a Strings option
        // never gets this far, so it does not satisfy that check.
        o->seen_ = true;
    }
    for (auto& o : options_) {
        if (o->required_ && !o->seen_) return fail(strprintf("required flag --%s not provided", o->name_));
    }
    return Outcome::Run;
}

std::string OptionParser::usage(const std::string& exe) const {
    std::string out = "usage: " + exe;
    for (auto& o : options_) {
        // Required options appear in the synopsis even when hidden; hiding only drops them from
        // the list below.
        if (o->required_) out += " --" + o->name_ + "=" + (o->placeholder_.empty() ? upper(o->name_) : o->placeholder_);
    }
    out += " [<flags>]\n\n" + appHelp_ + "\n\nFlags:\n";
    struct Line {
        std::string left, right;
    };
    std::vector<Line> lines;
    lines.push_back({"--help", "Show context-sensitive help."});
    for (auto& o : options_) {
        if (o->hidden_) continue;
        Line l;
        if (o->kind_ == Option::Kind::Bool) {
            l.left = "--[no-]" + o->name_;
        } else {
            std::string ph = o->placeholder_.empty() ? upper(o->name_) : o->placeholder_;
            l.left = "--" + o->name_ + "=" + ph;
            if (o->kind_ == Option::Kind::Strings) l.left += " ...";
        }
        l.right = o->help_;
        if (!o->defaultText_.empty()) l.right += strprintf(" (default: %s)", o->defaultText_);
        l.right += " ($" + o->env_ + ")";
        lines.push_back(std::move(l));
    }
    size_t width = 0;
    // The widest left column sets where the help text starts, so all lines must be collected
    // before any is printed.
    for (auto& l : lines) width = std::max(width, l.left.size());
    for (auto& l : lines) {
        out += "  " + l.left + std::string(width - l.left.size() + 2, ' ') + l.right + "\n";
    }
    return out;
}

// Returns only when the program should run, with the targets filled in. Errors go to standard
// error with status 1, help to standard output with status 0. std::exit does not unwind the stack,
// so the caller's local objects are not destroyed.
void OptionParser::parseOrExit(int argc, char** argv, const EnvLookup& env) {
    std::string exe = baseName(argc > 0 ? argv[0] : "");
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    auto r = parse(args, env);
    if (!r) {
        // The message is passed as an argument, not as the format, so a percent sign in user input
        // is printed literally.
        std::string line = exe + ": error: " + strprintf("%s, try --help", r.error().message()) + "\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        std::exit(1);
    }
    if (*r == Outcome::Help) {
        std::string u = usage(exe);
        std::fputs(u.c_str(), stdout);
        std::fflush(stdout);
        std::exit(0);
    }
}

}  // namespace tavro
