/*
 * Builds text by the rules of Go's fmt and strconv packages. formatWith scans a format, fills a
 * Directive for each verb and passes the chosen argument to Printer::print, which switches on the
 * argument's kind and calls itself for the elements of composites. Number and string methods read
 * the directive from the shared field sp, so one that changes a flag for a nested step has to put
 * it back. Mistakes in a format become "%!" markers in the output instead of failures. The one
 * exception, TooLong, enforces a size cap and is turned into an empty result by strprintfWithin.
 */
#include "common/format.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/utf8.hpp"
#include "common/value.hpp"

namespace tavro {
namespace {

// The flags, width and precision of one verb; -1 means that width or precision was not given. For
// %v, formatWith moves plus and sharp into plusV and sharpV, so that %+v asks for field names
// without also putting plus signs on the numbers inside.
struct Directive {
    bool plus = false, minus = false, sharp = false, space = false, zero = false;
    bool plusV = false, sharpV = false;
    int width = -1;
    int prec = -1;
};

// Decimal digits of a finite double: digits without trailing zeros, dp = position of the point.
struct Digits {
    // Empty for zero. The value is 0.d times ten to the power dp: 123.45 is "12345" with dp 3, and
    // 0.00123 is "123" with dp -2.
    std::string d;
    int dp = 0;
    bool neg = false;
};

// Lets to_chars do the rounding in scientific form and takes the mantissa and exponent apart. The
// value must be finite, since "inf" and "nan" have no exponent to find; formatFloat handles those
// two before it gets here.
Digits toDigits(double f, int sigDigits /* -1 shortest */) {
    Digits r;
    // Taken from the sign bit, not from a comparison, so that negative zero keeps its minus.
    r.neg = std::signbit(f);
    f = std::fabs(f);
    // A double has at most 767 significant decimal digits; more are zeros.
    if (sigDigits > 800) sigDigits = 800;
    // Room for 800 digits, the point and the exponent.
    char buf[900];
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
        // Scientific form has one digit before the point, so the point position is one more than
        // the exponent: 1.2345e+02 gives 3.
        r.dp = exp + 1;
    }
    return r;
}

// Pads with zeros but does not round, so the digits must already have been produced for this
// precision. "12345" with dp 3 and prec 4 becomes "1.2345e+02"; the exponent has at least two
// digits.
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

// Also pads without rounding. Positions before the first digit or after the last one are written
// as zeros: "123" with dp -2 and prec 5 becomes "0.00123".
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

// strconv's 'x' format: hexadecimal mantissa and binary exponent.
std::string fmtHexFloat(double f, int prec, char fmt) {
    // Works on the raw bits of the double: the sign, 11 exponent bits and 52 mantissa bits.
    uint64_t bits;
    std::memcpy(&bits, &f, 8);
    bool neg = bits >> 63;
    int exp = static_cast<int>((bits >> 52) & 0x7ff);
    uint64_t mant = bits & ((uint64_t(1) << 52) - 1);
    // A subnormal number has no implicit leading 1 and shares the exponent of the smallest normal
    // numbers.
    if (exp == 0) exp = 1;
    else mant |= uint64_t(1) << 52;
    exp -= 1023;
    if (mant == 0) exp = 0;
    // Puts the leading 1 at bit 60, with the hexadecimal digits in groups of four bits below it.
    // The loop then moves a subnormal's first set bit up to the same place and lowers the exponent
    // to match.
    mant <<= 60 - 52;
    while (mant != 0 && (mant & (uint64_t(1) << 60)) == 0) {
        mant <<= 1;
        --exp;
    }
    if (prec >= 0 && prec < 15) {
        unsigned shift = prec * 4;
        // The bits to be dropped, scaled so that exactly half is 1 << 59.
        uint64_t extra = (mant << shift) & ((uint64_t(1) << 60) - 1);
        mant >>= 60 - shift;
        // Rounds half to even: at exactly half, OR-ing in the lowest kept bit tips the test over
        // only when that bit is odd. For 1.5 with precision 0 the kept 1 becomes 2.
        if ((extra | (mant & 1)) > (uint64_t(1) << 59)) ++mant;
        mant <<= 60 - shift;
        // Rounding carried into the next bit, so the mantissa is halved and the exponent raised.
        // The rounded 1.5 above prints as "0x1p+01".
        if (mant & (uint64_t(1) << 61)) {
            mant >>= 1;
            ++exp;
        }
    }
    const char* hex = fmt == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    if (neg) out.push_back('-');
    out += "0";
    out.push_back(fmt);
    out.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
    // Moves the next hexadecimal digit into the top four bits; the leading 1 falls off the end.
    mant <<= 4;
    if (prec < 0 && mant != 0) {
        out.push_back('.');
        while (mant != 0) {
            out.push_back(hex[(mant >> 60) & 15]);
            mant <<= 4;
        }
    } else if (prec > 0) {
        out.push_back('.');
        for (int i = 0; i < prec; ++i) {
            out.push_back(hex[(mant >> 60) & 15]);
            mant <<= 4;
        }
    }
    out.push_back(fmt == 'X' ? 'P' : 'p');
    out.push_back(exp < 0 ? '-' : '+');
    if (exp < 0) exp = -exp;
    if (exp < 10) out.push_back('0');
    out += std::to_string(exp);
    return out;
}

// strconv's 'b' format: decimal mantissa and binary exponent.
std::string fmtBinFloat(double f) {
    uint64_t bits;
    std::memcpy(&bits, &f, 8);
    bool neg = bits >> 63;
    int exp = static_cast<int>((bits >> 52) & 0x7ff);
    uint64_t mant = bits & ((uint64_t(1) << 52) - 1);
    if (exp == 0) exp = 1;
    else mant |= uint64_t(1) << 52;
    // The mantissa is printed as a whole number, so the exponent drops by its 52 fraction bits:
    // 1.0 prints as "4503599627370496p-52".
    exp -= 1023 + 52;
    std::string out = neg ? "-" : "";
    out += std::to_string(mant);
    out += exp >= 0 ? "p+" : "p-";
    out += std::to_string(exp < 0 ? -exp : exp);
    return out;
}

}  // namespace

