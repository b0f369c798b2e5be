/*
 * Reads HJSON text into a Value tree and writes a Value tree back as HJSON text. Reading is a
 * recursive descent over one current character: readValue looks at it, hands over to the reader
 * for an object, array, quoted or quoteless text, and that reader leaves the position just behind
 * what it took. Failures travel up as error Results that carry line and column. Writing walks the
 * tree with one output string and one indent level. The halves are coupled: the writer decides
 * whether a string needs quotes with tests that mirror the reader's quoteless rules, and
 * tryParseNumber serves both.
 */
#include "common/hjson.hpp"

#include <cmath>
#include <cstdlib>

#include "common/format.hpp"
#include "common/stack.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"

namespace tavro {
namespace {

// These characters can neither start a quoteless value nor appear in an unquoted key. Inside a
// quoteless string they are allowed once the first character is past.
bool isPunctuator(unsigned char c) { return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':'; }

// The number rules of the reader: an optional minus, digits without
// superfluous leading zeros, optional fraction and exponent, then only
// white space (or, with stopAtNext, a punctuator or comment).
bool tryParseNumber(std::string_view text, bool stopAtNext, double& out) {
    // `at` is the index just behind `ch`, so the characters before `ch` are text[0, at - 1).
    size_t at = 0;
    unsigned char ch = ' ';
    auto next = [&]() {
        if (at < text.size()) {
            ch = text[at++];
            return true;
        }
        // Reaching the end moves `at` one further, once, so that `end - 1` below also holds there.
        // For "12" the scan stops with at = 3 and the number is substr(0, 2).
        if (at == text.size()) {
            ++at;
            ch = 0;
        }
        return false;
    };
    auto peek = [&](int off) -> unsigned char {
        size_t p = at + off;
        return p < text.size() ? text[p] : 0;
    };
    // Counts zeros before the first other digit. If the digits are all zeros one of them is
    // legitimate and is taken off again: "0" and "0.5" end at 0, "00" at 1, "007" at 2. With no
    // digit at all, as in "-" or ".5", the count ends at -1. Anything but 0 is refused.
    int leadingZeros = 0;
    bool testLeading = true;
    next();
    if (ch == '-') next();
    while (ch >= '0' && ch <= '9') {
        if (testLeading) {
            if (ch == '0') ++leadingZeros;
            else testLeading = false;
        }
        next();
    }
    if (testLeading) --leadingZeros;
    if (ch == '.') {
        while (next() && ch >= '0' && ch <= '9') {
        }
    }
    if (ch == 'e' || ch == 'E') {
        next();
        if (ch == '-' || ch == '+') next();
        while (ch >= '0' && ch <= '9') next();
    }
    // Remembered before the white space is skipped, so that trailing blanks do not become part of
    // the number.
    size_t end = at;
    while (ch > 0 && ch <= ' ') next();
    // The writer passes true because a text such as "5 # x" would be read back as the number 5 and
    // so needs quotes. readTfnns passes false, having already cut its text at the separator.
    if (stopAtNext) {
        if (ch == ',' || ch == '}' || ch == ']' || ch == '#' || (ch == '/' && (peek(0) == '/' || peek(0) == '*'))) ch = 0;
    }
    if (ch > 0 || leadingZeros != 0) return false;
    // The scan above is lenient about missing digits, so the exact text is checked again before
    // strtod, which would otherwise stop quietly at the first odd character. "1." passes, "1e" and
    // "1e+" do not.
    std::string num(text.substr(0, end - 1));
    // strconv.ParseFloat syntax: [-]digits[.digits][e[+-]digits] with at least one digit.
    size_t k = 0;
    if (k < num.size() && (num[k] == '-' || num[k] == '+')) ++k;
    bool digits = false;
    while (k < num.size() && std::isdigit(static_cast<unsigned char>(num[k]))) { ++k; digits = true; }
    if (k < num.size() && num[k] == '.') {
        ++k;
        while (k < num.size() && std::isdigit(static_cast<unsigned char>(num[k]))) { ++k; digits = true; }
    }
    if (!digits) return false;
    if (k < num.size() && (num[k] == 'e' || num[k] == 'E')) {
        ++k;
        if (k < num.size() && (num[k] == '-' || num[k] == '+')) ++k;
        bool ed = false;
        while (k < num.size() && std::isdigit(static_cast<unsigned char>(num[k]))) { ++k; ed = true; }
        if (!ed) return false;
    }
    if (k != num.size()) return false;
    double v = std::strtod(num.c_str(), nullptr);
    // A number too large for a double, such as 1e999, is refused here; readTfnns then treats it as
    // quoteless text.
    if (std::isinf(v) || std::isnan(v)) return false;
    out = v;
    return true;
}

// Cursor and grammar of the reader. `ch` is the current character and `at` the index of the one
// behind it, so peek(0) looks one ahead. `ch` is 0 at the end of the text, which is what the loops
// test for.
struct Parser {
    std::string_view data;
    int at = 0;
    unsigned char ch = ' ';
    // Counts the readValue calls in progress; a root object or array that rootValue reads directly
    // is not counted.
    int depth = 0;
    static constexpr int kMaxDepth = 1000;

