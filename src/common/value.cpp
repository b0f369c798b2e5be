/*
 * Searches, copies, clears, compares, measures and prints trees of values whose arrays and objects
 * are nodes shared by reference. The address of a node serves as its identity, which lets clone,
 * clearAll and deepEqual handle a node reached twice, or a cycle, just once. Those walks, treeSize
 * and the release of a tree keep their pending work in explicit lists, so deep nesting does not
 * use up the call stack. Printing is the exception and recurses.
 */
#include "common/value.hpp"

#include "common/format.hpp"

#include <set>
#include <unordered_map>
#include <unordered_set>

namespace tavro {

// A value that is not an object gives nullptr, just like a missing key. The pointer leads into the
// object and lasts only as long as that entry.
const Value* Value::find(std::string_view key) const {
    if (!isObject()) return nullptr;
    auto& o = asObject();
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->second;
}

// Values that share a container return the same address; scalars have no identity and give
// nullptr.
const void* Value::node() const {
    if (isArray()) return &asArray();
    if (isObject()) return &asObject();
    return nullptr;
}

namespace {

bool isContainer(const Value& v) { return v.isArray() || v.isObject(); }

// The containers being taken apart by the outermost releaseTree() of this
// thread; nested releases add to it instead of recursing.
thread_local std::vector<Value>* releasing = nullptr;

}  // namespace

// Call only on an array or object: for another alternative std::get would throw, and noexcept
// would end the process. If someone else still holds the container, nothing is done, because it
// survives this release.
void Value::releaseTree() noexcept {
    bool unique = v_.index() == 5 ? std::get<5>(v_).use_count() == 1 : std::get<6>(v_).use_count() == 1;
    if (!unique) return;
    // Children that only this container holds are moved out before it goes,
    // so that destroying it touches one level only.
    auto takeChildren = [](Value& v, std::vector<Value>& out) {
        auto take = [&](Value& c) {
            // Scalars and children with other holders stay behind: destroying them with the
            // container goes no deeper.
            if (c.v_.index() == 5 ? std::get<5>(c.v_).use_count() == 1
                                  : c.v_.index() == 6 && std::get<6>(c.v_).use_count() == 1)
                out.push_back(std::move(c));
        };
        if (v.v_.index() == 5)
            for (auto& e : *std::get<5>(v.v_)) take(e);
        else
            for (auto& [k, e] : *std::get<6>(v.v_)) take(e);
    };
    // An outer call on this thread is already draining its list, so handing the children over is
    // enough.
    if (releasing) {
        takeChildren(*this, *releasing);
        return;
    }
    std::vector<Value> pending;
    releasing = &pending;
    takeChildren(*this, pending);
    while (!pending.empty()) {
        // Destroying it moves its own children into `pending`.
        Value v = std::move(pending.back());
        // Only the moved-from slot is popped. The value itself dies at the end of the loop body,
        // when its children can safely be added to `pending`.
        pending.pop_back();
    }
    // Must be reset before `pending` goes out of scope, or the next release would write to a dead
    // list.
    releasing = nullptr;
}

// Copies the whole graph and keeps its shape: a node shared by two parents is copied once and
// shared by both copies, and a cycle becomes a cycle among the copies. The source must not change
// meanwhile, since `work` points into it.
Value Value::clone() const {
    if (!isContainer(*this)) return *this;
    std::unordered_map<const void*, Value> copies;
    std::vector<std::pair<const Value*, Value>> work;
    auto copyOf = [&](const Value& v) -> Value {
        if (!isContainer(v)) return v;
        auto it = copies.find(v.node());
        if (it != copies.end()) return it->second;
        Value c = v.isArray() ? Value::array() : Value::object();
        // The copy is recorded while still empty; a cycle leading back to this node then finds it
        // instead of copying forever.
        copies.emplace(v.node(), c);
        work.emplace_back(&v, c);
        return c;
    };
    Value top = copyOf(*this);
    while (!work.empty()) {
        // `to` shares its node with the value already placed in the parent copy, so filling it
        // here fills it there.
        auto [from, to] = std::move(work.back());
        work.pop_back();
        if (from->isArray()) {
            auto& out = to.asArray();
            out.reserve(from->asArray().size());
            for (auto& e : from->asArray()) out.push_back(copyOf(e));
        } else {
            auto& out = to.asObject();
            // The source is walked in key order, so each entry belongs at the end and the hint
            // saves a search.
            for (auto& [k, e] : from->asObject()) out.emplace_hint(out.end(), k, copyOf(e));
        }
    }
    return top;
}

// Empties every container reachable from here, for all their holders, which also breaks reference
// cycles.
void Value::clearAll() const {
    if (!isContainer(*this)) return;
    std::unordered_set<const void*> seen{node()};
    std::vector<Value> found{*this};
    // Goes by index because visit appends to `found`, which may move its elements.
    for (size_t i = 0; i < found.size(); ++i) {
        auto visit = [&](const Value& e) {
            if (isContainer(e) && seen.insert(e.node()).second) found.push_back(e);
        };
        if (found[i].isArray())
            for (auto& e : found[i].asArray()) visit(e);
        else
            for (auto& [k, e] : found[i].asObject()) visit(e);
    }
    // `found` still holds every container, so clearing a parent does not destroy a nested one
    // before its turn.
    for (auto& v : found) {
        if (v.isArray()) v.asArray().clear();
        else v.asObject().clear();
    }
}

// With `numbersByValue` an integer may equal a double, as 1 and 1.0 do; without it the types must
// match.
bool deepEqual(const Value& a0, const Value& b0, bool numbersByValue) {
    // Pairs of containers still to compare; a pair met again (a shared node,
    // or a cycle) is not compared twice.
    std::vector<std::pair<const Value*, const Value*>> work{{&a0, &b0}};
    std::set<std::pair<const void*, const void*>> seen;
    while (!work.empty()) {
        auto [pa, pb] = work.back();
        work.pop_back();
        const Value& a = *pa;
        const Value& b = *pb;
        if (numbersByValue && a.isNumber() && b.isNumber()) {
            // Two integers are compared exactly; going through double could make large neighbours
            // look equal.
            if (a.isInt() && b.isInt() ? a.asInt() != b.asInt() : a.toDouble() != b.toDouble()) return false;
            continue;
        }
        if (a.type() != b.type()) return false;
        switch (a.type()) {
            case Value::Type::Null: break;
            case Value::Type::Bool:
                if (a.asBool() != b.asBool()) return false;
                break;
            case Value::Type::Int:
                if (a.asInt() != b.asInt()) return false;
                break;
            case Value::Type::Double:
                if (a.asDouble() != b.asDouble()) return false;
                break;
            case Value::Type::String:
                if (a.asString() != b.asString()) return false;
                break;
            case Value::Type::Array: {
                // A pair seen before is compared already or still queued, and any difference in it
                // ends the whole comparison, so skipping it loses nothing. The same node on both
                // sides is equal without a look inside, even if it holds a NaN.
                if (a.node() == b.node() || !seen.emplace(a.node(), b.node()).second) break;
                auto& x = a.asArray();
                auto& y = b.asArray();
                if (x.size() != y.size()) return false;
                for (size_t i = 0; i < x.size(); ++i) work.emplace_back(&x[i], &y[i]);
                break;
            }
            case Value::Type::Object: {
                if (a.node() == b.node() || !seen.emplace(a.node(), b.node()).second) break;
                auto& x = a.asObject();
                auto& y = b.asObject();
                if (x.size() != y.size()) return false;
                // Walking both in step relies on equal sizes and on both objects iterating in key
                // order.
                for (auto ix = x.begin(), iy = y.begin(); ix != x.end(); ++ix, ++iy) {
                    if (ix->first != iy->first) return false;
                    work.emplace_back(&ix->second, &iy->second);
                }
                break;
            }
            default: return false;
        }
    }
    return true;
}

// Walks depth first and stops as soon as a limit is passed, so a result above `maxNodes` or
// `maxDepth` means "too large", not the full size. [1, [2]] counts 4 nodes and depth 2. A shared
// node counts each time it is reached.
TreeSize treeSize(const Value& root, int maxDepth, size_t maxNodes) {
    TreeSize out;
    struct Open {
        const Value* node;
        size_t index;
        Value::Object::const_iterator it;
    };
    std::vector<Open> open;
    // Holds just the containers open now, so two siblings sharing a node are not taken for a
    // cycle.
    std::unordered_set<const void*> onPath;
    const Value* v = &root;
    for (;;) {
        if (v) {
            if (++out.nodes > maxNodes) return out;
            if (isContainer(*v)) {
                if (!onPath.insert(v->node()).second) {
                    out.cycle = true;
                    return out;
                }
                open.push_back(Open{v, 0, v->isObject() ? v->asObject().begin() : Value::Object::const_iterator()});
                if (int(open.size()) > out.depth) out.depth = int(open.size());
                if (out.depth > maxDepth) return out;
            }
            // Null tells the next step to take another child from the innermost open container.
            v = nullptr;
        }
        if (open.empty()) return out;
        Open& top = open.back();
        if (top.node->isArray()) {
            if (top.index < top.node->asArray().size()) {
                v = &top.node->asArray()[top.index++];
                continue;
            }
        } else if (top.it != top.node->asObject().end()) {
            v = &top.it->second;
            ++top.it;
            continue;
        }
        // All children are done; leaving the path lets the same node appear again elsewhere.
        onPath.erase(top.node->node());
        open.pop_back();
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

// Strings are neither quoted nor escaped, so the text cannot be parsed back: {"k": [1, 2]} gives
// map[k:[1 2]]. Each level is a recursive call, so the value must be free of cycles.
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
