/*
 * Reads JSON text into a Value tree, writes such a tree back as text, and cuts raw JSON text into
 * member spans without building a tree. The reader moves a single position through the text and
 * stops at the first error. The writer appends to one buffer, while a stack of member counts
 * decides on commas and line breaks. Reader and tree writer keep their open containers in a vector
 * instead of recursing. The raw helpers check only quotes, brackets and separators, so text that
 * passes them can still fail in the reader.
 */
#include "common/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "common/format.hpp"
#include "common/utf8.hpp"

namespace tavro {
namespace {

// State of one read. The methods for single tokens start with i on the first character and leave
// it just behind the last. Where a message names a character, i must still be on it when
// unexpected() is called.
struct Parser {
    std::string_view s;
    size_t i = 0;
    // A reference, so the options must outlive the parser.
    const JsonReadOptions& o;
    int depth = 0;

    Error err(std::string_view what) const {
        return Error(strprintf("invalid character %s %s", what, "looking for beginning of value"));
    }
    Error syntax(std::string msg) const { return Error(std::move(msg)); }

    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }

    // quote() puts its result in a pair of quotes, which substr cuts off. Both quote characters
    // are answered before that, because inside single quotes it is the single one that needs the
    // backslash.
    static std::string charDesc(char c) {
        if (c == '\'') return "'\\''";
        if (c == '"') return "'\"'";
        std::string q = quote(std::string_view(&c, 1));
        return "'" + q.substr(1, q.size() - 2) + "'";
    }

    Error unexpected(std::string_view context) const {
        if (i >= s.size()) return Error("unexpected end of JSON input");
        return Error("invalid character " + charDesc(s[i]) + " " + std::string(context));
    }

    // One value; containers are read with an explicit stack, so that the
    // nesting depth costs no native stack.
    Result<Value> value() {
        struct Open {
            Value node;       // the array or object being filled
            std::string key;  // objects: the key of the value being read
        };
        // The innermost container is last. For [1,[2]] the 1 goes into the outer array and the 2
        // into the inner one; then the inner array itself becomes cur and goes into the outer one.
        std::vector<Open> open;
        for (;;) {
            // The start of a value.
            ws();
            if (i >= s.size()) return fail(Error("unexpected end of JSON input"));
            Value cur;
            char c = s[i];
            if (c == '[' || c == '{') {
                // Counted before the check, so maxDepth itself is still allowed: with 2, [[1]] is
                // read and [[[1]]] fails at the third bracket.
                if (++depth > o.maxDepth) return fail(Error("exceeded max depth"));
                ++i;
                ws();
                bool isArray = c == '[';
                // An empty container never goes on the stack. Only here may a closing bracket
                // stand where a value could start, which is why [1,] fails: after a comma the
                // outer loop expects a value.
                if (i < s.size() && s[i] == (isArray ? ']' : '}')) {
                    ++i;
                    --depth;
                    cur = isArray ? Value::array() : Value::object();
                } else {
                    open.push_back(Open{isArray ? Value::array() : Value::object(), {}});
                    if (!isArray) {
                        auto st = objectKey(open.back().key);
                        if (!st) return fail(st.error());
                    }
                    continue;
                }
            } else {
                auto v = scalar();
                if (!v) return v;
                cur = std::move(*v);
            }
            // A complete value: into its container, closing the containers
            // that end after it.
            for (;;) {
                // With nothing open this was the top-level value; text behind it is left for
                // parseJSON to refuse.
                if (open.empty()) return cur;
                Open& top = open.back();
                bool isArray = top.node.isArray();
                // The key has waited in the entry since objectKey read it and is moved out here.
                // With a repeated key the last value wins: {"a":1,"a":2} gives 2.
                if (isArray) top.node.asArray().push_back(std::move(cur));
                else top.node.asObject().insert_or_assign(std::move(top.key), std::move(cur));
                ws();
                if (i >= s.size()) return fail(Error("unexpected end of JSON input"));
                if (s[i] == ',') {
                    ++i;
                    if (!isArray) {
                        auto st = objectKey(top.key);
                        if (!st) return fail(st.error());
                    }
                    break;
                }
                if (s[i] == (isArray ? ']' : '}')) {
                    ++i;
                    --depth;
                    // The node has to be moved out before pop_back destroys it. The finished
                    // container is then a value like any other, and the loop runs again to store
                    // it in its parent.
                    cur = std::move(top.node);
                    open.pop_back();
                    continue;
                }
                return fail(unexpected(isArray ? "after array element" : "after object key:value pair"));
            }
        }
    }