// A negative prec asks for the fewest digits that read back as the same double. The meaning of
// prec otherwise depends on fmt: digits after the point for 'e', 'f' and 'x', significant digits
// for 'g'. It is ignored for 'b', and a letter not handled by the earlier branches is formatted as
// 'g'.
std::string formatFloat(double f, char fmt, int prec) {
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
    if (fmt == 'x' || fmt == 'X') return fmtHexFloat(f, prec, fmt);
    if (fmt == 'b') return fmtBinFloat(f);
    bool shortest = prec < 0;
    char lower = static_cast<char>(fmt | 0x20);
    if (lower == 'f') {
        if (shortest) {
            Digits d = toDigits(f, -1);
            // As many fraction digits as remain right of the point: 5 - 3 = 2 for 123.45, and none
            // for large whole numbers.
            return fmtF(d, std::max(static_cast<int>(d.d.size()) - d.dp, 0));
        }
        // Integer digits (up to 309) and up to 1100 exact fraction digits;
        // any further fraction digits are zeros.
        int exact = std::min(prec, 1100);
        std::string buf(static_cast<size_t>(exact) + 340, '\0');
        auto res = std::to_chars(buf.data(), buf.data() + buf.size(), f, std::chars_format::fixed, exact);
        buf.resize(res.ptr - buf.data());
        if (prec > exact) buf.append(static_cast<size_t>(prec - exact), '0');
        return buf;
    }
    if (lower == 'e') {
        // One digit stands before the point, so prec + 1 significant digits are needed.
        Digits d = shortest ? toDigits(f, -1) : toDigits(f, prec + 1);
        if (shortest) prec = std::max(static_cast<int>(d.d.size()) - 1, 0);
        return fmtE(d, prec, fmt);
    }
    // 'g' / 'G'
    if (prec == 0) prec = 1;
    Digits d = shortest ? toDigits(f, -1) : toDigits(f, prec);
    int nd = static_cast<int>(d.d.size());
    // Zero has no digits; this puts its exponent at 0 so that it prints in fixed form.
    if (d.d.empty()) { d.dp = 1; }
    int eprec = prec;
    if (shortest) {
        // In shortest form the switch to an exponent happens at 6, however many digits there are:
        // 100000 stays "100000" while 1000000 becomes "1e+06".
        eprec = 6;
        prec = std::max(nd, 1);
    } else if (eprec > nd && nd >= d.dp) {
        eprec = nd;
    }
    int exp = d.dp - 1;
    if (exp < -4 || exp >= eprec) {
        // Limits the precision to the digits present, so 'g' output gets no trailing zeros.
        if (prec > nd) prec = std::max(nd, 1);
        return fmtE(d, prec - 1, fmt == 'G' ? 'E' : 'e');
    }
    // Likewise for fixed form: 0.5 has one digit and dp 0, which leaves one fraction digit.
    if (prec > d.dp) prec = nd;
    return fmtF(d, std::max(prec - d.dp, 0));
}

std::string formatFloatG(double f) { return formatFloat(f, 'g', -1); }