    // The blank in `ch` stands for a character not yet read: the first white() skips it and so
    // loads the first byte.
    void resetAt() {
        at = 0;
        ch = ' ';
    }

    Error errAt(const std::string& message) const {
        int i;
        int col = 0, line = 1;
        for (i = at - 1; i > 0 && data[i] != '\n'; --i) ++col;
        for (; i > 0; --i)
            if (data[i] == '\n') ++line;
        int samEnd = at - col + 20;
        if (samEnd > static_cast<int>(data.size())) samEnd = static_cast<int>(data.size());
        int from = at - col;
        std::string sample(from < samEnd ? data.substr(from, samEnd - from) : std::string_view());
        return Error(strprintf("%s at line %d,%d >>> %s", message, line, col, sample));
    }

    bool next() {
        if (at < static_cast<int>(data.size())) {
            ch = data[at++];
            return true;
        }
        // `at` stays at data.size() however often this is called at the end, so errAt still
        // indexes inside the text.
        ch = 0;
        return false;
    }
    unsigned char peek(int offs) const {
        int pos = at + offs;
        if (pos >= 0 && pos < static_cast<int>(data.size())) return data[pos];
        return 0;
    }
    static std::string chs(unsigned char c) { return std::string(1, static_cast<char>(c)); }

    // Expects `ch` on the opening quote and leaves it behind the closing one. Either quote
    // character may open the string, and only the same one closes it. allowML is set for values
    // and not for keys, so a key cannot be a ''' text.
    Result<std::string> readString(bool allowML) {
        std::string res;
        unsigned char exitCh = ch;
        while (next()) {
            if (ch == exitCh) {
                next();
                // Two single quotes are an empty string unless a third follows directly; then they
                // open a multiline text. The res.empty() test keeps a quote behind a non-empty
                // string from counting as that third one.
                if (allowML && exitCh == '\'' && ch == '\'' && res.empty()) {
                    next();
                    return readMLString();
                }
                return res;
            }
            // The escaped character is consumed within this branch, so an escaped quote does not
            // reach the exitCh test and end the string.
            if (ch == '\\') {
                next();
                if (ch == 'u') {
                    uint32_t u = 0;
                    for (int i = 0; i < 4; ++i) {
                        next();
                        int hex;
                        if (ch >= '0' && ch <= '9') hex = ch - '0';
                        else if (ch >= 'a' && ch <= 'f') hex = ch - 'a' + 10;
                        else if (ch >= 'A' && ch <= 'F') hex = ch - 'A' + 10;
                        else return fail(errAt("Bad \\u char " + runeText(ch)));
                        u = u * 16 + hex;
                    }
                    // Each escape is decoded on its own, so a surrogate half turns into
                    // utf8::kError, and a pair written as two escapes gives two of them.
                    if (u >= 0xD800 && u <= 0xDFFF) u = utf8::kError;
                    utf8::append(res, u);
                } else {
                    switch (ch) {
                        case '"': res.push_back('"'); break;
                        case '\'': res.push_back('\''); break;
                        case '\\': res.push_back('\\'); break;
                        case '/': res.push_back('/'); break;
                        case 'b': res.push_back('\b'); break;
                        case 'f': res.push_back('\f'); break;
                        case 'n': res.push_back('\n'); break;
                        case 'r': res.push_back('\r'); break;
                        case 't': res.push_back('\t'); break;
                        default: return fail(errAt("Bad escape \\" + runeText(ch)));
                    }
                }
            } else if (ch == '\n' || ch == '\r') {
                return fail(errAt("Bad string containing newline"));
            } else {
                res.push_back(static_cast<char>(ch));
            }
        }
        return fail(errAt("Bad string"));
    }

