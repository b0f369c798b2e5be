#include "common/format.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/utf8.hpp"

namespace tavro {
namespace {

struct Spec {
    bool plus = false, minus = false, sharp = false, space = false, zero = false;
    int width = -1;
    int prec = -1;
};

std::string pad(std::string body, const Spec& sp, bool numeric) {
    if (sp.width < 0) return body;
    size_t n = utf8::runeCount(body);
    if (n >= static_cast<size_t>(sp.width)) return body;
    size_t fill = sp.width - n;
    if (sp.minus) return body + std::string(fill, ' ');
    if (sp.zero) {
        // Zeros go after a sign (and after a 0x prefix for numbers).
        size_t at = 0;
        if (numeric && !body.empty() && (body[0] == '+' || body[0] == '-' || body[0] == ' ')) at = 1;
        if (numeric && body.size() >= at + 2 && body[at] == '0' && (body[at + 1] == 'x' || body[at + 1] == 'X')) at += 2;
        return body.substr(0, at) + std::string(fill, '0') + body.substr(at);
    }
    return std::string(fill, ' ') + body;
}

std::string uintDigits(uint64_t u, int base, bool upper) {
    if (u == 0) return "0";
    const char* dig = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string r;
    while (u) {
        r.push_back(dig[u % base]);
        u /= base;
    }
    return {r.rbegin(), r.rend()};
}

std::string fmtInteger(bool neg, uint64_t mag, char verb, const Spec& sp) {
    int base = 10;
    bool upper = false;
    switch (verb) {
        case 'x': base = 16; break;
        case 'X': base = 16; upper = true; break;
        case 'o': case 'O': base = 8; break;
        case 'b': base = 2; break;
        default: break;
    }
    std::string digits = uintDigits(mag, base, upper);
    if (sp.prec >= 0) {
        if (sp.prec == 0 && mag == 0) digits.clear();
        while (static_cast<int>(digits.size()) < sp.prec) digits.insert(digits.begin(), '0');
    }
    std::string prefix;
    if (sp.sharp || verb == 'O') {
        if (base == 16) prefix = upper ? "0X" : "0x";
        else if (base == 8 && verb == 'O') prefix = "0o";
        else if (base == 8 && (digits.empty() || digits[0] != '0')) prefix = "0";
        else if (base == 2) prefix = "0b";
    }
    std::string sign = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
    std::string body = sign + prefix + digits;
    Spec s2 = sp;
    if (sp.prec >= 0) s2.zero = false;
    return pad(body, s2, true);
}

std::string quoteRune(uint32_t r) {
    std::string s = utf8::encode(r);
    std::string q = quote(s);
    return "'" + q.substr(1, q.size() - 2) + "'";
}

// Decimal digits of a finite double: digits without trailing zeros, dp = position of the point.
struct Digits {
    std::string d;
    int dp = 0;
    bool neg = false;
};

Digits toDigits(double f, int sigDigits /* -1 shortest */) {
    Digits r;
    r.neg = std::signbit(f);
    f = std::fabs(f);
    char buf[64];
    std::to_chars_result res;
    if (sigDigits < 0) res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    else res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific, std::max(sigDigits - 1, 0));
    std::string_view s(buf, res.ptr - buf);
    size_t e = s.find('e');
    std::string mant(s.substr(0, e));
    int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
    for (char c : mant)
        if (c != '.') r.d.push_back(c);
    while (r.d.size() > 1 && r.d.back() == '0') r.d.pop_back();
    if (r.d == "0") {
        r.d.clear();
        r.dp = 0;
    } else {
        r.dp = exp + 1;
    }
    return r;
}

std::string fmtE(const Digits& d, int prec, char fmt) {
    std::string out;
    if (d.neg) out.push_back('-');
    out.push_back(d.d.empty() ? '0' : d.d[0]);
    if (prec > 0) {
        out.push_back('.');
        for (int i = 1; i <= prec; ++i) out.push_back(i < static_cast<int>(d.d.size()) ? d.d[i] : '0');
    }
    out.push_back(fmt);
    int exp = d.d.empty() ? 0 : d.dp - 1;
    out.push_back(exp < 0 ? '-' : '+');
    exp = std::abs(exp);
    if (exp < 10) out.push_back('0');
    out += std::to_string(exp);
    return out;
}

std::string fmtF(const Digits& d, int prec) {
    std::string out;
    if (d.neg) out.push_back('-');
    if (d.dp > 0) {
        for (int i = 0; i < d.dp; ++i) out.push_back(i < static_cast<int>(d.d.size()) ? d.d[i] : '0');
    } else {
        out.push_back('0');
    }
    if (prec > 0) {
        out.push_back('.');
        for (int i = 0; i < prec; ++i) {
            int j = d.dp + i;
            out.push_back(j >= 0 && j < static_cast<int>(d.d.size()) ? d.d[j] : '0');
        }
    }
    return out;
}

}  // namespace