// Double-quotes text with Go's escapes. Printable runes stay as they are, including those outside
// ASCII.
std::string quote(std::string_view s) {
    std::string out = "\"";
    size_t i = 0;
    while (i < s.size()) {
        auto [r, n] = utf8::decode(s.substr(i));
        // A bad byte is told from a real U+FFFD in the text by the length of 1. It is escaped as
        // the raw byte, so the output shows what was there.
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
            // These continue statements belong to the while loop, so an escaped rune skips the
            // printable test and the numeric escapes below.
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

// Where a text longer than `max` is cut: at most `max` bytes, at a rune
// boundary.
size_t clipAt(std::string_view s, size_t max) {
    // The callers make sure that s is longer than max, which keeps s[cut] in range. Bytes of the
    // form 10xxxxxx are inside a rune, so the cut moves back to its first byte: "a" followed by a
    // two-byte rune, cut at 2, keeps just the "a".
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

std::string clippedLength(std::string_view s) { return "... (" + std::to_string(s.size()) + " bytes)"; }

}  // namespace

// The limit applies to the source bytes. Quotes, escapes and the length note come on top, so the
// result can be longer than max. The note gives the full length of s, not that of the part left
// out.
std::string quoteShort(std::string_view s, size_t max) {
    if (s.size() <= max) return quote(s);
    return quote(s.substr(0, clipAt(s, max))) + clippedLength(s);
}

std::string clipText(std::string_view s, size_t max) {
    if (s.size() <= max) return std::string(s);
    return std::string(s.substr(0, clipAt(s, max))) + clippedLength(s);
}

namespace {

// Go's strconv quoting with a chosen quote character and optional ASCII-only output.
std::string quoteWith(std::string_view s, char q, bool asciiOnly) {
    std::string out(1, q);
    size_t i = 0;
    static const char* hex = "0123456789abcdef";
    while (i < s.size()) {
        auto [r, n] = utf8::decode(s.substr(i));
        if (r == utf8::kError && n == 1) {
            unsigned char c = s[i];
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
            i += 1;
            continue;
        }
        i += n;
        // Just the chosen quote character and the backslash need this, so a double quote inside a
        // single-quoted rune stays plain.
        if (r == static_cast<uint32_t>(q) || r == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(r));
            continue;
        }
        // In ASCII-only mode a printable rune from 0x80 up falls through to the numeric escapes.
        if (asciiOnly ? (r < 0x80 && utf8::isPrint(r)) : utf8::isPrint(r)) {
            out += utf8::encode(r);
            continue;
        }
        switch (r) {
            case '\a': out += "\\a"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\v': out += "\\v"; continue;
            default: break;
        }
        char buf[16];
        if (r < 0x20 || r == 0x7f) std::snprintf(buf, sizeof buf, "\\x%02x", r);
        else if (r < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", r);
        else std::snprintf(buf, sizeof buf, "\\U%08x", r);
        out += buf;
    }
    out.push_back(q);
    return out;
}

// Backquoted text has no escapes, so it must be readable exactly as it stands. Invalid UTF-8, a
// backquote, U+FEFF and control characters other than tab, including line breaks, rule it out.
bool canBackquote(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto [r, n] = utf8::decode(s.substr(i));
        if (r == utf8::kError && n == 1) return false;
        i += n;
        if (r == '`' || r == 0xFEFF) return false;
        if ((r < ' ' && r != '\t') || r == 0x7f) return false;
    }
    return true;
}

// Thrown by a Printer whose text would pass its cap.
struct TooLong {};

// Collects the output of one call. The caller sets sp before printing an argument, and the
// elements of a composite are printed under that same directive.
struct Printer {
    std::string out;
    // The longest text to build: a width asks for as much padding as it
    // names, for every element of a list or map, so a format from outside
    // could otherwise ask for more memory than its caller allows.
    size_t cap = std::numeric_limits<size_t>::max();
    Directive sp;
    // Set while badVerb prints an argument, so that a Stringer shows its fields, if it has any, in
    // place of its own text.
    bool erroring = false;
    bool widPresent() const { return sp.width >= 0; }

    void padding(int n) {
        if (n <= 0) return;
        // Tested before the text grows. The first comparison keeps the subtraction in the second
        // from wrapping, and subtracting avoids an overflow that adding the sizes could cause.
        if (static_cast<size_t>(n) > cap || out.size() > cap - static_cast<size_t>(n)) throw TooLong{};
        out.append(static_cast<size_t>(n), sp.zero ? '0' : ' ');
    }
    // Width counts runes, not bytes. formatWith clears the zero flag when it sees a minus, so
    // padding on the right is made of spaces.
    void pad(std::string_view b) {
        if (!widPresent() || sp.width == 0) {
            out += b;
            return;
        }
        int w = sp.width - static_cast<int>(utf8::runeCount(b));
        if (!sp.minus) {
            padding(w);
            out += b;
        } else {
            out += b;
            padding(w);
        }
    }

    // Builds the number backwards in buf, lowest digit first, then prefix and sign, and reverses
    // it at the end. That is why the prefixes below are spelled "b0" and "o0".
    void fmtInteger(uint64_t u, int base, bool isSigned, char verb, bool upper) {
        bool negative = isSigned && static_cast<int64_t>(u) < 0;
        // Negated as unsigned, which also gives the right magnitude for INT64_MIN.
        if (negative) u = 0 - u;
        int prec = 0;
        if (sp.prec >= 0) {
            prec = sp.prec;
            // Zero with an explicit precision of 0 has no digits at all, just the width in spaces.
            if (prec == 0 && u == 0) {
                bool oldZero = sp.zero;
                sp.zero = false;
                padding(sp.width);
                sp.zero = oldZero;
                return;
            }
        } else if (sp.zero && widPresent()) {
            // Zero padding is done as a minimum digit count, leaving one place for a sign: %05d of
            // -42 asks for 4 digits and gives "-0042". A base prefix is not counted, so %#06x of
            // 255 gives "0x0000ff".
            prec = sp.width;
            if (negative || sp.plus || sp.space) --prec;
        }
        const char* dig = upper ? "0123456789ABCDEFX" : "0123456789abcdefx";
        std::string buf;
        // The body runs at least once, so zero still gets a digit.
        do {
            buf.push_back(dig[u % base]);
            u /= base;
        } while (u);
        while (static_cast<int>(buf.size()) < prec) buf.push_back('0');
        if (sp.sharp) {
            if (base == 2) buf += "b0";
            else if (base == 8 && buf.back() != '0') buf.push_back('0');
            else if (base == 16) {
                buf.push_back(dig[16]);
                buf.push_back('0');
            }
        }
        if (verb == 'O') buf += "o0";
        if (negative) buf.push_back('-');
        else if (sp.plus) buf.push_back('+');
        else if (sp.space) buf.push_back(' ');
        std::string body(buf.rbegin(), buf.rend());
        bool oldZero = sp.zero;
        // Any zeros are already in the digits. Left on, the flag would make pad put more of them
        // before the sign.
        sp.zero = false;
        pad(body);
        sp.zero = oldZero;
    }

    // Holds a sign character in num[0] throughout, adding a '+' where formatFloat gave none, so
    // the later steps can look for it in one place. An unwanted '+' is dropped at the end.
    void fmtFloat(double v, char verb, int prec) {
        if (sp.prec >= 0) prec = sp.prec;
        std::string num = formatFloat(v, verb, prec);
        if (num[0] == '-' || num[0] == '+') {
        } else {
            num.insert(num.begin(), '+');
        }
        if (sp.space && num[0] == '+' && !sp.plus) num[0] = ' ';
        // Infinity and NaN are padded with spaces even under the zero flag. NaN loses its added
        // plus unless a sign was asked for, while positive infinity keeps it.
        if (num[1] == 'I' || num[1] == 'N') {
            bool oldZero = sp.zero;
            sp.zero = false;
            if (num[1] == 'N' && !sp.space && !sp.plus) num.erase(0, 1);
            pad(num);
            sp.zero = oldZero;
            return;
        }
        // The sharp flag keeps the decimal point and, for 'g', the trailing zeros. digits counts
        // the significant digits still owed: 1.5 under %#g starts at 6, uses two and gets four
        // zeros, "1.50000".
        if (sp.sharp && verb != 'b') {
            int digits = 0;
            if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
                digits = prec;
                if (digits == -1) digits = 6;
            }
            std::string tail;
            bool hasDot = false, sawNonzero = false;
            for (size_t i = 1; i < num.size(); ++i) {
                char c = num[i];
                if (c == '.') {
                    hasDot = true;
                    continue;
                }
                // In hexadecimal output 'e' is a digit and the exponent starts at 'p'. The
                // exponent is set aside so that the point and zeros go before it.
                if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
                    tail = num.substr(i);
                    num.resize(i);
                    break;
                }
                if (c != '0') sawNonzero = true;
                if (sawNonzero) --digits;
            }
            if (!hasDot) {
                // A plain zero counts as one digit, although the loop starts counting at the first
                // nonzero one.
                if (num.size() == 2 && num[1] == '0') --digits;
                num.push_back('.');
            }
            while (digits > 0) {
                num.push_back('0');
                --digits;
            }
            num += tail;
        }
        if (sp.plus || num[0] != '+') {
            // Zeros go between the sign and the digits: %06.1f of -2.5 gives "-002.5".
            if (sp.zero && widPresent() && sp.width > static_cast<int>(num.size())) {
                out.push_back(num[0]);
                padding(sp.width - static_cast<int>(num.size()));
                out.append(num, 1);
                return;
            }
            pad(num);
            return;
        }
        pad(std::string_view(num).substr(1));
    }

    // Picks the default precision: shortest for 'v', 'g', 'b' and 'x', six digits for 'f' and 'e'.
    // False means the verb doesn't fit a float, and print then reports it.
    bool floatVerb(double v, char verb) {
        switch (verb) {
            case 'v': fmtFloat(v, 'g', -1); return true;
            case 'b': case 'g': case 'G': case 'x': case 'X': fmtFloat(v, verb, -1); return true;
            case 'f': case 'e': case 'E': fmtFloat(v, verb, 6); return true;
            case 'F': fmtFloat(v, 'f', 6); return true;
            default: return false;
        }
    }

    std::string truncate(std::string_view s) const {
        if (sp.prec >= 0) return utf8::truncateRunes(s, sp.prec);
        return std::string(s);
    }

    // The precision cuts the text before it is quoted, so the quotes are not counted. Under %#v
    // the sharp flag has already moved to sharpV, so the text is double-quoted rather than
    // backquoted.
    void fmtQ(std::string_view s0) {
        std::string s = truncate(s0);
        if (sp.sharp && canBackquote(s)) {
            pad("`" + s + "`");
            return;
        }
        pad(quoteWith(s, '"', sp.plus));
    }

    // Writes the bytes of s in hexadecimal. Unlike the other string verbs, precision here limits
    // bytes.
    void fmtSx(std::string_view s, bool upper) {
        const char* digits = upper ? "0123456789ABCDEFX" : "0123456789abcdefx";
        int length = static_cast<int>(s.size());
        if (sp.prec >= 0 && sp.prec < length) length = sp.prec;
        int width = 2 * length;
        if (width > 0) {
            // The exact output width is worked out first, because padding goes straight to out.
            // With both space and sharp, "hi" takes 8 characters plus one space: "0x68 0x69".
            if (sp.space) {
                if (sp.sharp) width *= 2;
                width += length - 1;
            } else if (sp.sharp) {
                width += 2;
            }
        } else {
            if (widPresent()) padding(sp.width);
            return;
        }
        if (widPresent() && sp.width > width && !sp.minus) padding(sp.width - width);
        if (sp.sharp) {
            out.push_back('0');
            out.push_back(digits[16]);
        }
        for (int i = 0; i < length; ++i) {
            if (sp.space && i > 0) {
                out.push_back(' ');
                if (sp.sharp) {
                    out.push_back('0');
                    out.push_back(digits[16]);
                }
            }
            unsigned char c = s[i];
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
        if (widPresent() && sp.width > width && sp.minus) padding(sp.width - width);
    }

    bool stringVerb(std::string_view s, char verb) {
        switch (verb) {
            case 'v':
                if (sp.sharpV) fmtQ(s);
                else pad(truncate(s));
                return true;
            case 's': pad(truncate(s)); return true;
            case 'x': fmtSx(s, false); return true;
            case 'X': fmtSx(s, true); return true;
            case 'q': fmtQ(s); return true;
            default: return false;
        }
    }

    // Reports a verb that doesn't fit its argument as "%!verb(type=value)". The value is printed
    // with 'v' under the same directive, so a width still applies to it. Nil has no type to show.
    void badVerb(char32_t verb, const FmtArg& a) {
        out += "%!";
        utf8::append(out, verb);
        out += "(";
        if (a.kind == FmtArg::Kind::Nil) {
            out += "<nil>";
        } else {
            out += a.type;
            out += "=";
            bool saved = erroring;
            erroring = true;
            print(a, 'v', 0);
            erroring = saved;
        }
        out += ")";
    }

    // Borrows the sharp flag to switch the 0x prefix on or off for one number.
    void fmt0x64(uint64_t v, bool leading0x) {
        bool sharp = sp.sharp;
        sp.sharp = leading0x;
        fmtInteger(v, 16, false, 'v', false);
        sp.sharp = sharp;
    }

    // For 'v' and 'p' the address has a 0x prefix by default and the sharp flag removes it, the
    // reverse of what the flag does for integers. %#v wraps the address in its type, as in
    // "(type)(0x...)", with "nil" for a null pointer.
    void fmtPointer(const FmtArg& a, char32_t verb) {
        uint64_t u = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(a.p));
        switch (verb) {
            case 'v':
                if (sp.sharpV) {
                    out += "(" + a.type + ")(";
                    if (u == 0) out += "nil";
                    else fmt0x64(u, true);
                    out += ")";
                } else if (u == 0) {
                    pad("<nil>");
                } else {
                    fmt0x64(u, !sp.sharp);
                }
                return;
            case 'p': fmt0x64(u, !sp.sharp); return;
            case 'b': fmtInteger(u, 2, false, 'b', false); return;
            case 'o': fmtInteger(u, 8, false, 'o', false); return;
            case 'd': fmtInteger(u, 10, false, 'd', false); return;
            case 'x': fmtInteger(u, 16, false, 'x', false); return;
            case 'X': fmtInteger(u, 16, false, 'X', true); return;
            default: badVerb(verb, a); return;
        }
    }

    void intVerb(const FmtArg& a, char verb) {
        bool isSigned = a.kind == FmtArg::Kind::Int;
        uint64_t u = isSigned ? static_cast<uint64_t>(a.i) : a.u;
        switch (verb) {
            case 'v':
                // Under %#v an unsigned value prints in hexadecimal with 0x, while a signed one
                // stays decimal.
                if (sp.sharpV && !isSigned) {
                    bool oldSharp = sp.sharp;
                    sp.sharp = true;
                    fmtInteger(u, 16, false, 'v', false);
                    sp.sharp = oldSharp;
                } else {
                    fmtInteger(u, 10, isSigned, verb, false);
                }
                return;
            case 'd': fmtInteger(u, 10, isSigned, verb, false); return;
            case 'b': fmtInteger(u, 2, isSigned, verb, false); return;
            case 'o': case 'O': fmtInteger(u, 8, isSigned, verb, false); return;
            case 'x': fmtInteger(u, 16, isSigned, verb, false); return;
            case 'X': fmtInteger(u, 16, isSigned, verb, true); return;
            case 'c': {
                // Negative values, values above 0x10FFFF and surrogates are not characters, so the
                // error rune stands in for them.
                uint32_t r = (isSigned && a.i < 0) || u > 0x10FFFF ? utf8::kError : static_cast<uint32_t>(u);
                if (r >= 0xD800 && r <= 0xDFFF) r = utf8::kError;
                pad(utf8::encode(r));
                return;
            }
            case 'q': {
                uint32_t r = (isSigned && a.i < 0) || u > 0x10FFFF ? utf8::kError : static_cast<uint32_t>(u);
                if (r >= 0xD800 && r <= 0xDFFF) r = utf8::kError;
                pad(quoteWith(utf8::encode(r), '\'', sp.plus));
                return;
            }
            case 'U': {
                // At least four digits, more if the precision asks for it. Zero leaves hex empty
                // and becomes "U+0000" through the fill. With the sharp flag a printable character
                // follows in quotes, as in "U+0041 'A'".
                size_t prec = 4;
                if (sp.prec > 4) prec = static_cast<size_t>(sp.prec);
                std::string hex;
                static const char* dig = "0123456789ABCDEF";
                for (uint64_t v = u; v; v >>= 4) hex.insert(hex.begin(), dig[v & 15]);
                if (hex.size() < prec) hex.insert(0, prec - hex.size(), '0');
                std::string s = "U+" + hex;
                if (sp.sharp && u <= 0x10FFFF && utf8::isPrint(static_cast<uint32_t>(u))) {
                    s += " '";
                    s += utf8::encode(static_cast<uint32_t>(u));
                    s += "'";
                }
                bool oldZero = sp.zero;
                sp.zero = false;
                pad(s);
                sp.zero = oldZero;
                return;
            }
            default: badVerb(static_cast<unsigned char>(verb), a); return;
        }
    }


    // Prints one argument with Go's rules; depth > 0 for elements of lists,
    // maps and structs.
    void print(const FmtArg& a, char32_t verbRune, int depth) {
        // Checked again for each element, so a long list stops soon after it passes the cap. Text
        // added after the last check is measured by strprintfWithin.
        if (out.size() > cap) throw TooLong{};
        using K = FmtArg::Kind;
        // A verb outside ASCII is mapped to '?', which no kind formats, while verbRune keeps the
        // original for the report.
        char verb = verbRune < 0x80 ? static_cast<char>(verbRune) : '?';
        if (verb == 'T' && depth == 0) {
            if (a.kind == K::Nil) pad("<nil>");
            else pad(truncate(a.type));
            return;
        }
        // %w outside an error wrap: a composite is reported as a whole.
        if (verb == 'w' && depth == 0 && !erroring &&
            (a.kind == K::List || a.kind == K::Map || a.kind == K::Struct || a.kind == K::Stringer)) {
            badVerb(verbRune, a);
            return;
        }
        if (verb == 'p' && depth == 0) {
            if (a.kind == K::Pointer || a.kind == K::Custom || a.kind == K::List || a.kind == K::Map) {
                fmtPointer(a, 'p');
                return;
            }
            badVerb(verbRune, a);
            return;
        }
        // A case that has printed its argument returns. One that can't use the verb breaks out of
        // the switch, and badVerb reports it below.
        switch (a.kind) {
            case K::Nil:
                // A nil element inside a composite is written without padding, and whatever the
                // verb is.
                if (a.iface && depth > 0) {
                    out += sp.sharpV ? "interface {}(nil)" : "<nil>";
                    return;
                }
                if (verb == 'v' || verb == 'T') {
                    pad("<nil>");
                    return;
                }
                badVerb(verbRune, a);
                return;
            case K::Bool:
                if (verb == 't' || verb == 'v') {
                    pad(a.b ? "true" : "false");
                    return;
                }
                badVerb(verbRune, a);
                return;
            case K::Int:
            case K::Uint:
                if (verb == '?') break;
                intVerb(a, verb);
                return;
            case K::Float:
                if (floatVerb(a.f, verb)) return;
                break;
            case K::Complex:
                switch (verb) {
                    case 'v': case 'b': case 'g': case 'G': case 'x': case 'X': case 'f': case 'F': case 'e': case 'E': {
                        bool oldPlus = sp.plus;
                        out.push_back('(');
                        floatVerb(a.f, verb);
                        // Forces a sign on the imaginary part, which then also separates the two:
                        // "(1+2i)".
                        sp.plus = true;
                        floatVerb(a.im, verb);
                        out += "i)";
                        sp.plus = oldPlus;
                        return;
                    }
                    default: break;
                }
                break;
            case K::Stringer: {
                // Text made by the value itself comes first: gostr for %#v, otherwise s for the
                // verbs that suit strings. The other verbs, and a value being printed by badVerb,
                // go on to the fields.
                if (!erroring) {
                    if (sp.sharpV && !a.gostr.empty()) {
                        pad(truncate(a.gostr));
                        return;
                    }
                    if (!sp.sharpV && (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q')) {
                        stringVerb(a.s, verb);
                        return;
                    }
                }
                if (a.elems) {
                    FmtArg st = a;
                    // Printing a copy under another kind reaches the fields without coming back to
                    // this case.
                    st.kind = K::Struct;
                    print(st, verbRune, depth);
                    return;
                }
                if (stringVerb(a.s, verb)) return;
                break;
            }
            case K::String:
            case K::Error:
                // The wrapping itself is done by errorf; here %w just prints the message as %v
                // would.
                if (verb == 'w' && a.kind == K::Error) verb = 'v';
                if (stringVerb(a.s, verb)) return;
                break;
            case K::Bytes:
                // Bytes print as a list of numbers for 'v' and 'd', with no width applied. Other
                // verbs treat them as a string.
                if (verb == 'v' || verb == 'd') {
                    out += sp.sharpV ? "[]byte{" : "[";
                    for (size_t i = 0; i < a.s.size(); ++i) {
                        if (i > 0) out += sp.sharpV ? ", " : " ";
                        if (sp.sharpV) {
                            char buf[8];
                            std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned char>(a.s[i]));
                            out += buf;
                        } else {
                            out += std::to_string(static_cast<unsigned char>(a.s[i]));
                        }
                    }
                    out += sp.sharpV ? "}" : "]";
                    return;
                }
                if (stringVerb(a.s, verb)) return;
                break;
            case K::Pointer:
                fmtPointer(a, verbRune);
                return;
            case K::Custom: {
                std::string s;
                // The callback gets one plus and one sharp flag, whether they came from %v or from
                // another verb. False means it does not take the verb.
                if (a.custom && a.custom(verb, sp.plus || sp.plusV, sp.sharp || sp.sharpV, s)) {
                    pad(s);
                    return;
                }
                if (!a.custom && (verb == 'v' || verb == 's')) {
                    pad(a.s);
                    return;
                }
                break;
            }
            case K::List: {
                if (sp.sharpV) {
                    out += a.type;
                    out += "{";
                    for (size_t i = 0; i < a.elems->size(); ++i) {
                        if (i > 0) out += ", ";
                        // The directive and verb pass down unchanged, so a width applies to the
                        // elements and not to the list: %3d of 1 and 2 gives "[  1   2]".
                        print((*a.elems)[i], verbRune, depth + 1);
                    }
                    out += "}";
                    return;
                }
                out += "[";
                for (size_t i = 0; i < a.elems->size(); ++i) {
                    if (i > 0) out += " ";
                    print((*a.elems)[i], verbRune, depth + 1);
                }
                out += "]";
                return;
            }
            case K::Map: {
                out += sp.sharpV ? a.type + "{" : "map[";
                for (size_t i = 0; i < a.elems->size(); ++i) {
                    if (i > 0) out += sp.sharpV ? ", " : " ";
                    // Keys and values are parallel lists and are printed in the order given;
                    // nothing is sorted here.
                    print((*a.keys)[i], verbRune, depth + 1);
                    out += ":";
                    print((*a.elems)[i], verbRune, depth + 1);
                }
                out += sp.sharpV ? "}" : "]";
                return;
            }
            case K::Struct: {
                if (a.addr) {
                    // A struct held by address is spelled out at the top level, with a leading
                    // "&", but prints as a plain address when nested.
                    if (depth > 0) {
                        fmtPointer(a, verbRune);
                        return;
                    }
                    if (!sp.sharpV) out += "&";
                }
                // For a struct held by address, "&" takes the place of the first character of its
                // type name.
                if (sp.sharpV) out += a.addr ? "&" + a.type.substr(1) : a.type;
                out += "{";
                for (size_t i = 0; i < a.elems->size(); ++i) {
                    if (i > 0) out += sp.sharpV ? ", " : " ";
                    if (sp.plusV || sp.sharpV) {
                        out += (*a.fields)[i];
                        out += ":";
                    }
                    print((*a.elems)[i], verbRune, depth + 1);
                }
                out += "}";
                return;
            }
        }
        if (verb == '?' || true) {
            badVerb(verbRune, a);
        }
    }
};

