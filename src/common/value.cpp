#include "common/value.hpp"

#include "common/format.hpp"

namespace tavro {

const Value* Value::find(std::string_view key) const {
    if (!isObject()) return nullptr;
    auto& o = asObject();
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->second;
}

const void* Value::node() const {
    if (isArray()) return &asArray();
    if (isObject()) return &asObject();
    return nullptr;
}

Value Value::clone() const {
    switch (type()) {
        case Type::Array: {
            Array a;
            a.reserve(asArray().size());
            for (auto& e : asArray()) a.push_back(e.clone());
            return Value(std::move(a));
        }
        case Type::Object: {
            Object o;
            for (auto& [k, e] : asObject()) o.emplace(k, e.clone());
            return Value(std::move(o));
        }
        default: return *this;
    }
}

bool operator==(const Value& a, const Value& b) {
    if (a.isNumber() && b.isNumber()) {
        if (a.isInt() && b.isInt()) return a.asInt() == b.asInt();
        return a.toDouble() == b.toDouble();
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Value::Type::Null: return true;
        case Value::Type::Bool: return a.asBool() == b.asBool();
        case Value::Type::String: return a.asString() == b.asString();
        case Value::Type::Array: {
            if (a.node() == b.node()) return true;
            auto& x = a.asArray();
            auto& y = b.asArray();
            if (x.size() != y.size()) return false;
            for (size_t i = 0; i < x.size(); ++i)
                if (!(x[i] == y[i])) return false;
            return true;
        }
        case Value::Type::Object: {
            if (a.node() == b.node()) return true;
            auto& x = a.asObject();
            auto& y = b.asObject();
            if (x.size() != y.size()) return false;
            for (auto ix = x.begin(), iy = y.begin(); ix != x.end(); ++ix, ++iy)
                if (ix->first != iy->first || !(ix->second == iy->second)) return false;
            return true;
        }
        default: return false;
    }
}

std::string Value::goTypeName() const {
    switch (type()) {
        case Type::Null: return "<nil>";
        case Type::Bool: return "bool";
        case Type::Int: return "int";
        case Type::Double: return "float64";
        case Type::String: return "string";
        case Type::Array: return "[]interface {}";
        case Type::Object: return "map[string]interface {}";
    }
    return "<nil>";
}

std::string Value::goString() const {
    switch (type()) {
        case Type::Null: return "<nil>";
        case Type::Bool: return asBool() ? "true" : "false";
        case Type::Int: return std::to_string(asInt());
        case Type::Double: return formatFloatG(asDouble());
        case Type::String: return asString();
        case Type::Array: {
            std::string s = "[";
            bool first = true;
            for (auto& e : asArray()) {
                if (!first) s += " ";
                first = false;
                s += e.goString();
            }
            return s + "]";
        }
        case Type::Object: {
            std::string s = "map[";
            bool first = true;
            for (auto& [k, e] : asObject()) {
                if (!first) s += " ";
                first = false;
                s += k + ":" + e.goString();
            }
            return s + "]";
        }
    }
    return "";
}

}  // namespace tavro