std::string formatFloat(double f, char fmt, int prec) {
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
    bool shortest = prec < 0;
    char lower = static_cast<char>(fmt | 0x20);
    if (lower == 'f') {
        if (shortest) {
            Digits d = toDigits(f, -1);
            return fmtF(d, std::max(static_cast<int>(d.d.size()) - d.dp, 0));
        }
        char buf[400];
        auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, prec);
        return std::string(buf, res.ptr);
    }
    if (lower == 'e') {
        Digits d = shortest ? toDigits(f, -1) : toDigits(f, prec + 1);
        if (shortest) prec = std::max(static_cast<int>(d.d.size()) - 1, 0);
        return fmtE(d, prec, fmt);
    }
    // 'g' / 'G'
    if (prec == 0) prec = 1;
    Digits d = shortest ? toDigits(f, -1) : toDigits(f, prec);
    int nd = static_cast<int>(d.d.size());
    if (d.d.empty()) { d.dp = 1; }
    int eprec = prec;
    if (shortest) {
        eprec = 6;
        prec = std::max(nd, 1);
    } else if (eprec > nd && nd >= d.dp) {
        eprec = nd;
    }
    int exp = d.dp - 1;
    if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = std::max(nd, 1);
        return fmtE(d, prec - 1, fmt == 'G' ? 'E' : 'e');
    }
    if (prec > d.dp) prec = nd;
    return fmtF(d, std::max(prec - d.dp, 0));
}

std::string formatFloatG(double f) { return formatFloat(f, 'g', -1); }

std::string quote(std::string_view s) {
    std::string out = "\"";
    size_t i = 0;
    while (i < s.size()) {
        auto [r, n] = utf8::decode(s.substr(i));
        if (r == utf8::kError && n == 1) {
            static const char* hex = "0123456789abcdef";
            unsigned char c = s[i];
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
            i += 1;
            continue;
        }
        i += n;
        switch (r) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\a': out += "\\a"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\v': out += "\\v"; continue;
            default: break;
        }
        if (utf8::isPrint(r)) {
            out += utf8::encode(r);
            continue;
        }
        char buf[16];
        if (r < 0x20 || r == 0x7f) std::snprintf(buf, sizeof buf, "\\x%02x", r);
        else if (r < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", r);
        else std::snprintf(buf, sizeof buf, "\\U%08x", r);
        out += buf;
    }
    out += "\"";
    return out;
}