    // An object member's key and its colon.
    Status objectKey(std::string& key) {
        ws();
        if (i >= s.size()) return fail(Error("unexpected end of JSON input"));
        if (s[i] != '"') return fail(unexpected("looking for beginning of object key string"));
        auto k = string();
        if (!k) return fail(k.error());
        ws();
        if (i >= s.size()) return fail(Error("unexpected end of JSON input"));
        if (s[i] != ':') return fail(unexpected("after object key"));
        ++i;
        key = std::move(*k);
        return {};
    }

    Result<Value> scalar() {
        char c = s[i];
        switch (c) {
            case '"': {
                auto str = string();
                if (!str) return fail(str.error());
                return Value(std::move(*str));
            }
            case 't': return literal("true", Value(true));
            case 'f': return literal("false", Value(false));
            case 'n': return literal("null", Value());
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return number();
                return fail(unexpected("looking for beginning of value"));
        }
    }

    // Compares character by character so that the error names the first one that differs: for trux
    // it reports x and that e was expected. What follows the word is not looked at; in truex the
    // caller refuses the second x-like leftover as misplaced text.
    Result<Value> literal(std::string_view word, Value v) {
        for (size_t k = 0; k < word.size(); ++k) {
            if (i + k >= s.size()) {
                i += k;
                return fail(Error("unexpected end of JSON input"));
            }
            if (s[i + k] != word[k]) {
                i += k;
                return fail(unexpected(strprintf("in literal %s (expecting %s)", word, charDesc(word[k]))));
            }
        }
        i += word.size();
        return v;
    }

    // Walks the literal by the JSON grammar first, because from_chars also takes forms that JSON
    // forbids, such as 01 or a point without digits behind it. In 01 the reading stops after the
    // 0, and the 1 is refused by the caller.
    Result<Value> number() {
        size_t start = i;
        if (s[i] == '-') ++i;
        if (i >= s.size()) return fail(Error("unexpected end of JSON input"));
        if (s[i] == '0') {
            ++i;
        } else if (s[i] >= '1' && s[i] <= '9') {
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        } else {
            return fail(unexpected("in numeric literal"));
        }
        bool integral = true;
        if (i < s.size() && s[i] == '.') {
            integral = false;
            ++i;
            if (i >= s.size()) return fail(Error("unexpected end of JSON input"));
            if (!(s[i] >= '0' && s[i] <= '9')) return fail(unexpected("after decimal point in numeric literal"));
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            integral = false;
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
            if (i >= s.size()) return fail(Error("unexpected end of JSON input"));
            if (!(s[i] >= '0' && s[i] <= '9')) return fail(unexpected("in exponent of numeric literal"));
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        }
        std::string_view lit = s.substr(start, i - start);
        // An integer outside the int64_t range is no error: 9223372036854775808 is one too large,
        // so it is read again below as a double. A fraction or an exponent gives a double even for
        // a whole number, as in 1e2.
        if (integral && o.intNumbers) {
            int64_t v = 0;
            auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
            if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) return Value(v);
        }
        double d = 0;
        auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
        // from_chars leaves d at 0 both for too large and for too small results, so the sign of
        // the exponent decides: 1e-400 reads as 0, and 1e400 is an error.
        if (r.ec == std::errc::result_out_of_range) {
            // Underflow reads as zero; overflow cannot be held.
            if (std::fabs(d) == 0 || lit.find_first_of("eE") != std::string_view::npos) {
                size_t e = lit.find_first_of("eE");
                if (e != std::string_view::npos && lit.size() > e + 1 && lit[e + 1] == '-') return Value(0.0);
            }
            // The literal may be megabytes long: name only its start.
            std::string shown = lit.size() <= 64 ? std::string(lit) : quoteShort(lit);
            return fail(Error(strprintf("json: cannot unmarshal number %s into Go value of type float64", shown)));
        }
        return Value(d);
    }