    // string(byte) in Go: the byte as a rune.
    static std::string runeText(unsigned char c) { return utf8::encode(c); }

    // Entered with `ch` on the first character behind the opening '''. The column of those quotes
    // sets how much leading white space is removed from each following line, so the text can be
    // indented along with its key.
    Result<std::string> readMLString() {
        std::string res;
        int triple = 0;
        int indent = 0;
        for (;;) {
            // The opening quotes lie at at - 4 to at - 2, so offset -5 is the byte before them.
            // The loop counts bytes back to the line start, key included: for "  a: '''" the
            // indent is 5.
            unsigned char c = peek(-indent - 5);
            if (c == 0 || c == '\n') break;
            ++indent;
        }
        // Removes at most `indent` blanks; deeper indentation stays in the text, and a shorter
        // line loses only what it has. It stops at a newline so that blank lines survive.
        auto skipIndent = [&]() {
            int skip = indent;
            while (ch > 0 && ch <= ' ' && ch != '\n' && skip > 0) {
                --skip;
                next();
            }
        };
        while (ch > 0 && ch <= ' ' && ch != '\n') next();
        // A line break directly behind the opening quotes, or behind blanks after them, is not
        // part of the text.
        if (ch == '\n') {
            next();
            skipIndent();
        }
        bool lastLf = false;
        for (;;) {
            if (ch == 0) return fail(errAt("Bad multiline string"));
            if (ch == '\'') {
                // Quotes are held back in `triple` until it is clear whether three come in a row.
                // One or two are put into the text by the loop below as soon as another character
                // follows.
                ++triple;
                next();
                if (triple == 3) {
                    // The line break in front of the closing quotes belongs to the layout, not the
                    // text. lastLf is true only while that newline is the last character added, so
                    // pop_back cannot remove anything else.
                    if (lastLf) res.pop_back();
                    return res;
                }
                continue;
            }
            while (triple > 0) {
                res.push_back('\'');
                --triple;
                lastLf = false;
            }
            if (ch == '\n') {
                res.push_back('\n');
                lastLf = true;
                next();
                skipIndent();
            } else {
                // Carriage returns are dropped, so CRLF line ends become plain newlines.
                if (ch != '\r') {
                    res.push_back(static_cast<char>(ch));
                    lastLf = false;
                }
                next();
            }
        }
    }

    // Returns the key with `ch` on the ':' for an unquoted name, or just behind the closing quote
    // for a quoted one. The caller has to check for the colon in the second case.
    Result<std::string> readKeyname() {
        if (ch == '"' || ch == '\'') return readString(false);
        std::string name;
        int start = at;
        int space = -1;
        for (;;) {
            if (ch == ':') {
                if (name.empty()) return fail(errAt("Found ':' but no key name (for an empty key name use quotes)"));
                // `space` is the name's length when the first blank came. "a : 1" keeps it at 1
                // with a one-letter name and passes; "a b: 1" grows the name to 2 and fails. `at`
                // is moved back so that the error points to the blank.
                if (space >= 0 && space != static_cast<int>(name.size())) {
                    at = start + space;
                    return fail(errAt("Found whitespace in your key name (use quotes to include)"));
                }
                return name;
            } else if (ch <= ' ') {
                if (ch == 0) return fail(errAt("Found EOF while looking for a key name (check your syntax)"));
                if (space < 0) space = static_cast<int>(name.size());
            } else {
                if (isPunctuator(ch))
                    return fail(errAt("Found '" + runeText(ch) +
                                      "' where a key name was expected (check your syntax or use quotes if the key name includes {}[],: or whitespace)"));
                name.push_back(static_cast<char>(ch));
            }
            next();
        }
    }

    // Skips blanks and comments in any mixture, since another comment may follow the first. A
    // block comment that is not closed runs to the end of the text without an error here.
    void white() {
        while (ch > 0) {
            while (ch > 0 && ch <= ' ') next();
            if (ch == '#' || (ch == '/' && peek(0) == '/')) {
                while (ch > 0 && ch != '\n') next();
            } else if (ch == '/' && peek(0) == '*') {
                next();
                next();
                while (ch > 0 && !(ch == '*' && peek(0) == '/')) next();
                if (ch > 0) {
                    next();
                    next();
                }
            } else {
                break;
            }
        }
    }