namespace {

std::string badVerb(char verb, const FmtArg& a) {
    std::string out = "%!";
    out.push_back(verb);
    out += "(";
    if (a.kind == FmtArg::Kind::Nil) {
        out += "<nil>";
    } else {
        out += a.type + "=";
        Spec sp;
        std::string v;
        switch (a.kind) {
            case FmtArg::Kind::Bool: v = a.b ? "true" : "false"; break;
            case FmtArg::Kind::Int: v = std::to_string(a.i); break;
            case FmtArg::Kind::Uint: v = std::to_string(a.u); break;
            case FmtArg::Kind::Float: v = formatFloatG(a.f); break;
            case FmtArg::Kind::Custom:
                if (a.custom) a.custom('v', false, false, v);
                else v = a.s;
                break;
            default: v = a.s; break;
        }
        out += v;
    }
    out += ")";
    return out;
}

std::string formatOne(char verb, const FmtArg& a, const Spec& sp) {
    using K = FmtArg::Kind;
    if (verb == 'T') return pad(a.type, sp, false);
    if (verb == 'p') {
        if (a.kind == K::Pointer || a.kind == K::Custom) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(a.p)));
            return pad(buf, sp, false);
        }
        return badVerb(verb, a);
    }
    switch (a.kind) {
        case K::Nil:
            if (verb == 'v' || verb == 's' || verb == 'w') return pad(verb == 'v' || verb == 'w' ? "<nil>" : "%!s(<nil>)", sp, false);
            return badVerb(verb, a);
        case K::Bool:
            if (verb == 'v' || verb == 't') return pad(a.b ? "true" : "false", sp, false);
            return badVerb(verb, a);
        case K::Int:
        case K::Uint: {
            bool neg = a.kind == K::Int && a.i < 0;
            uint64_t mag = a.kind == K::Int ? (neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i)) : a.u;
            switch (verb) {
                case 'v': case 'd': case 'x': case 'X': case 'o': case 'O': case 'b':
                    return fmtInteger(neg, mag, verb == 'v' ? 'd' : verb, sp);
                case 'c': return pad(utf8::encode(static_cast<uint32_t>(mag)), sp, false);
                case 'q': return pad(quoteRune(static_cast<uint32_t>(mag)), sp, false);
                case 'U': {
                    char buf[32];
                    std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(mag));
                    return pad(buf, sp, false);
                }
                case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
                    return badVerb(verb, a);
                default: return badVerb(verb, a);
            }
        }
        case K::Float: {
            std::string body;
            switch (verb) {
                case 'v': body = formatFloat(a.f, 'g', sp.prec); break;
                case 'e': case 'E': body = formatFloat(a.f, verb, sp.prec < 0 ? 6 : sp.prec); break;
                case 'f': case 'F': body = formatFloat(a.f, 'f', sp.prec < 0 ? 6 : sp.prec); break;
                case 'g': case 'G': body = formatFloat(a.f, verb, sp.prec); break;
                case 'x': case 'X': case 'b':
                default: return badVerb(verb, a);
            }
            if (std::isinf(a.f) || std::isnan(a.f)) {
                if (std::isinf(a.f) && a.f > 0 && !sp.plus) body = sp.space ? " Inf" : "+Inf";
                Spec s2 = sp;
                s2.zero = false;
                return pad(body, s2, false);
            }
            if (body[0] != '-') {
                if (sp.plus) body = "+" + body;
                else if (sp.space) body = " " + body;
            }
            return pad(body, sp, true);
        }
        case K::String:
        case K::Bytes:
        case K::Error: {
            std::string s = a.s;
            if (sp.prec >= 0 && (verb == 's' || verb == 'v' || verb == 'q' || verb == 'w')) s = utf8::truncateRunes(s, sp.prec);
            switch (verb) {
                case 'v': case 's': case 'w': return pad(s, sp, false);
                case 'q':
                    if (sp.sharp && s.find('`') == std::string::npos) return pad("`" + s + "`", sp, false);
                    return pad(quote(s), sp, false);
                case 'x': case 'X': {
                    const char* dig = verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
                    std::string out;
                    size_t limit = sp.prec >= 0 ? std::min<size_t>(sp.prec, a.s.size()) : a.s.size();
                    for (size_t i = 0; i < limit; ++i) {
                        if (sp.space && i > 0) out.push_back(' ');
                        if (sp.sharp && (sp.space || i == 0)) out += verb == 'x' ? "0x" : "0X";
                        unsigned char c = a.s[i];
                        out.push_back(dig[c >> 4]);
                        out.push_back(dig[c & 15]);
                    }
                    return pad(out, sp, false);
                }
                default: return badVerb(verb, a);
            }
        }
        case K::Pointer:
            if (verb == 'v') {
                char buf[32];
                std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(a.p)));
                return pad(buf, sp, false);
            }
            return badVerb(verb, a);
        case K::Custom: {
            std::string out;
            if (a.custom && a.custom(verb, sp.plus, sp.sharp, out)) return pad(out, sp, false);
            if (!a.custom && (verb == 'v' || verb == 's')) return pad(a.s, sp, false);
            return badVerb(verb, a);
        }
    }
    return badVerb(verb, a);
}

}  // namespace