    // Copies stretches of ordinary characters in one go: runStart marks the first one not yet
    // copied, and an escape or a broken byte flushes the stretch and moves the mark behind itself.
    Result<std::string> string() {
        ++i;  // opening quote
        std::string out;
        size_t runStart = i;
        for (;;) {
            if (i >= s.size()) return fail(Error("unexpected end of JSON input"));
            unsigned char c = s[i];
            if (c == '"') {
                out.append(s.substr(runStart, i - runStart));
                ++i;
                break;
            }
            if (c < 0x20) return fail(unexpected("in string literal"));
            if (c == '\\') {
                out.append(s.substr(runStart, i - runStart));
                ++i;
                if (i >= s.size()) return fail(Error("unexpected end of JSON input"));
                char e = s[i++];
                switch (e) {
                    case '"': out.push_back('"'); break;
                    case '\\': out.push_back('\\'); break;
                    case '/': out.push_back('/'); break;
                    case 'b': out.push_back('\b'); break;
                    case 'f': out.push_back('\f'); break;
                    case 'n': out.push_back('\n'); break;
                    case 'r': out.push_back('\r'); break;
                    case 't': out.push_back('\t'); break;
                    case 'u': {
                        // Moves i behind the four digits only on success; at a wrong digit i stops
                        // there for the message.
                        auto hex4 = [&](uint32_t& r) -> bool {
                            if (i + 4 > s.size()) return false;
                            r = 0;
                            for (int k = 0; k < 4; ++k) {
                                char h = s[i + k];
                                r <<= 4;
                                if (h >= '0' && h <= '9') r |= h - '0';
                                else if (h >= 'a' && h <= 'f') r |= h - 'a' + 10;
                                else if (h >= 'A' && h <= 'F') r |= h - 'A' + 10;
                                else { i += k; return false; }
                            }
                            i += 4;
                            return true;
                        };
                        uint32_t r;
                        if (!hex4(r)) {
                            if (i >= s.size()) return fail(Error("unexpected end of JSON input"));
                            return fail(unexpected("in \\u hexadecimal character escape"));
                        }
                        if (r >= 0xD800 && r < 0xDC00) {
                            size_t save = i;
                            uint32_t lo;
                            if (i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
                                i += 2;
                                if (hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
                                    r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
                                } else {
                                    i = save;
                                    r = utf8::kError;
                                }
                            } else {
                                r = utf8::kError;
                            }
                        } else if (r >= 0xDC00 && r < 0xE000) {
                            r = utf8::kError;
                        }
                        utf8::append(out, r);
                        break;
                    }
                    default:
                        // i is already past the escape character; one step back lets the message
                        // name it.
                        --i;
                        return fail(unexpected("in string escape code"));
                }
                runStart = i;
                continue;
            }
            if (c >= 0x80) {
                auto [r, n] = utf8::decode(s.substr(i));
                // The length tells a broken byte from a properly encoded replacement character,
                // which takes three bytes and is kept. Broken bytes are replaced one at a time.
                if (r == utf8::kError && n == 1) {
                    out.append(s.substr(runStart, i - runStart));
                    utf8::append(out, utf8::kError);
                    ++i;
                    runStart = i;
                    continue;
                }
                i += n;
                continue;
            }
            ++i;
        }
        return out;
    }

};

const char kHex[] = "0123456789abcdef";

}  // namespace