    // Reads a value without quotes. At each separator or comment start the text so far is tried as
    // false, null, true or a number, and a match ends the value there. Otherwise the separator is
    // ordinary text and reading goes on to the line end: "5, 6" yields the number 5, while "a, b #
    // c" is one string.
    Result<Value> readTfnns() {
        if (isPunctuator(ch))
            return fail(errAt("Found a punctuator character '" + runeText(ch) + "' when expecting a quoteless string (check your syntax)"));
        unsigned char chf = ch;
        std::string value(1, static_cast<char>(ch));
        for (;;) {
            next();
            bool isEol = ch == '\r' || ch == '\n' || ch == 0;
            if (isEol || ch == ',' || ch == '}' || ch == ']' || ch == '#' || (ch == '/' && (peek(0) == '/' || peek(0) == '*'))) {
                switch (chf) {
                    case 'f':
                        if (trimSpace(value) == "false") return Value(false);
                        break;
                    case 'n':
                        if (trimSpace(value) == "null") return Value();
                        break;
                    case 't':
                        if (trimSpace(value) == "true") return Value(true);
                        break;
                    default:
                        if (chf == '-' || (chf >= '0' && chf <= '9')) {
                            double n;
                            if (tryParseNumber(value, false, n)) return Value(n);
                        }
                }
                // Only the line end or the end of input finishes a string, and the white space
                // around it is trimmed. `ch` stays on that character for the caller's white().
                if (isEol) return Value(std::string(trimSpace(value)));
            }
            value.push_back(static_cast<char>(ch));
        }
    }

    // Expects `ch` on '['. Commas are optional between elements and allowed after the last, but a
    // second comma in a row reaches readValue and is refused as a punctuator.
    Result<Value> readArray() {
        Value::Array array;
        next();
        white();
        if (ch == ']') {
            next();
            return Value(std::move(array));
        }
        while (ch > 0) {
            auto v = readValue();
            if (!v) return v;
            array.push_back(std::move(*v));
            white();
            if (ch == ',') {
                next();
                white();
            }
            if (ch == ']') {
                next();
                return Value(std::move(array));
            }
            white();
        }
        return fail(errAt("End of input while parsing an array (did you forget a closing ']'?)"));
    }

    // withoutBraces is for a root object written as bare members. It then ends at the end of
    // input, and a '}' is not taken as its end but fails as a key name.
    Result<Value> readObject(bool withoutBraces) {
        Value::Object object;
        if (!withoutBraces) next();
        white();
        if (ch == '}' && !withoutBraces) {
            next();
            return Value(std::move(object));
        }
        while (ch > 0) {
            auto key = readKeyname();
            if (!key) return fail(key.error());
            white();
            if (ch != ':') return fail(errAt("Expected ':' instead of '" + runeText(ch) + "'"));
            next();
            auto v = readValue();
            if (!v) return v;
            // A repeated key assigns to the same entry, so the last value counts.
            object[*key] = std::move(*v);
            white();
            if (ch == ',') {
                next();
                white();
            }
            if (ch == '}' && !withoutBraces) {
                next();
                return Value(std::move(object));
            }
            white();
        }
        if (withoutBraces) return Value(std::move(object));
        return fail(errAt("End of input while parsing an object (did you forget a closing '}'?)"));
    }

    Result<Value> readValue() {
        // Bounds the recursion through readArray and readObject, by count and by stackLow(), so
        // that deeply nested input ends in an error. This return leaves `depth` raised, which is
        // why rootValue clears it before its second attempt.
        if (++depth > kMaxDepth || stackLow()) return fail(errAt("Value nested too deeply"));
        white();
        Result<Value> r;
        switch (ch) {
            case '{': r = readObject(false); break;
            case '[': r = readArray(); break;
            case '"': case '\'': {
                auto s = readString(true);
                if (!s) r = fail(s.error());
                else r = Value(std::move(*s));
                break;
            }
            default: r = readTfnns();
        }
        --depth;
        return r;
    }

    // Blanks and comments may follow the root value, anything else is an error. An earlier error
    // is passed on untouched.
    Result<Value> checkTrailing(Result<Value> v) {
        if (!v) return v;
        white();
        if (ch > 0) return fail(errAt("Syntax error, found trailing characters"));
        return v;
    }

