// The value tree: the plain values of a device configuration (object with
// text keys, list, text, double, integer, boolean, null). Lists and objects are
// shared, mutable nodes: copying a Value copies a reference, so a tree can be
// changed in place through any copy (the script bridge relies on it). Use
// clone() for an independent copy.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavro {

class Value {
public:
    using Array = std::vector<Value>;
    using Object = std::map<std::string, Value, std::less<>>;
    enum class Type { Null, Bool, Int, Double, String, Array, Object };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int v) : v_(static_cast<int64_t>(v)) {}
    Value(int64_t v) : v_(v) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::make_shared<Array>(std::move(a))) {}
    Value(Object o) : v_(std::make_shared<Object>(std::move(o))) {}
    Value(const Value&) = default;
    Value(Value&&) noexcept = default;
    Value& operator=(const Value&) = default;
    Value& operator=(Value&&) noexcept = default;
    ~Value() {
        if (v_.index() >= kFirstContainer) releaseTree();
    }

    static Value array() { return Value(Array{}); }
    static Value object() { return Value(Object{}); }

    Type type() const { return static_cast<Type>(v_.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isBool() const { return type() == Type::Bool; }
    bool isInt() const { return type() == Type::Int; }
    bool isDouble() const { return type() == Type::Double; }
    bool isNumber() const { return isInt() || isDouble(); }
    bool isString() const { return type() == Type::String; }
    bool isArray() const { return type() == Type::Array; }
    bool isObject() const { return type() == Type::Object; }

    bool asBool() const { return std::get<bool>(v_); }
    int64_t asInt() const { return std::get<int64_t>(v_); }
    double asDouble() const { return std::get<double>(v_); }
    // A number as double, whichever form it has.
    double toDouble() const { return isInt() ? static_cast<double>(asInt()) : asDouble(); }
    const std::string& asString() const { return std::get<std::string>(v_); }
    std::string& asString() { return std::get<std::string>(v_); }
    Array& asArray() const { return *std::get<std::shared_ptr<Array>>(v_); }
    Object& asObject() const { return *std::get<std::shared_ptr<Object>>(v_); }

    // Object member lookup; null when absent or not an object.
    const Value* find(std::string_view key) const;
    // Identity of a list or object node (null for scalars).
    const void* node() const;

    // A deep copy that shares nothing with this tree (nodes shared inside
    // the tree, cycles included, are shared the same way in the copy).
    Value clone() const;

    // Empties every list and object reachable from this value, so that
    // containers linked into cycles are freed once the last outside
    // reference goes. For trees that are done with.
    void clearAll() const;

    // Deep equality (numbers compare by value across Int and Double); two
    // cycles are equal when no difference is found along them.
    friend bool operator==(const Value& a, const Value& b) { return deepEqual(a, b, true); }
    // The same; without `numbersByValue` an Int never equals a Double.
    friend bool deepEqual(const Value& a, const Value& b, bool numbersByValue);

// The size of a tree as a printer or an encoder walks it: nesting depth and
// nodes, a node shared in several places counted each time. The walk stops
// at the first limit passed; `cycle` is set when a container was met inside
// itself (the tree has no end then).
struct TreeSize {
    int depth = 0;
    size_t nodes = 0;
    bool cycle = false;
    bool within(int maxDepth, size_t maxNodes) const { return !cycle && depth <= maxDepth && nodes <= maxNodes; }
};
TreeSize treeSize(const Value& v, int maxDepth, size_t maxNodes);

    // The Go type name of the value as a decoded JSON interface value would
    // have it: "<nil>", "bool", "int", "float64", "string", "[]interface {}",
    // "map[string]interface {}".
    std::string goTypeName() const;
    // Go's %v rendering: map[a:1 b:[x y]], [1 2], <nil>, true, 1e+06.
    std::string goString() const;

private:
    static constexpr size_t kFirstContainer = 5;
    // Destroys the containers this value alone owns without recursion.
    void releaseTree() noexcept;
    std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<Array>, std::shared_ptr<Object>> v_;
};

bool deepEqual(const Value& a, const Value& b, bool numbersByValue);

// The size of a tree as a printer or an encoder walks it: nesting depth and
// nodes, a node shared in several places counted each time. The walk stops
// at the first limit passed; `cycle` is set when a container was met inside
// itself (the tree has no end then).
struct TreeSize {
    int depth = 0;
    size_t nodes = 0;
    bool cycle = false;
    bool within(int maxDepth, size_t maxNodes) const { return !cycle && depth <= maxDepth && nodes <= maxNodes; }
};
TreeSize treeSize(const Value& v, int maxDepth, size_t maxNodes);

}  // namespace tavro