std::string strprintf(std::string_view f, const std::vector<FmtArg>& args) {
    std::string out;
    size_t argi = 0;
    size_t i = 0;
    while (i < f.size()) {
        char c = f[i];
        if (c != '%') {
            out.push_back(c);
            ++i;
            continue;
        }
        ++i;
        Spec sp;
        for (; i < f.size(); ++i) {
            char fl = f[i];
            if (fl == '+') sp.plus = true;
            else if (fl == '-') { sp.minus = true; sp.zero = false; }
            else if (fl == '#') sp.sharp = true;
            else if (fl == ' ') sp.space = true;
            else if (fl == '0') sp.zero = !sp.minus;
            else break;
        }
        auto readNum = [&](int& dst) {
            if (i < f.size() && f[i] == '*') {
                ++i;
                if (argi < args.size() && args[argi].kind == FmtArg::Kind::Int) {
                    dst = static_cast<int>(args[argi].i);
                    if (dst < 0 && &dst == &sp.width) { sp.minus = true; sp.zero = false; dst = -dst; }
                    ++argi;
                } else {
                    out += "%!(BADWIDTH)";
                    if (argi < args.size()) ++argi;
                }
                return;
            }
            int n = -1;
            while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
                n = (n < 0 ? 0 : n) * 10 + (f[i] - '0');
                if (n > 1000000) n = 1000000;
                ++i;
            }
            if (n >= 0) dst = n;
        };
        readNum(sp.width);
        if (i < f.size() && f[i] == '.') {
            ++i;
            sp.prec = 0;
            readNum(sp.prec);
            if (sp.prec < 0) sp.prec = -1;
        }
        if (i >= f.size()) {
            out += "%!(NOVERB)";
            break;
        }
        auto [verbRune, vn] = utf8::decode(f.substr(i));
        i += vn;
        if (verbRune == '%') {
            out.push_back('%');
            continue;
        }
        char verb = verbRune < 0x80 ? static_cast<char>(verbRune) : '?';
        if (argi >= args.size()) {
            out += "%!" + utf8::encode(verbRune) + "(MISSING)";
            continue;
        }
        const FmtArg& a = args[argi++];
        if (verb == '?') {
            out += "%!" + utf8::encode(verbRune) + "(" + a.type + "=" + formatOne('v', a, Spec{}) + ")";
            continue;
        }
        if (verb == 'v' && sp.sharp && a.kind == FmtArg::Kind::String) {
            out += pad(quote(a.s), sp, false);
            continue;
        }
        out += formatOne(verb, a, sp);
    }
    if (argi < args.size()) {
        out += "%!(EXTRA ";
        for (size_t k = argi; k < args.size(); ++k) {
            if (k > argi) out += ", ";
            if (args[k].kind == FmtArg::Kind::Nil) out += "<nil>";
            else out += args[k].type + "=" + formatOne('v', args[k], Spec{});
        }
        out += ")";
    }
    return out;
}

Error errorf(std::string_view format, const std::vector<FmtArg>& args) {
    std::string msg = strprintf(format, args);
    // Find the argument that %w refers to.
    size_t argi = 0;
    for (size_t i = 0; i + 1 < format.size(); ++i) {
        if (format[i] != '%') continue;
        size_t j = i + 1;
        if (format[j] == '%') { i = j; continue; }
        while (j < format.size() && std::strchr("+-# 0123456789.*", format[j])) ++j;
        if (j < format.size() && format[j] == 'w' && argi < args.size() && args[argi].kind == FmtArg::Kind::Error) {
            return Error::wrap(std::move(msg), args[argi].err);
        }
        ++argi;
        i = j;
    }
    return Error(std::move(msg));
}

}  // namespace tavro