    // A leading bracket settles the type at once. Other text is tried as an object without braces
    // first, then from the start as a single value: "a: 1" gives an object, while "42" fails for
    // want of a colon and is then read as a number. Empty text succeeds in the first attempt as an
    // empty object.
    Result<Value> rootValue() {
        white();
        switch (ch) {
            case '{': return checkTrailing(readObject(false));
            case '[': return checkTrailing(readArray());
            default: break;
        }
        auto res = checkTrailing(readObject(true));
        if (res) return res;
        resetAt();
        depth = 0;
        auto res2 = checkTrailing(readValue());
        if (res2) return res2;
        // When both attempts fail, the error of the object attempt is the one reported.
        return res;
    }
};

// --- writer ---

bool inCommonRange(uint32_t r) {
    return (r >= 0x7f && r <= 0x9f) || r == 0xad || (r >= 0x600 && r <= 0x604) || r == 0x70f || r == 0x17b4 || r == 0x17b5 ||
           (r >= 0x200c && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f) || (r >= 0x2060 && r <= 0x206f) || r == 0xfeff ||
           (r >= 0xfff0 && r <= 0xffff);
}

// Finds strings that readTfnns would take for a keyword: "true" or "null, then", where a separator
// or comment follows after optional blanks. "trueish" and "true story" are left alone.
bool startsWithKeyword(std::string_view s) {
    for (std::string_view kw : {"true", "false", "null"}) {
        if (s.substr(0, kw.size()) != kw) continue;
        std::string_view rest = s.substr(kw.size());
        size_t k = 0;
        while (k < rest.size() && (rest[k] == ' ' || rest[k] == '\t' || rest[k] == '\n' || rest[k] == '\r' || rest[k] == '\f' || rest[k] == '\v')) ++k;
        rest = rest.substr(k);
        if (rest.empty()) return true;
        if (rest[0] == ',' || rest[0] == ']' || rest[0] == '}' || rest[0] == '#' || rest.substr(0, 2) == "//" || rest.substr(0, 2) == "/*") return true;
    }
    return false;
}

// Covers the characters that would make the reader misjudge or trim a quoteless string. Texts that
// look like numbers or keywords are tested separately in Writer::str.
bool needsQuotes(std::string_view s) {
    if (s.empty()) return true;
    unsigned char c0 = s[0];
    if (c0 <= ' ' || c0 == '"' || c0 == '\'' || c0 == '#' || c0 == '{' || c0 == '}' || c0 == '[' || c0 == ']' || c0 == ':' || c0 == ',') return true;
    if (s.substr(0, 2) == "/*" || s.substr(0, 2) == "//") return true;
    // The reader trims white space of any kind around a quoteless string, so
    // a text that starts with a wide space (U+00A0, U+2003, ...) must be quoted.
    if (auto [r0, n0] = utf8::decode(s); isUnicodeSpace(r0)) return true;
    unsigned char cl = s.back();
    if (cl == ' ' || cl == '\t' || cl == '\n' || cl == '\r' || cl == '\f' || cl == '\v') return true;
    for (size_t i = 0; i < s.size();) {
        auto [r, n] = utf8::decode(s.substr(i));
        i += n;
        if (r < 0x20 || inCommonRange(r) || isUnicodeSpace(r)) {
            if (r == ' ') continue;
            if (r < 0x20 || inCommonRange(r)) return true;
            // A wide space inside the text is kept by the reader and needs no quotes; as the last
            // character it would be trimmed. Since `i` has already moved on, equality with the
            // size means this was the last one.
            if (i == s.size()) return true;
        }
    }
    return false;
}

// Escapes the content of a double-quoted string with the forms readString understands. Other
// characters, single quotes included, are copied byte for byte.
std::string quoteReplace(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        auto [r, n] = utf8::decode(s.substr(i));
        if (r == '\\' || r == '"' || r < 0x20 || inCommonRange(r)) {
            switch (r) {
                case '\b': out += "\\b"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\f': out += "\\f"; break;
                case '\r': out += "\\r"; break;
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                default: out += strprintf("\\u%04x", static_cast<int64_t>(r));
            }
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    return out;
}

// Keys have stricter rules than values, as the reader refuses punctuators and inner blanks
// anywhere in an unquoted name. An empty key must be quoted because a bare ':' is an error.
std::string quoteName(std::string_view name) {
    if (name.empty()) return "\"\"";
    bool needs = false;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = name[i];
        if (c == ',' || c == '{' || c == '[' || c == '}' || c == ']' || c == ':' || c == '#' || c == '"' || c == '\'' || c <= ' ') needs = true;
        // A single slash is harmless, as in "a/b"; only a pair that opens a comment calls for
        // quotes.
        if (c == '/' && i + 1 < name.size() && (name[i + 1] == '/' || name[i + 1] == '*')) needs = true;
    }
    if (!needs) {
        for (size_t i = 0; i < name.size();) {
            auto [r, n] = utf8::decode(name.substr(i));
            i += n;
            if (isUnicodeSpace(r)) needs = true;
        }
    }
    if (needs) return "\"" + quoteReplace(name) + "\"";
    return std::string(name);
}

// Takes the shorter of plain and exponent notation, and plain on a tie: 10000 stays "10000"
// against "1E+04", while 100000 becomes "1e+05". NaN and infinities have no number form and become
// null; negative zero loses its sign.
std::string formatNumber(double f) {
    if (std::isnan(f) || std::isinf(f)) return "null";
    if (f == 0) return "0";
    std::string val = formatFloat(f, 'f', -1);
    std::string exp = formatFloat(f, 'E', -1);
    if (exp.size() < val.size()) {
        for (auto& c : exp) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return exp;
    }
    return val;
}

// Each member and element starts on its own line. The reader depends on that, because a quoteless
// string extends to the line end and would swallow a comma or bracket behind it.
struct Writer {
    std::string out;
    int indent = 0;

