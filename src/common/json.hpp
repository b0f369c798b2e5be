// JSON reading into the value tree and writing with the output rules:
// "<", ">", "&", U+2028 and U+2029 escaped as \u003c ...; invalid UTF-8 as
// \ufffd; numbers in the shortest form that reads back exactly (plain for
// 1e-6 <= |x| < 1e21, otherwise exponent form such as 1e+21 or 1e-7);
// object keys in ascending byte order; optional indentation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"
#include "common/value.hpp"

namespace tavro {

struct JsonReadOptions {
    // Keep integer literals that fit in 64 bits as Int values; otherwise every
    // number is a Double (as a decoded interface value would hold it).
    bool intNumbers = false;
    // Maximum nesting depth.
    int maxDepth = 10000;
};

// Parses exactly one JSON value (surrounding white space allowed).
Result<Value> parseJSON(std::string_view text, const JsonReadOptions& opts = {});

// The kind of a value as JSON decoding errors name it: "null", "bool",
// "number", "string", "array" or "object".
std::string_view jsonKind(const Value& v);

// Appends `s` as a JSON string literal.
void appendJSONString(std::string& out, std::string_view s, bool escapeHTML = true);
// Appends a number; false for NaN or infinity (nothing is written then).
bool appendJSONNumber(std::string& out, double f);

struct JsonWriteOptions {
    std::string indent;  // "" for compact output
    bool escapeHTML = true;
    // Longer output fails the encoding (0: no bound).
    size_t maxBytes = 0;
};

// Encodes a value tree. Fails for NaN or infinite numbers ("json: unsupported
// value: NaN"), for a container inside itself ("json: unsupported value:
// encountered a cycle via map[string]interface {}") and for output longer
// than the options allow.
Result<std::string> toJSON(const Value& v, const JsonWriteOptions& opts = {});
// Configuration JSON: sorted keys, two-space indentation, no final newline.
Result<std::string> toConfigJSON(const Value& v, size_t maxBytes = 0);

// JSON text taken apart without decoding it, for passing a peer's values on
// as they were written (member order, number literals) and for decoding a
// large answer piece by piece. The container's own structure is checked
// (separators, closing brackets and quotes, nothing after it); its values
// only as far as their brackets and quotes, so decode them before trusting
// them. The results are views into the text.
struct RawMember {
    std::string_view key;    // between the quotes, escapes as written
    std::string_view value;  // the value's text
};
// The members of an object, in their order; nullopt when `text` is not an object.
std::optional<std::vector<RawMember>> rawObjectMembers(std::string_view text);
// The elements of an array; nullopt when `text` is not an array.
std::optional<std::vector<std::string_view>> rawArrayElements(std::string_view text);
// `text` without the white space between its tokens.
std::string compactJSON(std::string_view text);

// A streaming writer for records: keys are written in the order given.
class JsonWriter {
public:
    explicit JsonWriter(std::string indent = "", bool escapeHTML = true) : indent_(std::move(indent)), html_(escapeHTML) {}
    // Output past `n` bytes fails the writer (0: no bound).
    void setMaxBytes(size_t n) { maxBytes_ = n; }

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view k);
    void string(std::string_view s);
    void integer(int64_t v);
    void number(double d);
    void boolean(bool b);
    void null();
    // An instant as an RFC 3339 string.
    void time(const Time& t);
    // Already encoded JSON text.
    void raw(std::string_view json);
    // A value tree, walked without recursion.
    void value(const Value& v);

    // False once a value could not be written (see error()); what was
    // written is then incomplete.
    bool ok() const { return !err_; }
    const Error& error() const { return err_; }
    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }
    std::string& buffer() { return out_; }

private:
    void beforeValue();
    void newline();
    void failWith(std::string msg);
    bool overLimit() {
        if (maxBytes_ && out_.size() > maxBytes_) failWith("json: output exceeds the limit of " + std::to_string(maxBytes_) + " bytes");
        return !ok();
    }
    std::string out_;
    std::string indent_;
    std::string newline_;  // "\n" and the indentation of the deepest level so far
    bool html_;
    size_t maxBytes_ = 0;
    Error err_;
    // For each open container: number of elements written so far.
    std::vector<int> counts_;
    bool afterKey_ = false;
};

}  // namespace tavro