// parsenum: a decimal number; on overflow (> 1e6) the rest of the format is consumed.
bool parseNum(std::string_view f, size_t& i, size_t end, int& num) {
    num = 0;
    bool isnum = false;
    size_t j = i;
    for (; j < end && f[j] >= '0' && f[j] <= '9'; ++j) {
        // Tested before the next digit is added, so the largest number returned is 10000009, well
        // within int. Moving i to the end leaves no verb to read, and the caller writes its
        // "NOVERB" marker.
        if (num > 1000000 || num < -1000000) {
            i = end;
            num = 0;
            return false;
        }
        num = num * 10 + (f[j] - '0');
        isnum = true;
    }
    i = j;
    return isnum;
}

// Supplies a '*' width or precision. An argument that isn't an integer, or lies beyond a million
// either way, is refused but still used up, so later verbs keep their places. A missing argument
// is refused as well.
bool intFromArg(const std::vector<FmtArg>& a, size_t& argNum, int& num) {
    bool isInt = false;
    num = 0;
    if (argNum < a.size()) {
        const FmtArg& x = a[argNum];
        if (x.kind == FmtArg::Kind::Int && x.i >= -1000000 && x.i <= 1000000) {
            num = static_cast<int>(x.i);
            isInt = true;
        } else if (x.kind == FmtArg::Kind::Uint && x.u <= 1000000) {
            num = static_cast<int>(x.u);
            isInt = true;
        }
        ++argNum;
    }
    return isInt;
}

}  // namespace

