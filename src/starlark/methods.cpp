// Methods of string, list, dict and set; % formatting and str.format.
#include <algorithm>
#include <cmath>
#include <map>

#include "common/utf8.hpp"
#include "starlark/args.hpp"
#include "starlark/builtins.hpp"

namespace starlark {

namespace {

using Method = BuiltinObj::Fn;

// The reference points into the string held by b.recv, so it is good for as long as the built-in
// keeps its receiver.
const std::string& recvStr(BuiltinObj& b) { return strOf(b.recv); }

// Resolves optional start/end arguments against a length (Python slice rules).
void indices(const std::string& fn, const Value& start, const Value& end, int64_t n, int64_t& lo, int64_t& hi) {
    // An omitted argument (unbound) or None takes the default. A negative index counts from the
    // end and both ends clamp to 0..n: with n = 5, -2 gives 3, -9 gives 0 and 12 gives 5.
    auto conv = [&](const Value& v, int64_t dflt, const char* what) -> int64_t {
        if (v.isUnbound() || v.isNone()) return dflt;
        if (!v.isInt()) throwError(fn + ": got " + typeName(v) + ", want int");
        // An int too large for the small form is an error here and is not clamped, unlike in
        // l_insert.
        if (!v.isSmallInt()) throwError(fn + ": invalid " + what + " index: " + intToString(v) + " out of range");
        int64_t i = v.i();
        if (i < 0) {
            i += n;
            if (i < 0) i = 0;
        } else if (i > n) {
            i = n;
        }
        return i;
    };
    // Each bound is clamped on its own, so lo can end up above hi (start 3, end 1). Callers must
    // handle that before they compute hi - lo.
    lo = conv(start, 0, "start");
    hi = conv(end, n, "end");
}

// Decodes UTF-8 into code points. A rune takes at least one byte, so the byte length bounds the
// number of runes; four bytes for each input byte are claimed before the vector is allocated.
std::vector<uint32_t> runes(std::string_view s) {
    memReserve(int64_t(s.size()) * int64_t(sizeof(uint32_t)));
    std::vector<uint32_t> out;
    out.reserve(s.size());
    while (!s.empty()) {
        auto [r, w] = tavro::utf8::decode(s);
        out.push_back(r);
        s.remove_prefix(w);
    }
    return out;
}

// Simple case mappings of the Latin, Greek and Cyrillic blocks; other
// scripts have no case here.
uint32_t uLower(uint32_t r) {
    // ASCII is settled first without locale functions; a rune that matches no range below comes
    // back unchanged.
    if (r < 128) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
    // In these blocks the small letter sits 32 above the capital, so 0xC0 gives 0xE0. 0xD7 and
    // 0x3A2 lie inside the ranges but are not capital letters, hence the exclusions.
    if ((r >= 0xC0 && r <= 0xDE && r != 0xD7) || (r >= 0x391 && r <= 0x3AB && r != 0x3A2) || (r >= 0x410 && r <= 0x42F))
        return r + 32;
    // This Cyrillic row is 80 apart from its small letters: 0x400 gives 0x450.
    if (r >= 0x400 && r <= 0x40F) return r + 80;
    // Here capital and small letter alternate with the capital on the even code, so setting the
    // low bit lowers 0x100 to 0x101 and leaves 0x101 alone.
    if ((r >= 0x100 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) return r | 1;
    // In these stretches the capital has the odd code, so the parity test is reversed: 0x139 gives
    // 0x13A, and 0x13A stays.
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r & 1) ? r + 1 : r;
    if (r == 0x178) return 0xFF;
    return r;
}
// Mirrors uLower range by range, with a few extra one-way mappings; a range changed in one
// function needs the same change in the other, because uIsUpper and uIsLower are derived from
// them.
uint32_t uUpper(uint32_t r) {
    if (r < 128) return (r >= 'a' && r <= 'z') ? r - 32 : r;
    // 0x3C2 is left out because 32 below it is 0x3A2, which is no letter; it gets its own line
    // further down.
    if ((r >= 0xE0 && r <= 0xFE && r != 0xF7) || (r >= 0x3B1 && r <= 0x3CB && r != 0x3C2) || (r >= 0x430 && r <= 0x44F))
        return r - 32;
    if (r == 0xFF) return 0x178;
    // This mapping and the one for 0x3C2 do not reverse: 0xB5 goes up to 0x39C, which goes down to
    // 0x3BC, and 0x3C2 goes up to 0x3A3, which goes down to 0x3C3.
    if (r == 0xB5) return 0x39C;
    if (r == 0x3C2) return 0x3A3;
    if (r >= 0x450 && r <= 0x45F) return r - 80;
    if ((r >= 0x100 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) return r & ~1u;
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r & 1) ? r : r - 1;
    return r;
}
// A rune counts as upper case exactly when lowering changes it, so scripts without a mapping are
// neither upper nor lower.
bool uIsUpper(uint32_t r) { return uLower(r) != r; }
// 0xDF is a small letter with no single-rune capital in uUpper, so the mapping test alone would
// miss it.
bool uIsLower(uint32_t r) { return uUpper(r) != r || r == 0xDF; }
// Tests fixed ranges and not the full Unicode letter class; a script outside them is treated as
// non-letters by isalpha, isalnum and title.
bool uIsLetter(uint32_t r) {
    if (r < 128) return isalpha(int(r)) != 0;
    return (r >= 0xC0 && r <= 0x24F && r != 0xD7 && r != 0xF7) || r == 0xAA || r == 0xB5 || r == 0xBA ||
           (r >= 0x370 && r <= 0x3FF && r != 0x37E && r != 0x387) || (r >= 0x400 && r <= 0x481) ||
           (r >= 0x48A && r <= 0x52F) || (r >= 0x5D0 && r <= 0x5EA) || (r >= 0x620 && r <= 0x64A) ||
           (r >= 0x3041 && r <= 0x3096) || (r >= 0x30A1 && r <= 0x30FA) || (r >= 0x4E00 && r <= 0x9FFF) ||
           (r >= 0xAC00 && r <= 0xD7A3);
}
bool uIsDigit(uint32_t r) {
    if (r < 128) return r >= '0' && r <= '9';
    // Each entry is the zero of a run of ten consecutive digits, so 0x660 covers 0x660 to 0x669.
    static const uint32_t zeros[] = {0x660, 0x6F0, 0x7C0, 0x966, 0x9E6, 0xA66, 0xAE6, 0xB66, 0xBE6, 0xC66, 0xCE6, 0xD66, 0xE50, 0xED0, 0xF20, 0xFF10};
    for (uint32_t z : zeros)
        if (r >= z && r <= z + 9) return true;
    return false;
}
bool uIsSpace(uint32_t r) {
    switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': case 0x85: case 0xA0: return true;
    // Codes from 0x80 to 0xFF are space only if listed above. Beyond that iswspace decides, and
    // its answer depends on the C locale in force.
    default: return r > 0xff && iswspace(r);
    }
}

// Decodes, maps and encodes again, so the result can differ from the input in byte length, and
// invalid bytes come back as the encoding of whatever rune decode reported for them.
std::string mapRunes(const std::string& s, uint32_t (*f)(uint32_t)) {
    std::string out;
    for (uint32_t r : runes(s)) tavro::utf8::append(out, f(r));
    return out;
}

Value m_capitalize(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    unpackPositional(b.name, a, k, 0, {});
    auto rs = runes(recvStr(b));
    std::string out;
    // The first rune is raised and the others are lowered, so "hELLO" becomes "Hello".
    for (size_t i = 0; i < rs.size(); i++) tavro::utf8::append(out, i == 0 ? uUpper(rs[i]) : uLower(rs[i]));
    return mkstr(out);
}

Value m_count(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    // Unbound start and end let indices tell an omitted argument from a given one.
    Value sub, start = Value::unbound(), end = Value::unbound();
    unpackPositional(b.name, a, k, 1, {&sub, &start, &end});
    if (!sub.isString()) throwError("count: for parameter 1: got " + typeName(sub) + ", want string");
    const std::string& s = recvStr(b);
    int64_t lo, hi;
    // Offsets count bytes, not runes, here and in the find and prefix methods.
    indices(b.name, start, end, int64_t(s.size()), lo, hi);
    // Must come before substr: with lo above hi the length would be negative and wrap to a huge
    // size.
    if (lo > hi) return Value::integer(0);
    std::string part = s.substr(lo, hi - lo);
    const std::string& t = strOf(sub);
    // An empty needle matches before each rune and once at the end, so "abc" gives 4. The search
    // loop below could not handle it, since it would advance by zero.
    if (t.empty()) return Value::integer(int64_t(tavro::utf8::runeCount(part)) + 1);
    int64_t n = 0;
    // Resuming after the whole match counts without overlap: "aaaa" holds "aa" twice.
    for (size_t p = part.find(t); p != std::string::npos; p = part.find(t, p + t.size())) n++;
    return Value::integer(n);
}

// Shared by startswith and endswith; `ends` picks which end of the selected byte range is
// compared.
Value prefixCheck(BuiltinObj& b, Args& a, Kwargs& k, bool ends) {
    Value x, start = Value::unbound(), end = Value::unbound();
    unpackPositional(b.name, a, k, 1, {&x, &start, &end});
    const std::string& s = recvStr(b);
    int64_t lo, hi;
    indices(b.name, start, end, int64_t(s.size()), lo, hi);
    std::string part = lo <= hi ? s.substr(lo, hi - lo) : "";
    auto test = [&](const std::string& p) {
        // Keeps part.size() - p.size() below from wrapping when the candidate is longer than the
        // text.
        if (p.size() > part.size()) return false;
        return ends ? part.compare(part.size() - p.size(), p.size(), p) == 0 : part.compare(0, p.size(), p) == 0;
    };
    if (x.tag() == Tag::Tuple) {
        // Candidates are tried in order and the first match returns at once, so ("a", 1) on "abc"
        // gives True while (1, "a") fails on the int. An empty tuple gives False.
        for (auto& e : x.as<TupleObj>()->elems) {
            if (!e.isString()) throwError(b.name + ": want string, got " + typeName(e));
            if (test(strOf(e))) return Value::boolean(true);
        }
        return Value::boolean(false);
    }
    if (!x.isString()) throwError(b.name + ": got " + typeName(x) + ", want string or tuple of string");
    return Value::boolean(test(strOf(x)));
}
Value m_endswith(Interp&, BuiltinObj& b, Args& a, Kwargs& k) { return prefixCheck(b, a, k, true); }
Value m_startswith(Interp&, BuiltinObj& b, Args& a, Kwargs& k) { return prefixCheck(b, a, k, false); }

// Shared by find, rfind, index and rindex: `last` searches from the right, and `strict` turns a
// miss into an error where the other two return -1.
Value findImpl(BuiltinObj& b, Args& a, Kwargs& k, bool last, bool strict) {
    Value sub, start = Value::unbound(), end = Value::unbound();
    unpackPositional(b.name, a, k, 1, {&sub, &start, &end});
    if (!sub.isString()) throwError(b.name + ": for parameter 1: got " + typeName(sub) + ", want string");
    const std::string& s = recvStr(b);
    int64_t lo, hi;
    indices(b.name, start, end, int64_t(s.size()), lo, hi);
    int64_t r = -1;
    if (lo <= hi) {
        std::string part = s.substr(lo, hi - lo);
        size_t p = last ? part.rfind(strOf(sub)) : part.find(strOf(sub));
        // The match position is relative to the cut-out part, so lo is added back:
        // "banana".find("an", 2) searches "nana", finds 1 and returns 3.
        if (p != std::string::npos) r = int64_t(p) + lo;
    }
    if (r < 0 && strict) throwError(b.name + ": substring not found");
    return Value::integer(r);
}
Value m_find(Interp&, BuiltinObj& b, Args& a, Kwargs& k) { return findImpl(b, a, k, false, false); }
Value m_rfind(Interp&, BuiltinObj& b, Args& a, Kwargs& k) { return findImpl(b, a, k, true, false); }
Value m_index(Interp&, BuiltinObj& b, Args& a, Kwargs& k) { return findImpl(b, a, k, false, true); }
Value m_rindex(Interp&, BuiltinObj& b, Args& a, Kwargs& k) { return findImpl(b, a, k, true, true); }

Value m_format(Interp&, BuiltinObj& b, Args& args, Kwargs& kwargs) {
    // A working copy, because the loop consumes the template from the front and drops what it has
    // handled.
    std::string format = recvStr(b);
    // Set by the first "{}" or "{0}" field. Once one is set the other style is refused; keyword
    // fields touch neither and mix with both.
    bool autoIdx = false, manual = false;
    std::string buf;
    size_t index = 0;
    for (;;) {
        size_t i = format.find('{');
        std::string literal = i == std::string::npos ? format : format.substr(0, i);
        // Copies the text before the next '{' and folds "}}" into "}". For "a}}b" it appends "a}"
        // and goes on with "b"; a lone '}' is an error.
        for (;;) {
            size_t j = literal.find('}');
            if (j == std::string::npos) {
                appendText(buf, literal);
                break;
            }
            if (literal.size() == j + 1 || literal[j + 1] != '}') throwError("format: single '}' in format");
            buf += literal.substr(0, j + 1);
            literal = literal.substr(j + 2);
        }
        // Tested after the literal is copied, so the tail behind the last field is still checked
        // for stray braces.
        if (i == std::string::npos) break;
        // "{{" is an escaped brace and has to be recognised before the field parser, which would
        // take the second '{' as part of a name.
        if (i + 1 < format.size() && format[i + 1] == '{') {
            buf += '{';
            format = format.substr(i + 2);
            continue;
        }
        format = format.substr(i + 1);
        // The field ends at the first '}', so braces do not nest; a name that still contains '{'
        // is reported further down.
        i = format.find('}');
        if (i == std::string::npos) throwError("format: unmatched '{' in format");
        std::string field = format.substr(0, i);
        format = format.substr(i + 1);
        std::string conv = "s", formatOptions, name;
        // Splits the field into name, conversion and options. "{x!r:>5}" gives name x, conversion
        // r and options ">5"; without a '!' the conversion stays "s".
        size_t bang = field.find('!');
        if (bang == std::string::npos) {
            size_t c = field.find(':');
            if (c == std::string::npos) name = field;
            else {
                name = field.substr(0, c);
                formatOptions = field.substr(c + 1);
            }
        } else {
            name = field.substr(0, bang);
            field = field.substr(bang + 1);
            size_t c = field.find(':');
            if (c == std::string::npos) conv = field;
            else {
                conv = field.substr(0, c);
                formatOptions = field.substr(c + 1);
            }
        }
        Value arg = Value::unbound();
        bool isNum = !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
        if (name.empty()) {
            if (manual) throwError("format: cannot switch from manual field specification to automatic field numbering");
            autoIdx = true;
            if (index >= args.size()) throwError("format: tuple index out of range");
            // The index moves on only for automatic fields, so "{}{k}{}" uses positional arguments
            // 0 and 1.
            arg = args[index++];
        } else if (isNum) {
            if (autoIdx) throwError("format: cannot switch from automatic field numbering to manual field specification");
            manual = true;
            size_t num = std::stoul(name);
            if (name.size() > 9 || num >= args.size()) throwError("format: tuple index out of range");
            arg = args[num];
        } else {
            // Keyword arguments are searched before the name's syntax is judged, so a keyword that
            // really contains a '.' or '[' is still found. The specific messages below are for
            // names that matched nothing.
            for (auto& [kn, kv] : kwargs)
                if (strOf(kn) == name) {
                    arg = kv;
                    break;
                }
            if (arg.isUnbound()) {
                if (name.find('.') != std::string::npos)
                    throwError("format: attribute syntax x.y is not supported in replacement fields: " + clipped(name));
                if (name.find('[') != std::string::npos)
                    throwError("format: element syntax a[i] is not supported in replacement fields: " + clipped(name));
                if (name.find('{') != std::string::npos) throwError("format: nested replacement fields not supported");
                throwError("format: keyword " + clipped(name) + " not found");
            }
        }
        // Options are refused only when non-empty, so "{:}" behaves like "{}". The argument has
        // been looked up by now, so a missing argument is reported ahead of a bad option.
        if (!formatOptions.empty()) throwError("format spec features not supported in replacement fields: " + formatOptions);
        tick();
        if (conv == "s") {
            // A string is inserted without quotes under "s"; other values print the same under "s"
            // and "r".
            if (arg.isString()) appendText(buf, strOf(arg));
            else reprTo(buf, arg);
        } else if (conv == "r") {
            reprTo(buf, arg);
        } else {
            throwError("format: unknown conversion " + quoteString(conv));
        }
    }
    return mkstr(std::move(buf));
}

// True when the string is non-empty and each rune passes `f`; the first rune that fails ends the
// scan.
Value runeTest(BuiltinObj& b, Args& a, Kwargs& k, bool (*f)(uint32_t)) {
    unpackPositional(b.name, a, k, 0, {});
    auto rs = runes(recvStr(b));
    if (rs.empty()) return Value::boolean(false);
    for (auto r : rs)
        if (!f(r)) return Value::boolean(false);
    return Value::boolean(true);
}
Value m_isalnum(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    return runeTest(b, a, k, [](uint32_t r) { return uIsLetter(r) || uIsDigit(r); });
}
Value m_isalpha(Interp&, BuiltinObj& b, Args& a, Kwargs& k) { return runeTest(b, a, k, uIsLetter); }
Value m_isdigit(Interp&, BuiltinObj& b, Args& a, Kwargs& k) { return runeTest(b, a, k, uIsDigit); }
Value m_isspace(Interp&, BuiltinObj& b, Args& a, Kwargs& k) { return runeTest(b, a, k, uIsSpace); }
// One rune of the opposite case makes the answer False, and at least one cased rune is required:
// "abc1".islower() is True, "123".islower() is False.
Value caseTest(BuiltinObj& b, Args& a, Kwargs& k, bool upper) {
    unpackPositional(b.name, a, k, 0, {});
    bool cased = false;
    for (auto r : runes(recvStr(b))) {
        if (upper ? uIsLower(r) : uIsUpper(r)) return Value::boolean(false);
        if (uIsUpper(r) || uIsLower(r)) cased = true;
    }
    return Value::boolean(cased);
}
Value m_islower(Interp&, BuiltinObj& b, Args& a, Kwargs& k) { return caseTest(b, a, k, false); }
Value m_isupper(Interp&, BuiltinObj& b, Args& a, Kwargs& k) { return caseTest(b, a, k, true); }
Value m_istitle(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    unpackPositional(b.name, a, k, 0, {});
    // prevCased tells whether the rune just read had case. A capital may not follow a cased rune
    // and a small letter must follow one, so "Hello World" passes while "HEllo" and "hello" fail.
    bool prevCased = false, cased = false;
    for (auto r : runes(recvStr(b))) {
        if (uIsUpper(r)) {
            if (prevCased) return Value::boolean(false);
            prevCased = cased = true;
        } else if (uIsLower(r)) {
            if (!prevCased) return Value::boolean(false);
            prevCased = cased = true;
        } else {
            // A digit, space or mark ends the word, so the next cased rune has to be a capital.
            prevCased = false;
        }
    }
    return Value::boolean(cased);
}

Value m_join(Interp& in, BuiltinObj& b, Args& a, Kwargs& k) {
    Value x;
    unpackPositional(b.name, a, k, 1, {&x});
    // The elements are gathered into a vector because they are walked twice, once to check and
    // measure and once to copy.
    auto elems = iterArg(in, b.name, x, 1);
    const std::string& sep = recvStr(b);
    int64_t total = 0;
    for (size_t i = 0; i < elems.size(); i++) {
        if (!elems[i].isString())
            throwError("join: in list, want string, got " + typeName(elems[i]));
        // The separator counts from the second element on: "," joining "ab" and "c" needs 2 + 1 +
        // 1 = 4 bytes.
        total += int64_t(strOf(elems[i]).size()) + (i ? int64_t(sep.size()) : 0);
    }
    // The exact size is claimed before the buffer is allocated, so a large join can be refused
    // before it takes memory.
    memReserve(total);
    std::string out;
    out.reserve(size_t(total));
    for (size_t i = 0; i < elems.size(); i++) {
        if (i) out += sep;
        out += strOf(elems[i]);
    }
    return mkstr(std::move(out));
}

Value m_lower(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    unpackPositional(b.name, a, k, 0, {});
    return mkstr(mapRunes(recvStr(b), uLower));
}
Value m_upper(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    unpackPositional(b.name, a, k, 0, {});
    return mkstr(mapRunes(recvStr(b), uUpper));
}
Value m_title(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    unpackPositional(b.name, a, k, 0, {});
    std::string out;
    bool prevCased = false;
    for (auto r : runes(recvStr(b))) {
        uint32_t o = prevCased ? uLower(r) : uUpper(r);
        // Any letter, cased or not, continues a word, while other runes start a new one: "they're"
        // becomes "They'Re". The test looks at the input rune, not at the converted one.
        prevCased = uIsLetter(r);
        tavro::utf8::append(out, o);
    }
    return mkstr(out);
}

// Shared by strip, lstrip and rstrip. The work is done on runes, so a multi-byte character in
// `chars` is matched whole and not byte by byte.
Value stripImpl(BuiltinObj& b, Args& a, Kwargs& k, bool left, bool right) {
    Value chars = Value::none();
    unpackPositional(b.name, a, k, 0, {&chars});
    auto rs = runes(recvStr(b));
    std::vector<uint32_t> cs;
    // None or no argument means white space. An empty string is a different case: it is an empty
    // set, so nothing is stripped.
    bool ws = chars.isNone();
    if (!ws) {
        if (!chars.isString()) throwError(b.name + ": for parameter 1: got " + typeName(chars) + ", want string");
        cs = runes(strOf(chars));
    }
    // `chars` is a set of runes, not a prefix or suffix: "xyhiyx".strip("xy") gives "hi".
    auto strip = [&](uint32_t r) { return ws ? uIsSpace(r) : std::find(cs.begin(), cs.end(), r) != cs.end(); };
    size_t lo = 0, hi = rs.size();
    if (left)
        while (lo < hi && strip(rs[lo])) lo++;
    // The left side has been trimmed already, and stopping at lo keeps the two scans from
    // crossing: for three spaces lo is 3, hi stays 3 and the result is empty.
    if (right)
        while (hi > lo && strip(rs[hi - 1])) hi--;
    std::string out;
    for (size_t i = lo; i < hi; i++) tavro::utf8::append(out, rs[i]);
    // Keep invalid bytes as they were when nothing is stripped.
    if (lo == 0 && hi == rs.size()) return b.recv;
    return mkstr(out);
}
Value m_strip(Interp&, BuiltinObj& b, Args& a, Kwargs& k) { return stripImpl(b, a, k, true, true); }
Value m_lstrip(Interp&, BuiltinObj& b, Args& a, Kwargs& k) { return stripImpl(b, a, k, true, false); }
Value m_rstrip(Interp&, BuiltinObj& b, Args& a, Kwargs& k) { return stripImpl(b, a, k, false, true); }

Value partitionImpl(BuiltinObj& b, Args& a, Kwargs& k, bool last) {
    Value sep;
    unpackPositional(b.name, a, k, 1, {&sep});
    if (!sep.isString()) throwError(b.name + ": for parameter 1: got " + typeName(sep) + ", want string");
    const std::string& s = recvStr(b);
    const std::string& p = strOf(sep);
    if (p.empty()) throwError(b.name + ": empty separator");
    size_t i = last ? s.rfind(p) : s.find(p);
    // On a miss the whole string goes to the side the search ended on: first for partition, last
    // for rpartition. The result is a triple either way.
    if (i == std::string::npos) {
        if (last) return mktuple({mkstr(""), mkstr(""), b.recv});
        return mktuple({b.recv, mkstr(""), mkstr("")});
    }
    // With "=" on "a=b=c", partition gives ("a", "=", "b=c") and rpartition gives ("a=b", "=",
    // "c").
    return mktuple({mkstr(s.substr(0, i)), sep, mkstr(s.substr(i + p.size()))});
}
Value m_partition(Interp&, BuiltinObj& b, Args& a, Kwargs& k) { return partitionImpl(b, a, k, false); }
Value m_rpartition(Interp&, BuiltinObj& b, Args& a, Kwargs& k) { return partitionImpl(b, a, k, true); }

Value m_replace(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    // A negative count means no limit on the number of replacements.
    Value oldv, newv, count = Value::integer(-1);
    unpackPositional(b.name, a, k, 2, {&oldv, &newv, &count});
    if (!oldv.isString()) throwError("replace: for parameter 1: got " + typeName(oldv) + ", want string");
    if (!newv.isString()) throwError("replace: for parameter 2: got " + typeName(newv) + ", want string");
    if (!count.isSmallInt()) throwError("replace: for parameter 3: got " + typeName(count) + ", want int");
    const std::string& s = recvStr(b);
    const std::string& o = strOf(oldv);
    const std::string& n = strOf(newv);
    int64_t c = count.i();
    // Only a longer replacement can make the result larger than the receiver, so the counting pass
    // is skipped otherwise.
    if (n.size() > o.size()) {
        // The result's size, before it is built.
        int64_t found = 0;
        if (o.empty()) {
            // An empty pattern matches before each rune and at the end, so the count starts at 1
            // and "abc" gives 4.
            found = 1;
            for (std::string_view rest = s; !rest.empty(); found++) rest.remove_prefix(tavro::utf8::decode(rest).second);
        } else {
            // Counting stops at the limit, since later matches will not be replaced.
            for (size_t i = s.find(o); i != std::string::npos && (c < 0 || found < c); i = s.find(o, i + o.size())) found++;
        }
        if (c >= 0 && found > c) found = c;
        // Each replacement adds the length difference: "aaa" with "a" replaced by "bcd" needs 3 +
        // 3 * 2 = 9 bytes.
        memReserve(int64_t(s.size()) + found * int64_t(n.size() - o.size()));
    }
    std::string out;
    // Needs its own path: in the general loop find would return `pos` again and again without
    // moving forward.
    if (o.empty()) {
        // Insert around every rune.
        auto rs = runes(s);
        int64_t done = 0;
        std::string_view rest = s;
        // The insertion before the first rune uses up one of the count, and the loop then inserts
        // after each rune: "ab" with "-" gives "-a-b-", or "-a-b" when the count is 2.
        if (c < 0 || done < c) {
            out += n;
            done++;
        }
        while (!rest.empty()) {
            auto [r, w] = tavro::utf8::decode(rest);
            (void)r;
            // The original bytes are copied, not a re-encoded rune, so invalid bytes survive.
            out.append(rest.substr(0, w));
            rest.remove_prefix(w);
            if (!rest.empty() || true) {
                if (c < 0 || done < c) {
                    out += n;
                    done++;
                }
            }
        }
        return mkstr(out);
    }
    size_t pos = 0;
    int64_t done = 0;
    for (;;) {
        if (c >= 0 && done >= c) break;
        size_t i = s.find(o, pos);
        if (i == std::string::npos) break;
        out.append(s, pos, i - pos);
        out += n;
        // The search resumes behind the match in the source, so inserted text is not searched
        // again.
        pos = i + o.size();
        done++;
    }
    // Copies what follows the last replacement; with no match at all this is the whole string.
    out.append(s, pos, std::string::npos);
    return mkstr(std::move(out));
}

// The rune that ends at byte `end` of `s` and its width (an invalid byte is
// a rune of its own).
std::pair<uint32_t, size_t> lastRune(const std::string& s, size_t end) {
    // `end` must be at least 1. The loop below steps back over continuation bytes, at most three,
    // to find where the rune may start.
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
    auto [r, w] = tavro::utf8::decode(std::string_view(s).substr(start, end - start));
    // If the decoded rune does not reach exactly to `end`, the last byte does not belong to it.
    // For "a" followed by a stray 0x80, decoding starts at "a" and yields width 1, so the stray
    // byte is returned alone as an error rune.
    if (start + w != end) return {tavro::utf8::kError, 1};
    return {r, w};
}

// Splits at runs of white space; with `maxsplit` at most that many times, the
// rest kept as it is. Each part becomes a value as it is found.
std::vector<Value> splitWhite(const std::string& s, int64_t maxsplit, bool right) {
    std::vector<Value> out;
    // Stores the width of the rune at i in `w` whether or not it is a space; the loops that skip
    // spaces and those that skip words both step by it.
    auto spaceAt = [&](size_t i, size_t& w) {
        auto d = tavro::utf8::decode(std::string_view(s).substr(i));
        w = d.second;
        return uIsSpace(d.first);
    };
    size_t n = s.size();
    if (!right) {
        size_t i = 0, w = 0;
        for (;;) {
            while (i < n && spaceAt(i, w)) i += w;
            // Spaces are skipped before this test, so trailing white space adds no empty part and
            // a blank string gives an empty list.
            if (i >= n) break;
            // Tested with leading space already gone, so " a b  c " with maxsplit 1 gives "a" and
            // "b  c ". A maxsplit of 0 gives one part without its leading space.
            if (maxsplit >= 0 && int64_t(out.size()) == maxsplit) {
                // The rest of the string as it is, trailing space included.
                out.push_back(mkstr(s.substr(i)));
                return out;
            }
            tick();
            size_t j = i;
            while (j < n && !spaceAt(j, w)) j += w;
            out.push_back(mkstr(s.substr(i, j - i)));
            i = j;
        }
        return out;
    }
    // From the right, i is the end of the text not yet split. Parts are found last to first and
    // put in order at the end.
    size_t i = n;
    for (;;) {
        while (i > 0) {
            auto [r, w] = lastRune(s, i);
            if (!uIsSpace(r)) break;
            i -= w;
        }
        if (i == 0) break;
        if (maxsplit >= 0 && int64_t(out.size()) == maxsplit) {
            // The remainder runs from the very start of the string, so its leading space stays: "
            // a b c" with maxsplit 1 gives " a b" and "c".
            out.push_back(mkstr(s.substr(0, i)));
            break;
        }
        tick();
        size_t j = i;
        while (j > 0) {
            // lastRune is used here because going backwards a rune's start has to be searched for;
            // stepping by single bytes could test the middle of a character.
            auto [r, w] = lastRune(s, j);
            if (uIsSpace(r)) break;
            j -= w;
        }
        out.push_back(mkstr(s.substr(j, i - j)));
        i = j;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

Value splitImpl(BuiltinObj& b, Args& a, Kwargs& k, bool right) {
    Value sep = Value::none(), maxv = Value::integer(-1);
    unpackPositional(b.name, a, k, 0, {&sep, &maxv});
    if (!maxv.isNone() && !maxv.isSmallInt()) throwError(b.name + ": for parameter 2: got " + typeName(maxv) + ", want int");
    // None and negative numbers both mean no limit.
    int64_t maxsplit = maxv.isNone() ? -1 : maxv.i();
    const std::string& s = recvStr(b);
    std::vector<Value> out;
    // Without a separator, runs of white space count as one break. With one, each occurrence
    // splits, so "a,,b" gives "a", "" and "b".
    if (sep.isNone()) {
        return mklist(splitWhite(s, maxsplit, right));
    }
    if (!sep.isString()) throwError(b.name + ": for parameter sep: got " + typeName(sep) + ", want string");
    const std::string& p = strOf(sep);
    if (p.empty()) throwError(b.name + ": empty separator");
    if (!right) {
        size_t pos = 0;
        for (;;) {
            if (maxsplit >= 0 && int64_t(out.size()) == maxsplit) break;
            size_t i = s.find(p, pos);
            if (i == std::string::npos) break;
            tick();
            out.push_back(mkstr(s.substr(pos, i - pos)));
            pos = i + p.size();
        }
        // The remainder is added even when it is empty, so an empty receiver gives a list of one
        // empty string, where the white-space form gives an empty list.
        out.push_back(mkstr(s.substr(pos)));
        return mklist(std::move(out));
    }
    size_t end = s.size();
    std::vector<Value> rev;
    for (;;) {
        if (maxsplit >= 0 && int64_t(rev.size()) == maxsplit) break;
        // With fewer bytes left than the separator has no match fits, and the subtraction on the
        // next line would wrap.
        if (end < p.size()) break;
        // The second argument is the last position where a match may start, which keeps the match
        // inside the text before `end`. "aaa" split by "aa" matches at 1 and gives "a" and "",
        // while split from the left gives "" and "a".
        size_t i = s.rfind(p, end - p.size());
        if (i == std::string::npos) break;
        tick();
        // The part lies between the end of this separator and the start of the one found before
        // it, or the end of the string on the first pass.
        rev.push_back(mkstr(s.substr(i + p.size(), end - i - p.size())));
        end = i;
    }
    rev.push_back(mkstr(s.substr(0, end)));
    std::reverse(rev.begin(), rev.end());
    return mklist(std::move(rev));
}
Value m_split(Interp&, BuiltinObj& b, Args& a, Kwargs& k) { return splitImpl(b, a, k, false); }
Value m_rsplit(Interp&, BuiltinObj& b, Args& a, Kwargs& k) { return splitImpl(b, a, k, true); }

Value m_splitlines(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    Value keep = Value::boolean(false);
    unpackPositional(b.name, a, k, 0, {&keep});
    const std::string& s = recvStr(b);
    std::vector<Value> out;
    // The argument is judged by truth, so values other than booleans are accepted.
    bool ke = truth(keep);
    size_t pos = 0;
    // Stops once the last newline is consumed, so "a\nb\n" gives two lines and no empty third; an
    // empty string gives an empty list.
    while (pos < s.size()) {
        // Only '\n' ends a line; a '\r' before it stays in the text.
        size_t i = s.find('\n', pos);
        if (i == std::string::npos) {
            out.push_back(mkstr(s.substr(pos)));
            break;
        }
        out.push_back(mkstr(s.substr(pos, (ke ? i + 1 : i) - pos)));
        pos = i + 1;
    }
    return mklist(std::move(out));
}

// Iterable views of a string's elements or code points.
struct StringView : CustomObj {
    // Kept for str(), which shows the view as the expression that made it; iteration reads
    // `items`.
    Value s;
    // `codepoints` chooses runes over single bytes, `ords` chooses integers over strings. The four
    // combinations are the four methods that create a view.
    bool codepoints, ords;
    std::vector<Value> items;
    // The items are built up front, so a view of a long string costs one value per byte or rune
    // even if the loop over it stops early.
    StringView(Value str, bool cp, bool o) : s(std::move(str)), codepoints(cp), ords(o) {
        std::string_view v = strOf(s);
        while (!v.empty()) {
            size_t w = 1;
            // The cast keeps bytes from 0x80 up in 128..255; a signed char would turn them into
            // huge values.
            uint32_t r = (unsigned char)v[0];
            if (codepoints) {
                auto d = tavro::utf8::decode(v);
                r = d.first;
                w = d.second;
            }
            if (ords) items.push_back(Value::integer(r));
            else items.push_back(mkstr(std::string(codepoints ? v.substr(0, w) : v.substr(0, 1))));
            v.remove_prefix(w);
        }
    }
    std::string typeName() const override {
        if (codepoints) return ords ? "codepoint_ords" : "codepoints";
        return ords ? "elem_ords" : "elems";
    }
    std::string str() const override {
        std::string m = codepoints ? (ords ? "codepoint_ords" : "codepoints") : (ords ? "elem_ords" : "elems");
        return quoteString(strOf(s)) + "." + m + "()";
    }
    bool iterable() const override { return true; }
    // The position belongs to the caller and the view keeps no cursor, so nested loops over the
    // same view do not disturb one another.
    bool iterNext(size_t& pos, Value& out) override {
        if (pos >= items.size()) return false;
        out = items[pos++];
        return true;
    }

    std::string hashError() const override { return "unhashable: " + typeName(); }
};

Value m_elems(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    unpackPositional(b.name, a, k, 0, {});
    return Value(new StringView(b.recv, false, false));
}
Value m_elem_ords(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    unpackPositional(b.name, a, k, 0, {});
    return Value(new StringView(b.recv, false, true));
}
Value m_codepoints(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    unpackPositional(b.name, a, k, 0, {});
    return Value(new StringView(b.recv, true, false));
}
Value m_codepoint_ords(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    unpackPositional(b.name, a, k, 0, {});
    return Value(new StringView(b.recv, true, true));
}

// ---- list ----

ListObj* recvList(BuiltinObj& b) { return b.recv.as<ListObj>(); }

// Guard for methods that change a list, dict or set. It has to run before the change:
// Interp::iterate raises `iterating` while it walks a container, and this check stops the loop
// body from altering it meanwhile.
void mutable_(BuiltinObj& b, const char* verb) {
    auto* f = b.recv.as<Freezable>();
    std::string noun = b.recv.tag() == Tag::List ? "list" : "hash table";
    // Frozen is tested first, so a frozen container that is also being iterated reports the
    // freeze.
    if (f->frozen) throwError(b.name + ": cannot " + verb + " frozen " + noun);
    if (f->iterating > 0) throwError(b.name + ": cannot " + verb + " " + noun + " during iteration");
}

Value l_append(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    Value x;
    unpackPositional(b.name, a, k, 1, {&x});
    // Arguments are unpacked first, so a wrong call is reported as such even on a frozen list.
    mutable_(b, "append to");
    recvList(b)->elems.push_back(std::move(x));
    memCheck();
    return {};
}
Value l_clear(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    unpackPositional(b.name, a, k, 0, {});
    mutable_(b, "clear");
    recvList(b)->elems.clear();
    return {};
}
Value l_extend(Interp& in, BuiltinObj& b, Args& a, Kwargs& k) {
    Value x;
    unpackPositional(b.name, a, k, 1, {&x});
    mutable_(b, "extend");
    // The new elements are copied out before the list changes. That makes extending a list with
    // itself work: inserting from its own iterators would be undefined once the vector grows.
    auto v = iterArg(in, b.name, x, 1);
    memReserve(int64_t(recvList(b)->elems.size() + v.size()) * int64_t(sizeof(Value)));
    auto& e = recvList(b)->elems;
    e.insert(e.end(), v.begin(), v.end());
    return {};
}
Value l_index(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    Value x, start = Value::unbound(), end = Value::unbound();
    unpackPositional(b.name, a, k, 1, {&x, &start, &end});
    auto& e = recvList(b)->elems;
    int64_t lo, hi;
    indices(b.name, start, end, int64_t(e.size()), lo, hi);
    // If the clamped start is at or past the end the loop does not run, and the search ends in the
    // error below.
    for (int64_t i = lo; i < hi; i++)
        if (equals(e[i], x)) return Value::integer(i);
    throwError("index: value not in list");
}
Value l_insert(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    Value iv, x;
    unpackPositional(b.name, a, k, 2, {&iv, &x});
    mutable_(b, "insert into");
    if (!iv.isInt()) throwError("insert: for parameter 1: got " + typeName(iv) + ", want int");
    auto& e = recvList(b)->elems;
    int64_t n = int64_t(e.size());
    // An integer beyond the small range is replaced by a position just outside the list on the
    // side of its sign, so the clamping below turns it into 0 or n.
    int64_t i = iv.isSmallInt() ? iv.i() : (toMpz(iv) < 0 ? -n - 1 : n + 1);
    if (i < 0) {
        // Negative positions count from the end: in a list of 3, -1 becomes 2 and inserts before
        // the last element.
        i += n;
        if (i < 0) i = 0;
    }
    if (i > n) i = n;
    e.insert(e.begin() + i, x);
    memCheck();
    return {};
}
Value l_pop(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    auto& e = recvList(b)->elems;
    int64_t n = int64_t(e.size());
    // The default has to be known before the arguments are unpacked. For an empty list it is -1,
    // which the empty-list check then reports.
    Value iv = Value::integer(n - 1);
    unpackPositional(b.name, a, k, 0, {&iv});
    if (!iv.isSmallInt()) throwError("pop: for parameter 1: got " + typeName(iv) + ", want int");
    int64_t i = iv.i();
    // Remembers the index as the caller wrote it, for the error messages, since `i` is shifted
    // when negative.
    int64_t orig = i;
    if (i < 0) i += n;
    if (n == 0) throwError("pop: index " + std::to_string(orig) + " out of range: empty list");
    if (i < 0 || i >= n) throwError("pop: list index " + std::to_string(orig) + " out of range [" + std::to_string(-n) + ":" + std::to_string(n - 1) + "]");
    // Comes after the range checks, so a bad index on a frozen list is reported as a bad index.
    mutable_(b, "pop from");
    // Copied out first, because erase destroys or overwrites the slot.
    Value r = e[i];
    e.erase(e.begin() + i);
    return r;
}
Value l_remove(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    Value x;
    unpackPositional(b.name, a, k, 1, {&x});
    mutable_(b, "remove from");
    auto& e = recvList(b)->elems;
    for (size_t i = 0; i < e.size(); i++)
        if (equals(e[i], x)) {
            // Removes the first equal element and returns at once; the elements behind it have
            // shifted, so going on with the same i would skip one.
            e.erase(e.begin() + i);
            return {};
        }
    throwError("remove: element not found");
}

// ---- dict ----

DictObj* recvDict(BuiltinObj& b) { return b.recv.as<DictObj>(); }

Value d_clear(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    unpackPositional(b.name, a, k, 0, {});
    mutable_(b, "clear");
    recvDict(b)->t.clear();
    return {};
}
Value d_get(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    Value key, dflt;
    unpackPositional(b.name, a, k, 1, {&key, &dflt});
    // A failing lookup raises EvalError; it is raised again with the method's name in front. A
    // missing key is no error and gives the default.
    try {
        Value* v = recvDict(b)->t.find(key);
        return v ? *v : dflt;
    } catch (EvalError& e) {
        throwError("get: " + e.msg);
    }
}
Value d_items(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    unpackPositional(b.name, a, k, 0, {});
    std::vector<Value> out;
    // The result is a new list, so a loop over items(), keys() or values() holds that list and not
    // the dict, and its body may change the dict.
    recvDict(b)->t.each([&](const HashTable::Entry& e) { out.push_back(mktuple({e.k, e.v})); });
    return mklist(std::move(out));
}
Value d_keys(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    unpackPositional(b.name, a, k, 0, {});
    std::vector<Value> out;
    recvDict(b)->t.each([&](const HashTable::Entry& e) { out.push_back(e.k); });
    return mklist(std::move(out));
}
Value d_values(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    unpackPositional(b.name, a, k, 0, {});
    std::vector<Value> out;
    recvDict(b)->t.each([&](const HashTable::Entry& e) { out.push_back(e.v); });
    return mklist(std::move(out));
}
Value d_pop(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    // Unbound tells a missing default from one given as None; without a default a missing key is
    // an error.
    Value key, dflt = Value::unbound();
    unpackPositional(b.name, a, k, 1, {&key, &dflt});
    // Runs before the lookup, so a frozen dict refuses pop even when the key is absent and a
    // default was given.
    mutable_(b, "delete from");
    Value old;
    if (recvDict(b)->t.erase(key, &old)) return old;
    if (!dflt.isUnbound()) return dflt;
    throwError("pop: missing key");
}
Value d_popitem(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    unpackPositional(b.name, a, k, 0, {});
    auto* d = recvDict(b);
    // Guarantees that the scan below finds a live entry, so `key` is set before the erase.
    if (d->t.size() == 0) throwError("popitem: empty dict");
    mutable_(b, "delete from");
    Value key, val;
    // Takes the first live entry in raw() order, the order Interp::iterate uses too. Dead slots
    // stay in that array and must be skipped.
    for (auto& e : d->t.raw())
        if (e.live) {
            key = e.k;
            break;
        }
    d->t.erase(key, &val);
    return mktuple({key, val});
}
Value d_setdefault(Interp&, BuiltinObj& b, Args& a, Kwargs& k) {
    Value key, dflt;
    unpackPositional(b.name, a, k, 1, {&key, &dflt});
    auto* d = recvDict(b);
    // The lookup comes before the mutability check, so setdefault works on a frozen dict, or
    // during iteration, when the key is already present.
    if (Value* v = d->t.find(key)) return *v;
    mutable_(b, "insert into");
    d->t.set(key, dflt);
    return dflt;
}
Value d_update(Interp& in, BuiltinObj& b, Args& a, Kwargs& k) {
    // Counts positional arguments itself, because keyword arguments are valid here and become
    // entries of the dict.
    if (a.size() > 1) throwError("update: got " + std::to_string(a.size()) + " arguments, want at most 1");
    mutable_(b, "insert into");
    dictUpdateFrom(in, recvDict(b), a, k);
    return {};
}

// ---- set ----

Value s_union(Interp& in, BuiltinObj& b, Args& a, Kwargs& k) {
    Value x;
    unpackPositional(b.name, a, k, 1, {&x});
    auto* r = new SetObj();
    // Takes hold of the new set at once, so it is released if reading the argument throws.
    Value res(r);
    // A set uses the table's keys only and stores a default value beside each. The receiver's
    // elements go in first, then the argument's, and the receiver itself stays unchanged.
    b.recv.as<SetObj>()->t.each([&](const HashTable::Entry& e) { r->t.set(e.k, Value()); });
    for (auto& e : iterArg(in, b.name, x, 1)) r->t.set(e, Value());
    return res;
}

struct MethodTable {
    // Name to function, one map per receiver type. A new method becomes callable by its entry
    // here; std::map keeps names sorted, which is the order methodNames returns.
    std::map<std::string, Method> str, list, dict, set;
    MethodTable() {
        str = {{"capitalize", m_capitalize}, {"codepoint_ords", m_codepoint_ords}, {"codepoints", m_codepoints},
               {"count", m_count}, {"elem_ords", m_elem_ords}, {"elems", m_elems}, {"endswith", m_endswith},
               {"find", m_find}, {"format", m_format}, {"index", m_index}, {"isalnum", m_isalnum},
               {"isalpha", m_isalpha}, {"isdigit", m_isdigit}, {"islower", m_islower}, {"isspace", m_isspace},
               {"istitle", m_istitle}, {"isupper", m_isupper}, {"join", m_join}, {"lower", m_lower},
               {"lstrip", m_lstrip}, {"partition", m_partition}, {"replace", m_replace}, {"rfind", m_rfind},
               {"rindex", m_rindex}, {"rpartition", m_rpartition}, {"rsplit", m_rsplit}, {"rstrip", m_rstrip},
               {"split", m_split}, {"splitlines", m_splitlines}, {"startswith", m_startswith}, {"strip", m_strip},
               {"title", m_title}, {"upper", m_upper}};
        list = {{"append", l_append}, {"clear", l_clear}, {"extend", l_extend}, {"index", l_index},
                {"insert", l_insert}, {"pop", l_pop}, {"remove", l_remove}};
        dict = {{"clear", d_clear}, {"get", d_get}, {"items", d_items}, {"keys", d_keys}, {"pop", d_pop},
                {"popitem", d_popitem}, {"setdefault", d_setdefault}, {"update", d_update}, {"values", d_values}};
        set = {{"union", s_union}};
    }
    const std::map<std::string, Method>* forTag(Tag t) const {
        switch (t) {
        case Tag::String: return &str;
        case Tag::List: return &list;
        case Tag::Dict: return &dict;
        case Tag::Set: return &set;
        default: return nullptr;
        }
    }
};

const MethodTable& methods() {
    // Built on the first call and constant afterwards. C++ makes that initialisation thread-safe,
    // so interpreters on several threads can share the table.
    static const MethodTable t;
    return t;
}

}  // namespace

// Binds the method to its receiver in a new built-in object. `out` is left alone when the type has
// no methods or the name is unknown, so the caller must check the result.
bool lookupMethod(const Value& recv, const std::string& name, Value& out) {
    auto* tbl = methods().forTag(recv.tag());
    if (!tbl) return false;
    auto it = tbl->find(name);
    if (it == tbl->end()) return false;
    out = Value(new BuiltinObj(name, it->second, recv));
    return true;
}

// Finds the bare function without creating a bound object; null covers both an unknown name and a
// type without methods.
BuiltinObj::Fn methodFn(Tag t, const std::string& name) {
    auto* tbl = methods().forTag(t);
    if (!tbl) return nullptr;
    auto it = tbl->find(name);
    return it == tbl->end() ? nullptr : it->second;
}

std::vector<std::string> methodNames(const Value& recv) {
    std::vector<std::string> out;
    if (auto* tbl = methods().forTag(recv.tag()))
        for (auto& [n, f] : *tbl) out.push_back(n);
    return out;
}

Value percentFormat(const std::string& fmt0, const Value& x) {
    std::string_view format = fmt0;
    std::string buf;
    size_t index = 0;
    // A tuple supplies one argument per element; another value, a list included, counts as a
    // single argument.
    size_t nargs = x.tag() == Tag::Tuple ? x.as<TupleObj>()->elems.size() : 1;
    bool isMapping = x.tag() == Tag::Dict || (x.tag() == Tag::Custom && x.as<CustomObj>()->isMapping());
    for (;;) {
        size_t i = format.find('%');
        if (i == std::string_view::npos) {
            appendText(buf, format);
            break;
        }
        appendText(buf, format.substr(0, i));
        format.remove_prefix(i + 1);
        tick();
        // "%%" is handled before an argument is fetched, so it uses none up.
        if (!format.empty() && format[0] == '%') {
            buf += '%';
            format.remove_prefix(1);
            continue;
        }
        Value arg;
        if (!format.empty() && format[0] == '(') {
            format.remove_prefix(1);
            size_t j = format.find(')');
            if (j == std::string_view::npos) throwError("incomplete format key");
            std::string key(format.substr(0, j));
            if (!isMapping) throwError("format requires a mapping");
            Value* v = x.tag() == Tag::Dict ? x.as<DictObj>()->t.find(mkstr(key)) : nullptr;
            // Declared outside the test below because `v` may point to it until the value is
            // copied into `arg`.
            Value cv;
            if (x.tag() == Tag::Custom && x.as<CustomObj>()->get(mkstr(key), cv)) v = &cv;
            if (!v) throwError("key not found: " + clipped(key));
            arg = *v;
            format.remove_prefix(j + 1);
        } else {
            // Keyed conversions raise `index` too, so with a dict "%(a)s %s" finds its one
            // argument already counted and fails here.
            if (index >= nargs) throwError("not enough arguments for format string");
            arg = x.tag() == Tag::Tuple ? x.as<TupleObj>()->elems[index] : x;
        }
        // Catches a template that stops after '%' or after "%(key)", before format[0] is read.
        if (format.empty()) throwError("incomplete format");
        char c = format[0];
        switch (c) {
        case 's': case 'r':
            if (arg.isString() && c == 's') appendText(buf, strOf(arg));
            else reprTo(buf, arg);
            break;
        case 'd': case 'i': case 'o': case 'x': case 'X': {
            mpz_class z;
            if (arg.isInt()) z = toMpz(arg);
            else if (arg.tag() == Tag::Float) {
                double f = arg.f();
                // Infinity and NaN have no integer value and must not reach the conversion below.
                if (!std::isfinite(f)) throwError(std::string("%") + c + " format requires integer: cannot convert float " + formatFloat(f, 'g') + " to integer");
                // Fractions are cut towards zero: 2.7 gives 2 and -2.7 gives -2.
                z = mpz_class(std::trunc(f));
            } else {
                throwError(std::string("%") + c + " format requires integer: cannot convert " + typeName(arg) + " to int");
            }
            int base = c == 'o' ? 8 : (c == 'x' || c == 'X') ? 16 : 10;
            // The sign stays in front and no base prefix is added, so -255 under %x is "-ff"; %X
            // then raises the letters to "-FF".
            std::string s = z.get_str(base);
            if (c == 'X')
                for (auto& ch : s) ch = char(toupper((unsigned char)ch));
            appendText(buf, s);
            break;
        }
        case 'e': case 'f': case 'g': case 'E': case 'F': case 'G': {
            double f;
            if (arg.tag() == Tag::Float) f = arg.f();
            else if (arg.isInt()) f = intToDouble(arg);
            else throwError(std::string("%") + c + " format requires float, not " + typeName(arg));
            buf += formatFloat(f, c);
            break;
        }
        case 'c': {
            if (arg.isInt()) {
                if (!arg.isSmallInt() || arg.i() < 0 || arg.i() > 0x10FFFF)
                    throwError("%c format requires a valid Unicode code point, got " + clipped(repr(arg)));
                tavro::utf8::append(buf, uint32_t(arg.i()));
            } else if (arg.isString()) {
                auto [r, w] = tavro::utf8::decode(strOf(arg));
                // The first rune must span the whole string, so the test is for one character, not
                // one byte.
                if (strOf(arg).empty() || w != strOf(arg).size()) throwError("%c format requires a single-character string");
                tavro::utf8::append(buf, r);
            } else {
                throwError("%c format requires int or single-character string, not " + typeName(arg));
            }
            break;
        }
        default: {
            std::string cs;
            // Decodes a full rune, so the message shows the whole character and not its first
            // byte.
            auto [r, w] = tavro::utf8::decode(format);
            (void)w;
            tavro::utf8::append(cs, r);
            throwError("unknown conversion %" + cs);
        }
        }
        format.remove_prefix(1);
        index++;
    }
    // Left-over arguments are an error, as in "%s" with (1, 2). A mapping is exempt, since a
    // template may use some of its keys or none.
    if (index < nargs && !isMapping) throwError("too many arguments for format string");
    return mkstr(std::move(buf));
}

}  // namespace starlark