// Exactly one value is allowed, so "1 2" fails at the 2. Empty text fails as well, since value()
// needs a first character.
Result<Value> parseJSON(std::string_view text, const JsonReadOptions& opts) {
    Parser p{text, 0, opts};
    auto v = p.value();
    if (!v) return v;
    p.ws();
    if (p.i < text.size()) return fail(p.unexpected("after top-level value"));
    return v;
}

namespace {

// ASCII bytes written as they are: [0] plain, [1] with "<", ">" and "&" escaped.
struct PlainASCII {
    // Control characters stay false from the zero initialisation. The rows end at 127, so bytes
    // from 0x80 on must be sorted out before a lookup.
    bool table[2][128];
    constexpr PlainASCII() : table{} {
        for (int c = 0x20; c < 0x80; ++c) {
            bool plain = c != '"' && c != '\\';
            table[0][c] = plain;
            table[1][c] = plain && c != '<' && c != '>' && c != '&';
        }
    }
};
constexpr PlainASCII kPlainASCII;

}  // namespace

// Int and Double share a name because JSON itself has only one kind of number.
std::string_view jsonKind(const Value& v) {
    switch (v.type()) {
        case Value::Type::Null: return "null";
        case Value::Type::Bool: return "bool";
        case Value::Type::Int:
        case Value::Type::Double: return "number";
        case Value::Type::String: return "string";
        case Value::Type::Array: return "array";
        case Value::Type::Object: return "object";
    }
    return "null";
}

// The bytes from start to i are still to be copied; they go out in one piece when something needs
// an escape, and start then moves behind it. escapeHTML keeps <, > and & out of the text, so that
// HTML does not take them for markup.
void appendJSONString(std::string& out, std::string_view s, bool escapeHTML) {
    const bool* plain = kPlainASCII.table[escapeHTML ? 1 : 0];
    out.push_back('"');
    size_t start = 0;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        if (c < 0x80) {
            if (plain[c]) {
                ++i;
                continue;
            }
            out.append(s.substr(start, i - start));
            switch (c) {
                case '\\': out += "\\\\"; break;
                case '"': out += "\\\""; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 15]);
            }
            ++i;
            start = i;
            continue;
        }
        auto [r, n] = utf8::decode(s.substr(i));
        // Written as an escape, so that a broken byte does not reach the output; a properly
        // encoded U+FFFD has length three and is copied.
        if (r == utf8::kError && n == 1) {
            out.append(s.substr(start, i - start));
            out += "\\ufffd";
            i += 1;
            start = i;
            continue;
        }
        // These two separators are legal in JSON but ended the line in older JavaScript string
        // literals, so they are escaped whether or not escapeHTML is set.
        if (r == 0x2028 || r == 0x2029) {
            out.append(s.substr(start, i - start));
            out += r == 0x2028 ? "\\u2028" : "\\u2029";
            i += n;
            start = i;
            continue;
        }
        i += n;
    }
    out.append(s.substr(start));
    out.push_back('"');
}

// Returns false and leaves out untouched for NaN and the infinities, which JSON cannot express;
// the caller picks what to write instead.
bool appendJSONNumber(std::string& out, double f) {
    if (!std::isfinite(f)) return false;
    double a = std::fabs(f);
    // The shortest scientific form of a double takes at most 24 characters, so to_chars does not
    // run out of room.
    char buf[64];
    // Zero is excluded because it also lies below 1e-6 but needs no exponent. The upper bound
    // belongs to the exponent form: 1e21 is written as 1e+21.
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
        std::string_view v(buf, r.ptr - buf);
        // to_chars writes at least two exponent digits. In 1e-07 n is 5, so v[1] is the e and v[3]
        // the 0 to be dropped; in 1e-10 v[3] is 1 and the text stays.
        size_t n = v.size();
        // e-07 -> e-7
        if (n >= 4 && v[n - 4] == 'e' && v[n - 3] == '-' && v[n - 2] == '0') {
            out.append(v.substr(0, n - 2));
            out.push_back(v[n - 1]);
        } else {
            out.append(v);
        }
        return true;
    }
    out += formatFloat(f, 'f', -1);
    return true;
}