namespace {

// Handles one verb per turn, in a fixed order: literal text, flags, index, width, precision, a
// second index, then the verb. argNum is the next argument to use; an index moves it, and counting
// goes on from there. With arguments 1 and 2, "%[2]d %[1]d" gives "2 1".
std::string formatWith(std::string_view f, const std::vector<FmtArg>& args, size_t cap) {
    Printer p;
    p.cap = cap;
    size_t end = f.size();
    size_t argNum = 0;
    bool afterIndex = false;
    bool reordered = false;
    size_t i = 0;
    while (i < end) {
        bool goodArgNum = true;
        size_t lasti = i;
        while (i < end && f[i] != '%') ++i;
        if (i > lasti) p.out.append(f.substr(lasti, i - lasti));
        if (i >= end) break;
        ++i;
        p.sp = Directive{};
        for (; i < end; ++i) {
            char c = f[i];
            if (c == '#') p.sp.sharp = true;
            else if (c == '0') p.sp.zero = !p.sp.minus;
            else if (c == '+') p.sp.plus = true;
            else if (c == '-') {
                p.sp.minus = true;
                p.sp.zero = false;
            } else if (c == ' ') p.sp.space = true;
            else break;
        }
        // Explicit argument index "[n]".
        auto argNumber = [&](size_t& an, size_t& ii) -> bool {
            // Returns true when a closed index with a number was read, and moves ii past it. A
            // malformed or out-of-range index clears goodArgNum, which turns the verb into a
            // "BADINDEX" marker.
            if (ii >= end || f[ii] != '[') return false;
            // Once an index has been used, leftover arguments can be intended, so the "EXTRA"
            // report at the end is left out.
            reordered = true;
            std::string_view rest = f.substr(ii);
            if (rest.size() < 3) {
                ii += 1;
                goodArgNum = false;
                return false;
            }
            for (size_t k = 1; k < rest.size(); ++k) {
                if (rest[k] == ']') {
                    size_t pos = 1;
                    int width = 0;
                    bool ok = parseNum(rest, pos, k, width);
                    if (!ok || pos != k) {
                        ii += k + 1;
                        goodArgNum = false;
                        return false;
                    }
                    // Indexes in a format count from 1.
                    int index = width - 1;
                    ii += k + 1;
                    if (index >= 0 && static_cast<size_t>(index) < args.size()) {
                        an = index;
                        return true;
                    }
                    goodArgNum = false;
                    return true;
                }
            }
            // Without a closing bracket just the "[" is skipped, and the character after it is
            // read as the format goes on.
            ii += 1;
            goodArgNum = false;
            return false;
        };
        afterIndex = argNumber(argNum, i);
        if (i < end && f[i] == '*') {
            ++i;
            int w;
            bool ok = intFromArg(args, argNum, w);
            p.sp.width = ok ? w : -1;
            if (!ok) p.out += "%!(BADWIDTH)";
            // A negative width from an argument means left-aligned, as if the minus flag had been
            // written.
            if (ok && w < 0) {
                p.sp.width = -w;
                p.sp.minus = true;
                p.sp.zero = false;
            }
            // The index was spent on the '*', so the verb may have one of its own.
            afterIndex = false;
        } else {
            int w;
            if (parseNum(f, i, end, w)) {
                p.sp.width = w;
                // An index must stand right before a '*' or the verb; "%[3]5d" is reported as a
                // bad index.
                if (afterIndex) goodArgNum = false;
            }
        }
        if (i + 1 < end && f[i] == '.') {
            ++i;
            if (afterIndex) goodArgNum = false;
            afterIndex = argNumber(argNum, i);
            if (i < end && f[i] == '*') {
                ++i;
                int pr;
                bool ok = intFromArg(args, argNum, pr);
                p.sp.prec = ok ? pr : -1;
                // A negative precision is reported and then treated as not given, unlike a
                // negative width.
                if (ok && pr < 0) {
                    p.sp.prec = -1;
                    ok = false;
                }
                if (!ok) p.out += "%!(BADPREC)";
                afterIndex = false;
            } else {
                int pr;
                if (parseNum(f, i, end, pr)) p.sp.prec = pr;
                else p.sp.prec = 0;
            }
        }
        if (!afterIndex) afterIndex = argNumber(argNum, i);
        if (i >= end) {
            p.out += "%!(NOVERB)";
            break;
        }
        auto [verb, size] = utf8::decode(f.substr(i));
        if (static_cast<unsigned char>(f[i]) < 0x80) {
            verb = static_cast<unsigned char>(f[i]);
            size = 1;
        }
        i += size;
        // "%%" uses no argument, and any flags or width before it are ignored.
        if (verb == '%') {
            p.out.push_back('%');
        } else if (!goodArgNum) {
            // The verb is reported without using up an argument, and this test comes before the
            // one for missing arguments.
            p.out += "%!";
            utf8::append(p.out, verb);
            p.out += "(BADINDEX)";
        } else if (argNum >= args.size()) {
            p.out += "%!";
            utf8::append(p.out, verb);
            p.out += "(MISSING)";
        } else {
            if (verb == 'v') {
                // The moved flags now affect how values are laid out, and no longer the signs and
                // prefixes of single numbers.
                p.sp.sharpV = p.sp.sharp;
                p.sp.sharp = false;
                p.sp.plusV = p.sp.plus;
                p.sp.plus = false;
            }
            p.print(args[argNum], verb, 0);
            ++argNum;
        }
    }
    if (!reordered && argNum < args.size()) {
        // Clears the last verb's width and flags, which would otherwise apply to the leftover
        // arguments.
        p.sp = Directive{};
        p.out += "%!(EXTRA ";
        for (size_t k = argNum; k < args.size(); ++k) {
            if (k > argNum) p.out += ", ";
            if (args[k].kind == FmtArg::Kind::Nil) {
                p.out += "<nil>";
            } else {
                p.out += args[k].type;
                p.out += "=";
                p.print(args[k], 'v', 0);
            }
        }
        p.out += ")";
    }
    return std::move(p.out);
}

}  // namespace