    void writeIndent(int n) {
        out.push_back('\n');
        for (int i = 0; i < n; ++i) out += "  ";
    }

    // `sep` goes between a key's colon and its value. With noIndent an opening bracket stays on
    // the current line; without it the bracket gets its own line at the parent's level. Root and
    // array elements use the first form, object members the second, so {a: [1]} puts "a:", "[",
    // "1" and "]" on separate lines.
    void str(const Value& v, bool noIndent, const std::string& sep) {
        switch (v.type()) {
            case Value::Type::Null: out += sep + "null"; return;
            case Value::Type::Bool: out += sep + (v.asBool() ? "true" : "false"); return;
            case Value::Type::Int: out += sep + std::to_string(v.asInt()); return;
            case Value::Type::Double: out += sep + formatNumber(v.asDouble()); return;
            case Value::Type::String: {
                const std::string& s = v.asString();
                double dummy;
                if (s.empty()) out += sep + "\"\"";
                else if (needsQuotes(s) || tryParseNumber(s, true, dummy) || startsWithKeyword(s)) out += sep + "\"" + quoteReplace(s) + "\"";
                else out += sep + s;
                return;
            }
            case Value::Type::Array: {
                auto& a = v.asArray();
                if (a.empty()) {
                    out += sep + "[]";
                    return;
                }
                // indent1 is the level of the brackets and `indent`, one deeper, that of the
                // contents. It is restored before returning so that the next sibling lines up.
                int indent1 = indent++;
                if (!noIndent) writeIndent(indent1);
                else out += sep;
                out += "[";
                for (auto& e : a) {
                    writeIndent(indent);
                    str(e, true, "");
                }
                writeIndent(indent1);
                out += "]";
                indent = indent1;
                return;
            }
            case Value::Type::Object: {
                auto& o = v.asObject();
                if (o.empty()) {
                    out += sep + "{}";
                    return;
                }
                int indent1 = indent++;
                if (!noIndent) writeIndent(indent1);
                else out += sep;
                out += "{";
                for (auto& [k, e] : o) {
                    writeIndent(indent);
                    out += quoteName(k);
                    out += ":";
                    str(e, false, " ");
                }
                writeIndent(indent1);
                out += "}";
                indent = indent1;
                return;
            }
        }
    }
};

}  // namespace

// The parser only views `text`, which has to stay valid during the call; the strings in the result
// are copies.
Result<Value> parseHJSON(std::string_view text) {
    Parser p{text};
    p.resetAt();
    return p.rootValue();
}

std::string toHJSON(const Value& v) {
    Writer w;
    // The root gets no separator and no line of its own, so the output starts with its first
    // character. No newline is added at the end.
    w.str(v, true, "");
    return std::move(w.out);
}

}  // namespace tavro