// newline_ is a line feed followed by as many indents as were needed so far, and a prefix of it is
// copied: with two containers open and two spaces each, n is 5. Without an indent the text stays
// on one line.
void JsonWriter::newline() {
    if (indent_.empty()) return;
    size_t n = 1 + counts_.size() * indent_.size();
    while (newline_.size() < n) newline_ += newline_.empty() ? "\n" : indent_;
    out_.append(newline_, 0, n);
}

// Puts the separator in front of a key or an array element, so it must run exactly once before
// each. counts_ holds the number of members begun in each open container, which decides on the
// comma. A value after a key gets no separator, as key() has already called this for the pair.
void JsonWriter::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!counts_.empty()) {
        if (counts_.back() > 0) out_.push_back(',');
        ++counts_.back();
        newline();
    }
}

void JsonWriter::beginObject() {
    beforeValue();
    out_.push_back('{');
    counts_.push_back(0);
}

// Needs an open container. Its count is removed before the line break, so that the bracket is
// indented like the line that opened it. An empty container gets no break and comes out as {}.
void JsonWriter::endObject() {
    int n = counts_.back();
    counts_.pop_back();
    if (n > 0) newline();
    out_.push_back('}');
}

void JsonWriter::beginArray() {
    beforeValue();
    out_.push_back('[');
    counts_.push_back(0);
}

// Closing works alike for both kinds; only the last character is exchanged.
void JsonWriter::endArray() { endObject(); out_.back() = ']'; }

// Must be followed by exactly one value, which finds afterKey_ set and clears it.
void JsonWriter::key(std::string_view k) {
    beforeValue();
    appendJSONString(out_, k, html_);
    out_.push_back(':');
    if (!indent_.empty()) out_.push_back(' ');
    afterKey_ = true;
}

void JsonWriter::string(std::string_view s) {
    beforeValue();
    appendJSONString(out_, s, html_);
}