std::string strprintf(std::string_view f, const std::vector<FmtArg>& args) {
    return formatWith(f, args, std::numeric_limits<size_t>::max());
}

// Returns nothing when the text would be longer than maxBytes. The checks inside the printer stop
// large padding and long lists early; the final size test catches literal text and arguments added
// after the last of them.
std::optional<std::string> strprintfWithin(std::string_view f, const std::vector<FmtArg>& args, size_t maxBytes) {
    try {
        std::string s = formatWith(f, args, maxBytes);
        if (s.size() > maxBytes) return std::nullopt;
        return s;
    } catch (const TooLong&) {
        return std::nullopt;
    }
}

std::string sprintValues(const std::vector<FmtArg>& args, bool ln) {
    Printer p;
    bool prevString = false;
    for (size_t k = 0; k < args.size(); ++k) {
        bool isString = args[k].kind == FmtArg::Kind::String;
        // With ln, a space goes between all neighbours. Without it, a space is added just where
        // neither side is a string: "a", 1, 2, "b" gives "a1 2b".
        if (k > 0 && (ln || (!isString && !prevString))) p.out.push_back(' ');
        p.sp = Directive{};
        p.print(args[k], 'v', 0);
        prevString = isString;
    }
    if (ln) p.out.push_back('\n');
    return std::move(p.out);
}