void JsonWriter::integer(int64_t v) {
    beforeValue();
    // The longest int64_t, -9223372036854775808, takes 20 characters.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

// The first error is kept and later ones are dropped, so the message tells where things first went
// wrong.
void JsonWriter::failWith(std::string msg) {
    if (!err_) err_ = Error(std::move(msg));
}

// The error is recorded and null fills the place, which keeps the text well-formed for a caller
// that goes on writing.
void JsonWriter::number(double d) {
    beforeValue();
    if (!appendJSONNumber(out_, d)) {
        failWith("json: unsupported value: " + formatFloat(d, 'g', -1));
        out_ += "null";
    }
}

void JsonWriter::boolean(bool b) {
    beforeValue();
    out_ += b ? "true" : "false";
}

void JsonWriter::null() {
    beforeValue();
    out_ += "null";
}

void JsonWriter::time(const Time& t) {
    beforeValue();
    out_.push_back('"');
    appendRFC3339(out_, t);
    out_.push_back('"');
}

// Only the separator is added. The text is neither checked nor indented, so it must be one
// complete JSON value.
void JsonWriter::raw(std::string_view json) {
    beforeValue();
    out_.append(json);
}

// v is the value to write next; when it is null, the innermost open container supplies one or is
// closed. For {"a":[1]} the rounds write the brace and the key, then [, then 1 and ], then the
// last brace.
void JsonWriter::value(const Value& root) {
    // Open containers: the node and the position of the next member. Cycles
    // are looked for only below a depth that configurations do not reach,
    // where every cycle ends up: a container already open above itself. (A
    // node open above that depth is met again below it.)
    struct Open {
        const Value* node;
        size_t index = 0;
        Value::Object::const_iterator it;
    };
    constexpr size_t kCycleCheckDepth = 32;
    std::vector<Open> open;
    std::unordered_set<const void*> deep;  // the open containers below kCycleCheckDepth
    const Value* v = &root;
    for (;;) {
        if (!ok()) return;
        // Write `v`, or open it.
        if (v) {
            switch (v->type()) {
                case Value::Type::Null: null(); break;
                case Value::Type::Bool: boolean(v->asBool()); break;
                case Value::Type::Int: integer(v->asInt()); break;
                case Value::Type::Double: number(v->asDouble()); break;
                case Value::Type::String: string(v->asString()); break;
                case Value::Type::Array:
                case Value::Type::Object:
                    // The size is taken before the push, so the 33rd open container is the first
                    // to be recorded. The insert fails only for one that is still open, since
                    // closing erases it; the same container twice side by side is no cycle.
                    if (open.size() >= kCycleCheckDepth && !deep.insert(v->node()).second) {
                        failWith(std::string("json: unsupported value: encountered a cycle via ") +
                                 (v->isArray() ? "[]interface {}" : "map[string]interface {}"));
                        return;
                    }
                    if (v->isArray()) beginArray();
                    else beginObject();
                    open.push_back(Open{v, 0, v->isObject() ? v->asObject().begin() : Value::Object::const_iterator()});
                    break;
            }
            // Asked after each scalar or opening bracket, so the walk stops between values and not
            // inside one.
            if (overLimit()) return;
            v = nullptr;
        }
        if (open.empty()) return;
        // The next member of the innermost open container, or its end.
        Open& top = open.back();
        if (top.node->isArray()) {
            auto& a = top.node->asArray();
            if (top.index < a.size()) {
                v = &a[top.index++];
                continue;
            }
            endArray();
        } else {
            if (top.it != top.node->asObject().end()) {
                key(top.it->first);
                v = &top.it->second;
                // Moved on before the value is written, so that the walk finds the next member
                // when it comes back to this container.
                ++top.it;
                continue;
            }
            endObject();
        }
        // This container is still on the stack, so > here matches >= at the insert: the 33rd is
        // recorded at size 32 and erased at size 33. It must come before pop_back, which destroys
        // top.
        if (open.size() > kCycleCheckDepth) deep.erase(top.node->node());
        open.pop_back();
    }
}

Result<std::string> toJSON(const Value& v, const JsonWriteOptions& opts) {
    JsonWriter w(opts.indent, opts.escapeHTML);
    w.setMaxBytes(opts.maxBytes);
    w.value(v);
    // After an error the buffer may end in the middle of the tree, so its text is not handed out.
    if (!w.ok()) return fail(w.error());
    return w.take();
}

Result<std::string> toConfigJSON(const Value& v, size_t maxBytes) { return toJSON(v, JsonWriteOptions{"  ", true, maxBytes}); }

// ---- raw JSON text

namespace {

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skipSpace(std::string_view t, size_t& i) {
    while (i < t.size() && jsonSpace(t[i])) ++i;
}

// Larger than any position in the text, which lets compactJSON bring it down to the end with
// std::min.
constexpr size_t kBroken = std::string_view::npos;

// The end of the string literal that starts at t[i] ('"'); kBroken when it
// does not close.
size_t stringEnd(std::string_view t, size_t i) {
    for (++i; i < t.size(); ++i) {
        // The character behind a backslash is skipped unseen, so an escaped quote does not end the
        // string. A backslash at the very end pushes i past the text and leads to kBroken.
        if (t[i] == '\\') ++i;
        else if (t[i] == '"') return i + 1;
    }
    return kBroken;
}

// The end of the value that starts at t[i]: a string, a container (its
// brackets counted outside strings) or a literal up to the next delimiter;
// kBroken when a string or container does not close or nothing is there.
size_t valueEnd(std::string_view t, size_t i) {
    if (i >= t.size()) return kBroken;
    if (t[i] == '"') return stringEnd(t, i);
    if (t[i] == '{' || t[i] == '[') {
        // Both kinds of bracket share one counter: for {"a":[1]} it runs 1, 2, 1, 0, and the value
        // ends where it is back at 0.
        int depth = 0;
        while (i < t.size()) {
            char c = t[i];
            if (c == '"') {
                i = stringEnd(t, i);
                if (i == kBroken) return kBroken;
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
            ++i;
        }
        return kBroken;
    }
    size_t start = i;
    while (i < t.size() && !jsonSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
    return i == start ? kBroken : i;
}

// Walks the members or elements of the container that is `text` (white
// space around it allowed), calling `each(keyStart, keyEnd, valueStart,
// valueEnd)`; the key positions are 0 for arrays. False when `text` is not
// such a container: another value, separators missing, strings or
// brackets left open, or text after it. The values themselves are not
// checked beyond their brackets and quotes.
template <class F>
bool walkContainer(std::string_view t, char open, F each) {
    size_t i = 0;
    skipSpace(t, i);
    if (i >= t.size() || t[i] != open) return false;
    ++i;
    char close = open == '{' ? '}' : ']';
    skipSpace(t, i);
    // An empty container skips the loop. So does text that ends right after the opening bracket,
    // which is then refused below.
    bool more = i < t.size() && t[i] != close;
    while (more) {
        size_t ks = 0, ke = 0;
        if (open == '{') {
            if (t[i] != '"') return false;
            // The key span leaves out the quotes, while a string value keeps its own. In {"a": 1}
            // the key runs from 2 to 3 and the value from 6 to 7. Escapes in the key stay
            // undecoded.
            ks = i + 1;
            i = stringEnd(t, i);
            if (i == kBroken) return false;
            ke = i - 1;
            skipSpace(t, i);
            if (i >= t.size() || t[i] != ':') return false;
            ++i;
            skipSpace(t, i);
        }
        size_t vs = i;
        i = valueEnd(t, i);
        // Also the way out for a trailing comma in an array: in [1,] valueEnd finds nothing before
        // the bracket.
        if (i == kBroken) return false;
        // Called while the rest is still unread, so what the callback collects counts only once
        // the walk returns true.
        each(ks, ke, vs, i);
        skipSpace(t, i);
        if (i >= t.size()) return false;
        more = t[i] == ',';
        if (more) {
            ++i;
            skipSpace(t, i);
        } else if (t[i] != close) {
            return false;
        }
    }
    if (i >= t.size()) return false;
    ++i;  // the closing bracket
    skipSpace(t, i);
    return i == t.size();
}

}  // namespace

// Members keep the order of the text, and repeated keys all stay in the list, unlike in parseJSON.
// An empty object gives an empty list, not nullopt.
std::optional<std::vector<RawMember>> rawObjectMembers(std::string_view text) {
    std::vector<RawMember> out;
    bool ok = walkContainer(text, '{', [&](size_t ks, size_t ke, size_t vs, size_t ve) {
        out.push_back({text.substr(ks, ke - ks), text.substr(vs, ve - vs)});
    });
    if (!ok) return std::nullopt;
    return out;
}

// The views point into text, so its buffer must outlive the result.
std::optional<std::vector<std::string_view>> rawArrayElements(std::string_view text) {
    std::vector<std::string_view> out;
    bool ok = walkContainer(text, '[', [&](size_t, size_t, size_t vs, size_t ve) { out.push_back(text.substr(vs, ve - vs)); });
    if (!ok) return std::nullopt;
    return out;
}

std::string compactJSON(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    for (size_t i = 0; i < t.size();) {
        if (t[i] == '"') {
            // For a string that does not close, stringEnd gives kBroken and min turns it into the
            // size, so the rest is copied unchanged, white space included.
            size_t e = std::min(stringEnd(t, i), t.size());
            out.append(t.substr(i, e - i));
            i = e;
        } else {
            if (!jsonSpace(t[i])) out.push_back(t[i]);
            ++i;
        }
    }
    return out;
}

}  // namespace tavro