// Converts a value tree to print arguments, calling itself for arrays and objects, with type names
// as Go would show them for decoded JSON. Null elements use nilElem instead of a plain nil
// argument, so that print can tell them apart.
FmtArg fmtValue(const Value& v) {
    switch (v.type()) {
        case Value::Type::Null: return FmtArg();
        case Value::Type::Bool: return FmtArg(v.asBool());
        case Value::Type::Int: return FmtArg::withType(FmtArg(v.asInt()), "int");
        case Value::Type::Double: return FmtArg(v.asDouble());
        case Value::Type::String: return FmtArg(v.asString());
        case Value::Type::Array: {
            std::vector<FmtArg> el;
            el.reserve(v.asArray().size());
            for (auto& e : v.asArray()) el.push_back(e.isNull() ? FmtArg::nilElem() : fmtValue(e));
            FmtArg a = FmtArg::list("[]interface {}", std::move(el));
            // Gives %p an address to print for the array; objects get theirs the same way.
            a.p = v.node();
            return a;
        }
        case Value::Type::Object: {
            std::vector<FmtArg> ks, vs;
            for (auto& [k, e] : v.asObject()) {
                ks.emplace_back(k);
                vs.push_back(e.isNull() ? FmtArg::nilElem() : fmtValue(e));
            }
            FmtArg a = FmtArg::map("map[string]interface {}", std::move(ks), std::move(vs));
            a.p = v.node();
            return a;
        }
    }
    return FmtArg();
}


// Formats the message first, then walks the format again to find a cause to wrap. argi counts the
// verbs passed so far, to pair a verb with its argument. The first %w that meets an Error argument
// ends the search; if there is none, the result is an error without a cause.
Error errorf(std::string_view format, const std::vector<FmtArg>& args) {
    std::string msg = strprintf(format, args);
    // Find the argument that %w refers to.
    size_t argi = 0;
    for (size_t i = 0; i + 1 < format.size(); ++i) {
        if (format[i] != '%') continue;
        size_t j = i + 1;
        // "%%" takes no argument, so argi stays where it is.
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
