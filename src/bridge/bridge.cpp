// Wrappers of host values and the conversions in both directions.
#include "bridge/bridge.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "common/budget.hpp"
#include "common/format.hpp"
#include "common/stack.hpp"
#include "common/utf8.hpp"
#include "starlark/args.hpp"
#include "starlark/starlark.hpp"

namespace tavro::bridge {

namespace sl = starlark;

namespace {

// Ends the current script operation with an error. Being noreturn, it may stand as the last
// statement of a function that returns a value, as in mapPop.
[[noreturn]] void raise(const std::string& msg) { sl::throwError(msg); }

// Bridges the two ways of failing: the conversions return a Result, while methods called by
// scripts report through exceptions. The value is moved out of the Result.
template <class T>
T orRaise(Result<T> r) {
    if (!r) raise(r.error().message());
    return std::move(*r);
}

// Containers get Go's spelling, which scripts see inside wrapper names: a map reports itself as
// "veltra_map<map[string]interface {}>".
std::string treeTypeName(const Value& v) {
    switch (v.type()) {
    case Value::Type::Array: return "[]interface {}";
    case Value::Type::Object: return "map[string]interface {}";
    default: return v.goTypeName();
    }
}

std::string hostTypeName(const Host& h) {
    switch (h.kind) {
    case Host::Kind::Tree: return treeTypeName(h.tree);
    case Host::Kind::Uint: return "uint64";
    case Host::Kind::Record: return h.rec->type;
    case Host::Kind::List: return "[]interface {}";
    case Host::Kind::Time: return "time.Time";
    case Host::Kind::Func: return "func";
    case Host::Kind::Star: return "starlark." + sl::typeName(h.star);
    }
    return "?";
}

// Strict equality of host values: an integer never equals a number.
bool strictEq(const Value& a, const Value& b) { return deepEqual(a, b, false); }

// ---- walks over values that scripts build ----

// The Links of the runs of this thread.
thread_local Links* currentLinks = nullptr;

// Tells the values that hold no reference to another container. Storing one of them cannot close a
// cycle, so linked() need not note it.
bool isScalar(const Host& h) {
    return (h.kind == Host::Kind::Tree && !h.tree.isArray() && !h.tree.isObject()) || h.kind == Host::Kind::Uint ||
           h.kind == Host::Kind::Time || (h.kind == Host::Kind::Star && !h.star.isObj());
}

// Notes a store of `h` into `target` (a tree, a host list or a record).
template <class T>
void linked(const T& target, const Host& h) {
    // Containers are shared by reference, and a container stored inside itself would keep itself
    // alive. Noting the target lets the destructor of Links empty it later. Without a LinksScope
    // on this thread nothing is noted.
    if (currentLinks && !isScalar(h)) currentLinks->note(target);
}

// Conversions and text forms walk nested lists, tuples, dicts, records and
// configuration trees. A script can nest them deeply, share one container in
// many places or put a container inside itself: a walk stops at a container
// already open below itself, at kMaxNesting levels, when the native stack
// runs low and when the run's budget is spent.
class Walk {
public:
    explicit Walk(const char* verb) : verb_(verb) {}
    // Empty text when the walk may enter `node`, else why not.
    std::string enter(const void* node, const std::string& what) {
        // Only the containers now open are searched, not those already left. A list that appears
        // twice side by side is therefore accepted, and only one that lies below itself is
        // refused.
        if (std::find(path_.begin(), path_.end(), node) != path_.end())
            return "cannot " + std::string(verb_) + " a " + what + " that contains itself";
        // Native stack use varies with the caller, so stackLow() may stop a walk before
        // kMaxNesting is reached; the message is the same for both.
        if (path_.size() >= size_t(kMaxNesting) || stackLow())
            return "cannot " + std::string(verb_) + " a value nested deeper than " + std::to_string(kMaxNesting) + " levels";
        if (auto why = budgetPoll(); !why.empty()) return "Starlark computation cancelled: " + std::string(why);
        // Pushed only after the checks have passed. A caller calls leave() once for each
        // successful enter() and must not call it after a refusal.
        path_.push_back(node);
        return {};
    }
    void leave() { path_.pop_back(); }
    // Empty text when `n` elements of `size` bytes fit the run's memory
    // budget, else why not: asked before reserving a container's room, which
    // can be several times the size of the list converted (a host value is
    // much larger than a Starlark one). Rooms under 64 KiB are left to the
    // polls of enter().
    static std::string room(size_t n, size_t size) {
        // The first test lets small rooms through: for elements of 64 bytes the limit is 1024, so
        // 1023 of them (65472 bytes) pass unasked. The division by size comes before the
        // multiplication so that n * size cannot overflow.
        Budget* b = Budget::current();
        if (!b || n < (size_t(64) << 10) / size || (n <= size_t(INT64_MAX) / size && b->fits(int64_t(n * size)))) return {};
        return "Starlark computation cancelled: memory limit of " + byteSize(b->limits().maxBytes) + " exceeded";
    }

private:
    // Not copied, so it must outlive the walk; the callers pass string literals.
    const char* verb_;
    // The open containers from the outermost to the current one. Its length is the nesting depth.
    std::vector<const void*> path_;
};

sl::Value builtin(const std::string& name, std::function<sl::Value(sl::Args&, sl::Kwargs&)> fn) {
    return sl::makeBuiltin(name, std::move(fn));
}

std::string civilText(const Time& t) {
    Civil c = toCivil(t.sec);
    std::string s = strprintf("%04d-%02d-%02d %02d:%02d:%02d", int64_t(c.year), int64_t(c.month), int64_t(c.day),
                              int64_t(c.hour), int64_t(c.minute), int64_t(c.second));
    if (t.nsec) {
        // Padding to nine digits keeps the leading zeros before the trailing ones are cut: 5000000
        // ns becomes "005000000" and then ".005", and 250000000 ns becomes ".25".
        std::string frac = strprintf("%09d", int64_t(t.nsec));
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        s += "." + frac;
    }
    return s + " +0000 UTC";
}

// ---- configuration map ----

class HostMap : public sl::CustomObj {
public:
    // Takes an object value whose node stays shared with the configuration it came from, so what a
    // script writes through the wrapper appears there as well.
    explicit HostMap(Value v) : v_(std::move(v)) {}
    std::string typeName() const override { return "veltra_map<" + treeTypeName(v_) + ">"; }
    std::string str() const override { return hostText(Host(v_)); }
    bool truth() const override { return !v_.asObject().empty(); }
    std::string hashError() const override { return "veltra_map is not hashable"; }
    void freeze() override { frozen_ = true; }
    bool isMapping() const override { return true; }
    int64_t len() const override { return int64_t(v_.asObject().size()); }
    bool iterable() const override { return true; }

    // The text form of a script's key. An integer turns into the character of that code point, so
    // 65 becomes "A"; a number with a fraction part, a bool or a container raises an error.
    static std::string key(const sl::Value& k) {
        Host h = orRaise(FromValue(k));
        if (h.kind == Host::Kind::Tree && h.tree.isString()) return h.tree.asString();
        if (h.kind == Host::Kind::Tree && h.tree.isInt()) return utf8::encode(uint32_t(h.tree.asInt()));
        raise("can't convert " + hostTypeName(h) + " to string");
    }

    bool get(const sl::Value& k, sl::Value& out) override {
        std::string kk = key(k);
        auto& m = v_.asObject();
        auto it = m.find(kk);
        if (it == m.end()) return false;
        // A nested map or list comes back as a new wrapper over the same node, so a change to it
        // needs no store into this map.
        out = orRaise(ToValue(Host(it->second)));
        return true;
    }
    void setKey(const sl::Value& k, const sl::Value& v) override {
        if (frozen_) raise("cannot insert into frozen map");
        if (numIt_ > 0) raise("cannot insert into map during iteration");
        std::string kk = key(k);
        // Key and value are converted before the map is touched, so a failed conversion leaves it
        // unchanged. A dict from the script becomes configuration data here.
        Value tv = orRaise(toTree(orRaise(FromValue(v))));
        // Has to come before the store, which moves tv away.
        linked(v_, Host(tv));
        v_.asObject()[kk] = std::move(tv);
    }
    bool erase(const std::string& k, Value* old) {
        if (frozen_) raise("cannot delete from frozen map");
        if (numIt_ > 0) raise("cannot delete from map during iteration");
        auto& m = v_.asObject();
        auto it = m.find(k);
        if (it == m.end()) return false;
        // The value is taken out first, since the iterator is no longer valid after the erase.
        if (old) *old = it->second;
        m.erase(it);
        return true;
    }
    void iterBegin() override {
        numIt_++;
        // Each iteration walks its own copy of the keys. Iterations over one map may nest, and the
        // innermost copy is at the back, so they must end in the reverse order of their start.
        std::vector<std::string> keys;
        for (auto& [k, x] : v_.asObject()) keys.push_back(k);
        snaps_.push_back(std::move(keys));
    }
    void iterEnd() override {
        numIt_--;
        snaps_.pop_back();
    }
    bool iterNext(size_t& pos, sl::Value& out) override {
        auto& keys = snaps_.back();
        // The position belongs to the caller; only the list of keys is kept here.
        if (pos >= keys.size()) return false;
        out = sl::mkstr(keys[pos++]);
        return true;
    }

    bool attr(const std::string& name, sl::Value& out) override;
    std::vector<std::string> attrNames() override;

    Value v_;
    // Freezing and the count of running iterations belong to this wrapper and not to the tree.
    // Each read of a nested map builds another wrapper with its own.
    bool frozen_ = false;
    int numIt_ = 0;
    std::vector<std::vector<std::string>> snaps_;
};

// Methods of wrappers: a table of functions of the wrapper, its method's
// name (for messages) and the arguments, each checking its arguments; a
// lookup binds the one asked for to the wrapper.
template <class Self>
struct MethodEntry {
    const char* name;
    sl::Value (*fn)(Self& self, const std::string& name, sl::Args& a, sl::Kwargs& kw);
};

template <class Self, size_t N>
bool bindMethod(const MethodEntry<Self> (&table)[N], const std::string& name, Self* self, sl::Value& out) {
    for (auto& m : table)
        if (name == m.name) {
            // The captured sl::Value is a counted reference to the wrapper. With the bare pointer
            // alone, a method that a script keeps after dropping its map or list would point to
            // freed memory.
            out = builtin(name, [keep = sl::Value(self), self, m](sl::Args& a, sl::Kwargs& kw) { return m.fn(*self, m.name, a, kw); });
            return true;
        }
    return false;
}
template <class Self, size_t N>
std::vector<std::string> methodNames(const MethodEntry<Self> (&table)[N]) {
    std::vector<std::string> names;
    for (auto& m : table) names.emplace_back(m.name);
    return names;
}

// "keys: wanted 0 args, got 1"
void noArgs(const std::string& name, const sl::Args& a) {
    if (!a.empty()) raise(name + ": wanted 0 args, got " + std::to_string(a.size()));
}
// A key and an optional default.
void keyAndDefault(const std::string& name, const sl::Args& a) {
    if (a.size() < 1 || a.size() > 2) raise(name + ": got " + std::to_string(a.size()) + " arguments, want 1 or 2");
}

sl::Value mapClear(HostMap& self, const std::string& name, sl::Args& a, sl::Kwargs&) {
    noArgs(name, a);
    if (self.frozen_) raise("cannot clear frozen map");
    if (self.numIt_ > 0) raise("cannot clear map during iteration");
    self.v_.asObject().clear();
    return sl::Value();
}

sl::Value mapGet(HostMap& self, const std::string& name, sl::Args& a, sl::Kwargs&) {
    keyAndDefault(name, a);
    sl::Value v;
    // A stored value wins. The default is handed back exactly as the script passed it, without a
    // conversion.
    if (self.get(a[0], v)) return v;
    return a.size() == 2 ? a[1] : sl::Value();
}

sl::Value mapItems(HostMap& self, const std::string& name, sl::Args& a, sl::Kwargs&) {
    noArgs(name, a);
    // The result is a list of its own, so the script can change the map while it walks over the
    // items. Nested containers in it are still shared with the map.
    std::vector<sl::Value> res;
    for (auto& [k, v] : self.v_.asObject()) res.push_back(sl::mktuple({sl::mkstr(k), orRaise(ToValue(Host(v)))}));
    return sl::mklist(std::move(res));
}

sl::Value mapKeys(HostMap& self, const std::string& name, sl::Args& a, sl::Kwargs&) {
    noArgs(name, a);
    std::vector<sl::Value> res;
    for (auto& [k, v] : self.v_.asObject()) res.push_back(sl::mkstr(k));
    return sl::mklist(std::move(res));
}

sl::Value mapValues(HostMap& self, const std::string& name, sl::Args& a, sl::Kwargs&) {
    noArgs(name, a);
    std::vector<sl::Value> res;
    for (auto& [k, v] : self.v_.asObject()) res.push_back(orRaise(ToValue(Host(v))));
    return sl::mklist(std::move(res));
}

sl::Value mapPop(HostMap& self, const std::string& name, sl::Args& a, sl::Kwargs&) {
    keyAndDefault(name, a);
    Value old;
    // erase() checks for a frozen map and a running iteration before it looks for the key, so a
    // default does not hide those errors.
    if (self.erase(HostMap::key(a[0]), &old)) return orRaise(ToValue(Host(old)));
    if (a.size() == 2) return a[1];
    raise("pop: missing key");
}

sl::Value mapPopitem(HostMap& self, const std::string& name, sl::Args& a, sl::Kwargs&) {
    noArgs(name, a);
    auto& obj = self.v_.asObject();
    if (obj.empty()) raise("popitem: empty dict");
    auto it = obj.begin();
    sl::Value k = sl::mkstr(it->first);
    sl::Value v = orRaise(ToValue(Host(it->second)));
    obj.erase(it);
    return sl::mktuple({k, v});
}

sl::Value mapSetdefault(HostMap& self, const std::string& name, sl::Args& a, sl::Kwargs&) {
    keyAndDefault(name, a);
    sl::Value v;
    if (self.get(a[0], v)) return v;
    sl::Value d = a.size() == 2 ? a[1] : sl::Value();
    self.setKey(a[0], d);
    return d;
}

sl::Value mapUpdate(HostMap& self, const std::string& name, sl::Args& a, sl::Kwargs& kw) {
    sl::checkPositionalCount(name, a, 0, 1);
    // Adds the method's name to whatever setKey raises, so that the script's author sees which
    // call failed.
    auto store = [&](const sl::Value& k, const sl::Value& v) {
        try {
            self.setKey(k, v);
        } catch (sl::EvalError& e) {
            raise("update: " + e.msg);
        }
    };
    if (a.size() == 1 && !a[0].isNone()) {
        sl::Value x = a[0];
        if (x.tag() == sl::Tag::Dict) {
            // The entries are copied out before the first store, because converting and storing a
            // value should not run inside the walk over the dict's table.
            std::vector<std::pair<sl::Value, sl::Value>> entries;
            x.as<sl::DictObj>()->t.each([&](const sl::HashTable::Entry& e) { entries.emplace_back(e.k, e.v); });
            for (auto& [k, v] : entries) store(k, v);
        } else {
            auto iterableOf = sl::isIterable;
            if (!iterableOf(x)) raise("update: got " + sl::typeName(x) + ", want iterable");
            // Collected in full before anything is stored. The source may be this very map, and
            // setKey refuses to insert while one of its iterations is open.
            std::vector<sl::Value> items;
            if (x.tag() == sl::Tag::Custom) {
                auto* c = x.as<sl::CustomObj>();
                c->iterBegin();
                size_t pos = 0;
                sl::Value e;
                while (c->iterNext(pos, e)) items.push_back(e);
                c->iterEnd();
            } else if (x.tag() == sl::Tag::List) {
                items = x.as<sl::ListObj>()->elems;
            } else if (x.tag() == sl::Tag::Tuple) {
                items = x.as<sl::TupleObj>()->elems;
            } else if (x.tag() == sl::Tag::Set) {
                x.as<sl::SetObj>()->t.each([&](const sl::HashTable::Entry& e) { items.push_back(e.k); });
            } else if (x.tag() == sl::Tag::Range) {
                auto* r = x.as<sl::RangeObj>();
                // Computed from the range's parts: range(2, 10, 3) has length 3 and yields 2, 5
                // and 8.
                for (int64_t i = 0; i < r->len; i++) items.push_back(sl::Value::integer(r->start + i * r->step));
            }
            // The pairs are checked and stored one at a time. When element #2 is malformed, #0 and
            // #1 are already in the map.
            for (size_t i = 0; i < items.size(); i++) {
                auto& it = items[i];
                std::string n = std::to_string(i);
                if (!iterableOf(it))
                    raise("update: dictionary update sequence element #" + n + " is not iterable (" + sl::typeName(it) + ")");
                int64_t len = sl::len(it);
                // A negative length marks a value that can be iterated but does not know its size.
                if (len < 0)
                    raise("update: dictionary update sequence element #" + n + " has unknown length (" + sl::typeName(it) + ")");
                if (len != 2)
                    raise("update: dictionary update sequence element #" + n + " has length " + std::to_string(len) + ", want 2");
                store(sl::getIndex(it, sl::Value::integer(0)), sl::getIndex(it, sl::Value::integer(1)));
            }
        }
    }
    // Keyword arguments come last and so override the positional source: update({"a": 1}, a=2)
    // leaves 2 under "a".
    for (auto& [k, v] : kw) store(k, v);
    return sl::Value();
}

// Both attr() and attrNames() read this table, so a method added here can be called and is listed
// without further changes.
const MethodEntry<HostMap> kMapMethods[] = {
    {"clear", mapClear}, {"get", mapGet},   {"items", mapItems},           {"keys", mapKeys},     {"pop", mapPop},
    {"popitem", mapPopitem}, {"setdefault", mapSetdefault}, {"update", mapUpdate}, {"values", mapValues},
};

bool HostMap::attr(const std::string& name, sl::Value& out) { return bindMethod(kMapMethods, name, this, out); }
std::vector<std::string> HostMap::attrNames() { return methodNames(kMapMethods); }

// ---- lists ----

// A list behind a HostSlice: a configuration array or a list of host values.
class HostSlice : public sl::CustomObj {
public:
    // The list lives in one of two places: in list_ when that is set, else in tree_, which must
    // then be an array. The members below test list_ first and rely on this.
    explicit HostSlice(Value tree) : tree_(std::move(tree)) {}
    explicit HostSlice(std::shared_ptr<HostList> l) : list_(std::move(l)) {}

    std::string typeName() const override { return "veltra_slice<" + elemsType() + ">"; }
    std::string elemsType() const {
        // The first element decides: when it is a record, the whole list is named after that
        // record's type. An empty list has the general name.
        if (list_) return list_->empty() || list_->front().kind != Host::Kind::Record ? "[]interface {}" : "[]" + list_->front().rec->type;
        return "[]interface {}";
    }
    std::string str() const override { return list_ ? hostText(Host::ofList(list_)) : hostText(Host(tree_)); }
    bool truth() const override { return size() > 0; }
    std::string hashError() const override { return "veltra_slice is not hashable"; }
    void freeze() override { frozen_ = true; }
    bool isIndexable() const override { return true; }
    bool isSliceable() const override { return true; }
    int64_t len() const override { return int64_t(size()); }
    bool iterable() const override { return true; }
    // Only a count, with no copy of the elements as HostMap makes. Elements are read by position,
    // which is sound because check() refuses changes through this wrapper while the count is above
    // zero.
    void iterBegin() override { numIt_++; }
    void iterEnd() override { numIt_--; }
    bool iterNext(size_t& pos, sl::Value& out) override {
        if (pos >= size()) return false;
        out = at(pos++);
        return true;
    }

    size_t size() const { return list_ ? list_->size() : tree_.asArray().size(); }
    sl::Value at(size_t i) {
        if (list_) {
            Host& h = (*list_)[i];
            // A record taken from a host list is settable, unlike one that ToValue wraps. The
            // pointer is shared, so setting a field while looping over the list changes the
            // element itself.
            if (h.kind == Host::Kind::Record) return recordValue(h.rec, true);
            return orRaise(ToValue(h));
        }
        return orRaise(ToValue(Host(tree_.asArray()[i])));
    }
    // Brings a script's value into the form this list stores. A configuration list accepts only
    // data that toTree can express, whereas a host list keeps the host value as it is.
    Host convert(const sl::Value& v) {
        Host h = orRaise(FromValue(v));
        if (list_) return h;
        return Host(orRaise(toTree(h)));
    }
    // Called before each change. `what` completes the sentence: "append to" gives "cannot append
    // to frozen slice".
    void check(const char* what) {
        if (frozen_) raise(std::string("cannot ") + what + " frozen slice");
        if (numIt_ > 0) raise(std::string("cannot ") + what + " slice during iteration");
    }
    // For a configuration list `h` must be of kind Tree, as convert() returns it, since only
    // h.tree is stored. The link is noted first because `h` is moved afterwards.
    void put(size_t i, Host h) {
        if (list_) linked(list_, h);
        else linked(tree_, h);
        if (list_) (*list_)[i] = std::move(h);
        else tree_.asArray()[i] = std::move(h.tree);
    }
    // Position i may equal the size, which appends; sliceAppend and sliceExtend rely on that. The
    // same rule for `h` holds as in put().
    void insertAt(size_t i, Host h) {
        if (list_) linked(list_, h);
        else linked(tree_, h);
        if (list_) list_->insert(list_->begin() + i, std::move(h));
        else tree_.asArray().insert(tree_.asArray().begin() + i, std::move(h.tree));
    }
    void eraseAt(size_t i) {
        if (list_) list_->erase(list_->begin() + i);
        else tree_.asArray().erase(tree_.asArray().begin() + i);
    }
    // The value looked for by index and remove, in the form the list's
    // elements have: a dict or a list from the script is compared as the
    // configuration data it became when it was stored.
    Host wanted(const sl::Value& v) {
        Host h = orRaise(FromValue(v));
        bool container = h.kind == Host::Kind::List || h.kind == Host::Kind::Record ||
                         (h.kind == Host::Kind::Star && (h.star.tag() == sl::Tag::Dict || h.star.tag() == sl::Tag::Set));
        if (list_ || !container) return h;
        // A container that cannot become configuration data, such as a dict with integer keys,
        // cannot be in the list either. Left unconverted it equals no element, so the search ends
        // with "not in list" and not with a conversion error.
        auto t = toTree(h);
        return t ? Host(std::move(*t)) : h;
    }
    bool equalAt(size_t i, const Host& h) {
        // In a host list the kinds must agree first. Records are equal only when they are the same
        // record, and nested host lists and functions match nothing.
        if (list_) {
            const Host& e = (*list_)[i];
            if (e.kind != h.kind) return false;
            if (e.kind == Host::Kind::Tree) return strictEq(e.tree, h.tree);
            if (e.kind == Host::Kind::Record) return e.rec == h.rec;
            if (e.kind == Host::Kind::Star) return sl::equals(e.star, h.star);
            if (e.kind == Host::Kind::Uint) return e.u == h.u;
            if (e.kind == Host::Kind::Time) return e.time == h.time;
            return false;
        }
        return h.kind == Host::Kind::Tree && strictEq(tree_.asArray()[i], h.tree);
    }

    sl::Value index(int64_t i) override { return at(size_t(i)); }
    void setIndex(int64_t i, const sl::Value& v) override {
        check("assign to");
        put(size_t(i), convert(v));
    }
    sl::Value slice(int64_t start, int64_t end, int64_t step) override {
        // The bounds must already lie within the list and the step must not be 0. A negative step
        // runs down to `end`, which is left out: start 4, end 0 and step -2 select 4 and 2.
        std::vector<size_t> idx;
        if (step > 0)
            for (int64_t i = start; i < end; i += step) idx.push_back(size_t(i));
        else
            for (int64_t i = start; i > end; i += step) idx.push_back(size_t(i));
        if (list_) {
            auto nl = std::make_shared<HostList>();
            for (auto i : idx) nl->push_back((*list_)[i]);
            // The slice is a new list with its own frozen flag, so adding or removing elements
            // does not affect the source. Records in it are still the same records.
            return sl::Value(new HostSlice(nl));
        }
        // The selected elements themselves: nested maps and lists are shared
        // with the sliced list, as every other read of them is.
        Value::Array arr;
        for (auto i : idx) arr.push_back(tree_.asArray()[i]);
        return sl::Value(new HostSlice(Value(std::move(arr))));
    }

    bool attr(const std::string& name, sl::Value& out) override;
    std::vector<std::string> attrNames() override;

    static sl::Value recordValue(std::shared_ptr<Record> r, bool settable);

    Value tree_;
    std::shared_ptr<HostList> list_;
    bool frozen_ = false;
    int numIt_ = 0;
};

sl::Value sliceAppend(HostSlice& self, const std::string& name, sl::Args& a, sl::Kwargs&) {
    sl::checkPositionalCount(name, a, 1, 1);
    self.check("append to");
    // Converted before the list is touched, so a value that cannot be stored leaves the list as it
    // was.
    Host h = self.convert(a[0]);
    self.insertAt(self.size(), std::move(h));
    return sl::Value();
}

sl::Value sliceClear(HostSlice& self, const std::string& name, sl::Args& a, sl::Kwargs&) {
    sl::checkPositionalCount(name, a, 0, 0);
    self.check("clear");
    if (self.list_) self.list_->clear();
    else self.tree_.asArray().clear();
    return sl::Value();
}

sl::Value sliceExtend(HostSlice& self, const std::string& name, sl::Args& a, sl::Kwargs&) {
    sl::checkPositionalCount(name, a, 1, 1);
    self.check("extend");
    const sl::Value& x = a[0];
    // The elements are copied out first, so that a list can be extended by itself: the reading is
    // over before the first insertion.
    std::vector<sl::Value> items;
    switch (x.tag()) {
    case sl::Tag::List: items = x.as<sl::ListObj>()->elems; break;
    case sl::Tag::Tuple: items = x.as<sl::TupleObj>()->elems; break;
    case sl::Tag::Set: x.as<sl::SetObj>()->t.each([&](const sl::HashTable::Entry& e) { items.push_back(e.k); }); break;
    // As in a loop over a dict, only the keys are taken.
    case sl::Tag::Dict: x.as<sl::DictObj>()->t.each([&](const sl::HashTable::Entry& e) { items.push_back(e.k); }); break;
    case sl::Tag::Custom: {
        auto* c = x.as<sl::CustomObj>();
        if (!c->iterable()) raise("argument is not iterable: " + sl::repr(x));
        c->iterBegin();
        size_t pos = 0;
        sl::Value e;
        while (c->iterNext(pos, e)) items.push_back(e);
        c->iterEnd();
        break;
    }
    default: raise("argument is not iterable: " + sl::repr(x));
    }
    // Converted and appended one at a time. When a later element cannot be stored, those before it
    // stay in the list.
    for (auto& e : items) self.insertAt(self.size(), self.convert(e));
    return sl::Value();
}

sl::Value sliceIndex(HostSlice& self, const std::string& name, sl::Args& a, sl::Kwargs&) {
    if (a.empty() || a.size() > 3) raise("index: expected 1-3 args, got " + std::to_string(a.size()));
    int64_t n = int64_t(self.size());
    // Reads an optional bound, where None counts as absent. Negative values count from the end and
    // the result is held within the list: for 5 elements, -2 gives 3, -9 gives 0 and 9 gives 5.
    auto bound = [&](size_t i, int64_t dflt, const char* what) -> int64_t {
        if (i >= a.size() || a[i].isNone()) return dflt;
        if (!a[i].isSmallInt()) raise(name + ": invalid " + what + " index: got " + sl::typeName(a[i]) + ", want int");
        int64_t v = a[i].i();
        if (v < 0) v += n;
        return std::clamp<int64_t>(v, 0, n);
    };
    int64_t lo = bound(1, 0, "start"), hi = bound(2, n, "end");
    // Converted once, before the loop, and not again for each element. If the start is not below
    // the end the loop is empty and the value counts as missing.
    Host want = self.wanted(a[0]);
    for (int64_t i = lo; i < hi; i++)
        if (self.equalAt(size_t(i), want)) return sl::Value::integer(i);
    // The text is clipped, because the value searched for may be as large as the script likes.
    raise("index: value " + clipText(sl::str(a[0]), kMaxInputInError) + " not in list");
}

sl::Value sliceInsert(HostSlice& self, const std::string& name, sl::Args& a, sl::Kwargs&) {
    sl::checkPositionalCount(name, a, 2, 2);
    self.check("insert into");
    if (!a[0].isInt()) raise("index must be a number, but was " + sl::typeName(a[0]));
    if (!a[0].isSmallInt()) raise("index not representable as int64");
    int64_t n = int64_t(self.size());
    int64_t i = a[0].i();
    // A position outside the list moves to its nearer end: with 3 elements, -1 inserts at 2, -7 at
    // 0 and 10 at 3, which appends.
    if (i < 0) i = std::max<int64_t>(0, i + n);
    Host h = self.convert(a[1]);
    self.insertAt(size_t(std::min(i, n)), std::move(h));
    return sl::Value();
}

sl::Value slicePop(HostSlice& self, const std::string& name, sl::Args& a, sl::Kwargs&) {
    if (a.size() > 1) raise(name + ": expected 0 or 1 args, but got " + std::to_string(a.size()));
    int64_t n = int64_t(self.size());
    int64_t i = n - 1;
    if (a.size() == 1) {
        if (!a[0].isSmallInt()) raise("pop: got " + sl::typeName(a[0]) + ", want int");
        i = a[0].i();
    }
    // Negative positions are refused here and do not count from the end. An empty list ends here
    // too: n is 0, i is -1 and the message names the range [0:0].
    if (i < 0 || i >= n) raise("pop: index " + std::to_string(i) + " is out of range [0:" + std::to_string(n) + "]");
    self.check("pop from");
    // Read before the erase, which moves the later elements forward into this position.
    sl::Value v = self.at(size_t(i));
    self.eraseAt(size_t(i));
    return v;
}

sl::Value sliceRemove(HostSlice& self, const std::string& name, sl::Args& a, sl::Kwargs&) {
    sl::checkPositionalCount(name, a, 1, 1);
    self.check("remove from");
    Host want = self.wanted(a[0]);
    for (size_t i = 0; i < self.size(); i++)
        if (self.equalAt(i, want)) {
            // Only the first match goes. Returning at once also matters because the positions
            // behind it have shifted.
            self.eraseAt(i);
            return sl::Value();
        }
    raise("remove: element " + clipText(sl::str(a[0]), kMaxInputInError) + " not found");
}

const MethodEntry<HostSlice> kSliceMethods[] = {
    {"append", sliceAppend}, {"clear", sliceClear}, {"extend", sliceExtend}, {"index", sliceIndex},
    {"insert", sliceInsert}, {"pop", slicePop},     {"remove", sliceRemove},
};

bool HostSlice::attr(const std::string& name, sl::Value& out) { return bindMethod(kSliceMethods, name, this, out); }
std::vector<std::string> HostSlice::attrNames() { return methodNames(kSliceMethods); }

// ---- records and scalars with methods ----

sl::Value callHost(const std::shared_ptr<HostFn>& fn, sl::Args& a);

// A script's view of a host record, which it shares and does not copy. settable_ decides whether
// fields can be assigned through this view; another view of the same record may differ.
class HostStruct : public sl::CustomObj {
public:
    HostStruct(std::shared_ptr<Record> r, bool settable) : rec_(std::move(r)), settable_(settable) {}
    std::string typeName() const override { return "veltra_struct<" + rec_->type + ">"; }
    std::string str() const override { return hostText(Host::ofRecord(rec_)); }
    std::string hashError() const override { return "veltra_struct is not hashable"; }
    bool attr(const std::string& name, sl::Value& out) override {
        // Methods are looked up before fields, so a method hides a field of the same name.
        for (auto& [n, fn] : rec_->methods)
            if (n == name) {
                auto f = fn;
                // Holds this wrapper, and with it the record, for as long as the script keeps the
                // bound method.
                sl::Value self(this);
                out = builtin(name, [self, f](sl::Args& a, sl::Kwargs&) { return callHost(f, a); });
                return true;
            }
        for (auto& [n, v] : rec_->fields)
            if (n == name) {
                // A record inside a record is read-only even when the outer one is settable.
                if (v.kind == Host::Kind::Record) out = HostSlice::recordValue(v.rec, false);
                else out = orRaise(ToValue(v));
                return true;
            }
        return false;
    }
    std::vector<std::string> attrNames() override {
        std::vector<std::string> out;
        for (auto& [n, f] : rec_->methods) out.push_back(n);
        for (auto& [n, v] : rec_->fields) out.push_back(n);
        return out;
    }
    void setField(const std::string& name, const sl::Value& v) override {
        // An unknown name and a read-only view end in the same error.
        for (auto& [n, cur] : rec_->fields)
            if (n == name && settable_) {
                Host h = orRaise(FromValue(v));
                // The field keeps the type it has now: the new value is converted to it, or the
                // assignment fails and the old value stays.
                cur = orRaise(convertLike(cur, h));
                linked(rec_, cur);
                return;
            }
        raise(name + " is not a settable field");
    }
    // Converts `h` to the type of `cur` (integers and numbers convert into
    // each other; an integer converts to the text of that code point).
    static Result<Host> convertLike(const Host& cur, const Host& h) {
        // Outside plain configuration values nothing is converted: the kinds must agree, so a
        // record field takes a record and a host list field a host list.
        if (cur.kind != Host::Kind::Tree || h.kind != Host::Kind::Tree) {
            if (cur.kind == h.kind) return h;
            return fail("can't convert " + hostTypeName(h) + " to " + hostTypeName(cur));
        }
        const Value& c = cur.tree;
        const Value& x = h.tree;
        if (c.type() == x.type()) return h;
        // Cuts toward zero: 2.9 becomes 2 and -2.9 becomes -2.
        if (c.isInt() && x.isDouble()) return Host(Value(int64_t(std::trunc(x.asDouble()))));
        if (c.isDouble() && x.isInt()) return Host(Value(double(x.asInt())));
        if (c.isString() && x.isInt()) return Host(Value(utf8::encode(uint32_t(x.asInt()))));
        return fail("can't convert " + hostTypeName(h) + " to " + hostTypeName(cur));
    }
    std::shared_ptr<Record> rec_;
    bool settable_;
};

// Defined here and not in the class, because HostStruct has to be complete before one can be
// created.
sl::Value HostSlice::recordValue(std::shared_ptr<Record> r, bool settable) { return sl::Value(new HostStruct(std::move(r), settable)); }

class HostInterface : public sl::CustomObj {
public:
    explicit HostInterface(Host h) : h_(std::move(h)) {}
    std::string typeName() const override { return "veltra_interface<" + hostTypeName(h_) + ">"; }
    std::string str() const override { return hostText(h_); }
    std::string hashError() const override { return "veltra_interface is not hashable"; }
    bool truth() const override {
        if (h_.kind == Host::Kind::Uint) return h_.u != 0;
        const Value& v = h_.tree;
        switch (v.type()) {
        case Value::Type::Bool: return v.asBool();
        case Value::Type::Int: return v.asInt() != 0;
        case Value::Type::Double: return v.asDouble() != 0;
        case Value::Type::String: return !v.asString().empty();
        default: return true;
        }
    }
    bool attr(const std::string& name, sl::Value& out) override {
        const Value& v = h_.tree;
        std::string t = hostTypeName(h_);
        bool isU = h_.kind == Host::Kind::Uint;
        auto conv = [&](const char* target, auto fn) {
            out = builtin(name, [fn](sl::Args&, sl::Kwargs&) { return fn(); });
            (void)target;
        };
        if (name == "toInt") {
            if (!isU && !v.isInt()) out = builtin(name, [t](sl::Args&, sl::Kwargs&) -> sl::Value { raise("can't convert type " + t + " to int64"); });
            else conv("int64", [v, u = h_.u, isU] { return sl::Value::integer(isU ? int64_t(u) : v.asInt()); });
            return true;
        }
        if (name == "toUint") {
            if (!isU && !v.isInt()) out = builtin(name, [t](sl::Args&, sl::Kwargs&) -> sl::Value { raise("can't convert type " + t + " to uint64"); });
            else conv("uint64", [v, u = h_.u, isU] { return sl::mkint(mpz_class(std::to_string(isU ? u : uint64_t(v.asInt())))); });
            return true;
        }
        if (name == "toBool") {
            if (isU || !v.isBool()) out = builtin(name, [t](sl::Args&, sl::Kwargs&) -> sl::Value { raise("can't convert type " + t + " to bool"); });
            else conv("bool", [v] { return sl::Value::boolean(v.asBool()); });
            return true;
        }
        if (name == "toFloat") {
            if (isU || !v.isDouble()) out = builtin(name, [t](sl::Args&, sl::Kwargs&) -> sl::Value { raise("can't convert type " + t + " to float64"); });
            else conv("float64", [v] { return sl::Value::floating(v.asDouble()); });
            return true;
        }
        if (name == "toString") {
            if (isU || !v.isString()) out = builtin(name, [t](sl::Args&, sl::Kwargs&) -> sl::Value { raise("can't convert type " + t + " to string"); });
            else conv("string", [v] { return sl::mkstr(v.asString()); });
            return true;
        }
        return false;
    }
    Host h_;
};

// Time values: a record with methods only.
std::shared_ptr<Record> timeRecord(const Time& t) {
    auto r = std::make_shared<Record>();
    r->type = "time.Time";
    // Marks the record as a point in time. The conversions and text forms test this member and
    // then use the instant, so a time passed back to the host is a Time again and not a record.
    r->time = t;
    auto m = [&](const char* name, std::function<Host()> f) {
        auto fn = std::make_shared<HostFn>();
        fn->name = name;
        // Each function holds its own copy of the time, so it needs no access to the record that
        // carries it.
        fn->call = [f](std::vector<Host>&) -> Result<std::vector<Host>> { return std::vector<Host>{f()}; };
        r->methods.emplace_back(name, fn);
    };
    m("IsZero", [t] { return Host(Value(t.isZero())); });
    m("String", [t] { return Host(Value(civilText(t))); });
    m("Unix", [t] { return Host(Value(t.sec)); });
    m("UnixMilli", [t] { return Host(Value(t.unixMillis())); });
    m("UnixNano", [t] { return Host(Value(t.unixNanos())); });
    std::sort(r->methods.begin(), r->methods.end(), [](auto& a, auto& b) { return a.first < b.first; });
    return r;
}

// Calls a host function with a script's arguments: the count is checked, each argument converted,
// and the results converted back. Errors from the conversions and from the function itself are
// raised in the script.
sl::Value callHost(const std::shared_ptr<HostFn>& fn, sl::Args& a) {
    int n = int(a.size());
    if (fn->variadic) {
        // The variadic parameter is itself counted in nparams but may receive nothing: with
        // nparams 3, two arguments are enough.
        if (n < fn->nparams - 1) raise("expected at least " + std::to_string(fn->nparams - 1) + " args but got " + std::to_string(n));
    } else if (n != fn->nparams) {
        raise("expected " + std::to_string(fn->nparams) + " args but got " + std::to_string(n));
    }
    std::vector<Host> args;
    for (auto& v : a) args.push_back(orRaise(FromValue(v)));
    auto res = fn->call(args);
    if (!res) raise(res.error().message());
    // No result becomes None, a single one is returned as it is, and several become a tuple.
    if (res->empty()) return sl::Value();
    if (res->size() == 1) return orRaise(ToValue((*res)[0]));
    std::vector<sl::Value> t;
    for (auto& h : *res) t.push_back(orRaise(ToValue(h)));
    return sl::mktuple(std::move(t));
}

std::string floatText(double f) { return formatFloatG(f); }

// Declared early because textTo and fromValue are both needed before their definitions.
void textTo(std::string& out, const Host& h, Walk& w);

// Enters a container of a text form, or fails the run.
void enterText(Walk& w, const void* node, const std::string& what) {
    if (auto why = w.enter(node, what); !why.empty()) raise(why);
}

// Writes the form in which Go prints such values: {"a": [1, 2]} becomes "map[a:[1 2]]". Strings
// are not quoted and null is "<nil>".
void treeText(std::string& out, const Value& v, Walk& w) {
    switch (v.type()) {
    case Value::Type::Null: out += "<nil>"; return;
    case Value::Type::Bool: out += v.asBool() ? "true" : "false"; return;
    case Value::Type::Int: out += std::to_string(v.asInt()); return;
    case Value::Type::Double: out += floatText(v.asDouble()); return;
    case Value::Type::String: out += v.asString(); return;
    case Value::Type::Array: {
        // The node and not the Value identifies the container, since several Values can refer to
        // one node. A refusal raises an error, so nothing below runs on a container that contains
        // itself.
        enterText(w, v.node(), "list");
        out += '[';
        bool first = true;
        for (auto& e : v.asArray()) {
            if (!first) out += ' ';
            first = false;
            treeText(out, e, w);
        }
        out += ']';
        w.leave();
        return;
    }
    case Value::Type::Object: {
        enterText(w, v.node(), "map");
        out += "map[";
        bool first = true;
        for (auto& [k, e] : v.asObject()) {
            if (!first) out += ' ';
            first = false;
            out += k + ":";
            treeText(out, e, w);
        }
        out += ']';
        w.leave();
        return;
    }
    }
}

Result<Host> fromValue(const sl::Value& v, Walk& w);

void textTo(std::string& out, const Host& h, Walk& w) {
    switch (h.kind) {
    case Host::Kind::Tree: treeText(out, h.tree, w); return;
    case Host::Kind::Uint: out += std::to_string(h.u); return;
    case Host::Kind::Time: out += civilText(h.time); return;
    case Host::Kind::Func: out += "<func>"; return;
    case Host::Kind::Star: {
        // A dict or set converts to a map whose keys are host values and whose
        // values stay Starlark values: map[k:"v"], keys in order.
        const sl::Value& v = h.star;
        // Other Starlark values, such as None, have no host form and print as Starlark shows them.
        if (v.tag() != sl::Tag::Dict && v.tag() != sl::Tag::Set) {
            out += sl::repr(v);
            return;
        }
        bool isSet = v.tag() == sl::Tag::Set;
        enterText(w, v.obj(), sl::typeName(v));
        std::vector<std::pair<std::string, std::string>> pairs;
        const sl::HashTable& t = isSet ? v.as<sl::SetObj>()->t : v.as<sl::DictObj>()->t;
        t.each([&](const sl::HashTable::Entry& e) {
            auto k = fromValue(e.k, w);
            std::string key;
            if (k) textTo(key, *k, w);
            else key = sl::repr(e.k);
            // A set prints as a map to true: the set of "b" and "a" gives "map[a:true b:true]".
            pairs.emplace_back(std::move(key), isSet ? "true" : sl::repr(e.v));
        });
        std::sort(pairs.begin(), pairs.end());
        out += "map[";
        for (size_t i = 0; i < pairs.size(); i++) {
            if (i) out += ' ';
            out += pairs[i].first + ":" + pairs[i].second;
        }
        out += ']';
        w.leave();
        return;
    }
    case Host::Kind::List: {
        enterText(w, h.list.get(), "list");
        out += '[';
        for (size_t i = 0; i < h.list->size(); i++) {
            if (i) out += ' ';
            textTo(out, (*h.list)[i], w);
        }
        out += ']';
        w.leave();
        return;
    }
    case Host::Kind::Record: {
        // A time prints as its date, not as a record; it has methods but no fields that could be
        // shown.
        if (h.rec->time) {
            out += civilText(*h.rec->time);
            return;
        }
        enterText(w, h.rec.get(), h.rec->type);
        out += '{';
        bool first = true;
        // Only the values are printed, in the order of the fields and without their names: "{1
        // abc}".
        for (auto& [n, v] : h.rec->fields) {
            if (!first) out += ' ';
            first = false;
            textTo(out, v, w);
        }
        out += '}';
        w.leave();
        return;
    }
    }
}

// Lists and tuples are copied into a new HostList, so later changes to it do not reach the
// script's list. Wrappers give back the storage they share with the host. The one Walk is passed
// down so that nesting is measured from the outermost value.
Result<Host> fromValue(const sl::Value& v, Walk& w) {
    switch (v.tag()) {
    case sl::Tag::Bool: return Host(Value(v.b()));
    case sl::Tag::Float: return Host(Value(v.f()));
    case sl::Tag::String: return Host(Value(sl::strOf(v)));
    case sl::Tag::Int: return Host(Value(v.i()));
    case sl::Tag::BigInt: {
        const mpz_class& z = v.as<sl::BigIntObj>()->z;
        // Non-negative integers of up to 64 bits fit a uint64: 9223372036854775808, one above the
        // int64 range, is accepted, and 18446744073709551616 is not. Negative ones have no host
        // form here.
        if (z >= 0 && mpz_sizeinbase(z.get_mpz_t(), 2) <= 64) return Host::ofUint(std::stoull(z.get_str()));
        // The digits are counted before the number is turned into text, so that a huge integer
        // does not produce an equally huge error message.
        if (mpz_sizeinbase(z.get_mpz_t(), 10) > 1000) return fail(std::string("can't convert starlark.Int of more than 1000 digits to int"));
        return fail("can't convert starlark.Int " + quote(z.get_str()) + " to int");
    }
    case sl::Tag::List: case sl::Tag::Tuple: {
        if (auto why = w.enter(v.obj(), sl::typeName(v)); !why.empty()) return fail(why);
        auto& e = v.tag() == sl::Tag::List ? v.as<sl::ListObj>()->elems : v.as<sl::TupleObj>()->elems;
        // Asked before the reserve below, which would otherwise take the memory at once.
        if (auto why = Walk::room(e.size(), sizeof(Host)); !why.empty()) return fail(why);
        auto l = std::make_shared<HostList>();
        l->reserve(e.size());
        for (auto& x : e) {
            auto h = fromValue(x, w);
            if (!h) return fail(h.error());
            l->push_back(std::move(*h));
        }
        w.leave();
        return Host::ofList(l);
    }
    case sl::Tag::Custom: {
        auto* c = v.as<sl::CustomObj>();
        // The node itself is returned, not a copy. A map read from the configuration and stored
        // elsewhere is then one map in two places, which is also how a script can create a cycle.
        if (auto* m = dynamic_cast<HostMap*>(c)) return Host(m->v_);
        if (auto* s = dynamic_cast<HostSlice*>(c)) return s->list_ ? Host::ofList(s->list_) : Host(s->tree_);
        // A wrapped time turns back into a plain Time and loses its methods; ToValue builds them
        // anew.
        if (auto* r = dynamic_cast<HostStruct*>(c)) return r->rec_->time ? Host::ofTime(*r->rec_->time) : Host::ofRecord(r->rec_);
        if (auto* i = dynamic_cast<HostInterface*>(c)) return i->h_;
        return Host::ofStar(v);
    }
    default:
        // Dicts and sets stay Starlark values until they are stored (toTree);
        // None, functions and ranges stay as they are.
        return Host::ofStar(v);
    }
}

// A value that Go's JSON encoder leaves out under "omitempty".
bool emptyJSON(const Value& v) {
    switch (v.type()) {
    case Value::Type::Null: return true;
    case Value::Type::Bool: return !v.asBool();
    case Value::Type::Int: return v.asInt() == 0;
    case Value::Type::Double: return v.asDouble() == 0;
    case Value::Type::String: return v.asString().empty();
    case Value::Type::Array: return v.asArray().empty();
    case Value::Type::Object: return v.asObject().empty();
    }
    return false;
}

// Turns a host value into configuration data. Host lists, records, dicts and sets are built anew
// level by level, and the first element that has no such form fails the whole conversion.
Result<Value> toTree(const Host& h, Walk& w) {
    switch (h.kind) {
    // Passed through without a copy, so the stored value still shares its node with the place it
    // was read from.
    case Host::Kind::Tree: return h.tree;
    case Host::Kind::Uint:
        // A configuration integer is an int64, so larger values become a double and may lose their
        // lowest digits: 9223372036854775809 is stored as 9223372036854775808.
        if (h.u > uint64_t(INT64_MAX)) return Value(double(h.u));
        return Value(int64_t(h.u));
    case Host::Kind::List: {
        if (auto why = w.enter(h.list.get(), "list"); !why.empty()) return fail(why);
        if (auto why = Walk::room(h.list->size(), sizeof(Value)); !why.empty()) return fail(why);
        Value::Array arr;
        arr.reserve(h.list->size());
        for (auto& e : *h.list) {
            auto t = toTree(e, w);
            if (!t) return t;
            arr.push_back(std::move(*t));
        }
        w.leave();
        return Value(std::move(arr));
    }
    case Host::Kind::Record: {
        // A time is stored as text and not as an object; the check comes before the walk because
        // there is nothing to descend into.
        if (h.rec->time) return Value(formatRFC3339(*h.rec->time));
        if (auto why = w.enter(h.rec.get(), h.rec->type); !why.empty()) return fail(why);
        // The record's own JSON form: its keys, empty values left out where
        // the record says so.
        Value::Object obj;
        for (auto& [n, f] : h.rec->fields) {
            auto t = toTree(f, w);
            if (!t) return t;
            const JsonFieldRule* rule = nullptr;
            // A field without a rule keeps its own name and is written even when empty. If a field
            // had several rules, the last would apply.
            for (auto& r : h.rec->json)
                if (r.field == n) rule = &r;
            if (!rule) {
                obj[n] = std::move(*t);
                continue;
            }
            if (rule->omitempty && emptyJSON(*t)) continue;
            obj[std::string(rule->key)] = std::move(*t);
        }
        w.leave();
        return Value(std::move(obj));
    }
    case Host::Kind::Time: return Value(formatRFC3339(h.time));
    case Host::Kind::Func: return fail(std::string("cannot store a function in the configuration"));
    case Host::Kind::Star: break;
    }
    const sl::Value& v = h.star;
    switch (v.tag()) {
    case sl::Tag::None: return Value(int64_t(0));  // as the JSON writer of the scripts' results always did
    case sl::Tag::Dict: case sl::Tag::Set: {
        if (auto why = w.enter(v.obj(), sl::typeName(v)); !why.empty()) return fail(why);
        Value::Object obj;
        // The callback cannot end the walk over the table itself, so the first problem is
        // remembered here or in `err`, and the remaining calls return at once.
        std::string bad;
        bool isSet = v.tag() == sl::Tag::Set;
        const sl::HashTable& t = isSet ? v.as<sl::SetObj>()->t : v.as<sl::DictObj>()->t;
        Error err;
        t.each([&](const sl::HashTable::Entry& e) {
            if (!bad.empty() || err) return;
            // Configuration objects have text keys only. Other keys are refused and not converted,
            // since 1 and "1" could otherwise fall together.
            if (!e.k.isString()) {
                bad = sl::typeName(e.k);
                return;
            }
            if (isSet) {
                // A set becomes an object whose members are all true: the set of "a" gives {"a":
                // true}.
                obj[sl::strOf(e.k)] = Value(true);
                return;
            }
            auto hv = fromValue(e.v, w);
            if (!hv) {
                err = hv.error();
                return;
            }
            auto tv = toTree(*hv, w);
            if (!tv) {
                err = tv.error();
                return;
            }
            obj[sl::strOf(e.k)] = std::move(*tv);
        });
        // At most one of the two is set, since either of them stops the processing of further
        // entries.
        if (err) return fail(err);
        if (!bad.empty())
            return fail("cannot store a " + sl::typeName(v) + " with " + bad + " keys in the configuration; convert it with string_dict");
        w.leave();
        return Value(std::move(obj));
    }
    default: return fail("cannot store a " + sl::typeName(v) + " in the configuration");
    }
}

}  // namespace

// Empties the noted containers, so that those referring to each other in a ring let go and can be
// freed. They are emptied whether or not they were part of a ring, so whatever is needed from a
// run's values must be taken out before this object ends.
Links::~Links() {
    for (auto& t : trees_) {
        if (t.isArray()) t.asArray().clear();
        else if (t.isObject()) t.asObject().clear();
    }
    for (auto& l : lists_) l->clear();
    for (auto& r : records_) r->fields.clear();
}

// The address of the node tells whether a container was noted before. The copy in trees_ keeps the
// node alive, so its address cannot pass to another container in the meantime. The two overloads
// below work the same way.
void Links::note(const Value& container) {
    if (seen_.insert(container.node()).second) trees_.push_back(container);
}
void Links::note(const std::shared_ptr<HostList>& list) {
    if (seen_.insert(list.get()).second) lists_.push_back(list);
}
void Links::note(const std::shared_ptr<Record>& rec) {
    if (seen_.insert(rec.get()).second) records_.push_back(rec);
}

// Makes `links` the register of this thread until the scope ends, and then restores the one before
// it. Scopes may therefore nest, but must end on the thread that opened them and in reverse order.
LinksScope::LinksScope(Links* links) : prev_(currentLinks) { currentLinks = links; }
LinksScope::~LinksScope() { currentLinks = prev_; }

// Can raise an error, for a value that contains itself or when the run's budget is spent, so it
// belongs where script errors are handled.
std::string hostText(const Host& h) {
    std::string s;
    Walk w("print");
    textTo(s, h, w);
    return s;
}

// Containers are wrapped and not copied. Each call makes a new wrapper, so two reads of one nested
// map give two objects over the same data.
Result<sl::Value> ToValue(const Host& h) {
    switch (h.kind) {
    case Host::Kind::Star: return h.star;
    case Host::Kind::Uint: return sl::mkint(mpz_class(std::to_string(h.u)));
    case Host::Kind::Record: return HostSlice::recordValue(h.rec, false);
    case Host::Kind::List: return sl::Value(new HostSlice(h.list));
    // A time has no Starlark type of its own, so scripts receive a record that offers its methods.
    case Host::Kind::Time: return HostSlice::recordValue(timeRecord(h.time), false);
    case Host::Kind::Func: return MakeStarFn("fn", h.fn);
    case Host::Kind::Tree: break;
    }
    const Value& v = h.tree;
    switch (v.type()) {
    // Null has no counterpart here, and None is not used in its place. Reading a null member
    // through a wrapper therefore raises this error.
    case Value::Type::Null: return fail(std::string("type <nil> is not a supported starlark type"));
    case Value::Type::Bool: return sl::Value::boolean(v.asBool());
    case Value::Type::Int: return sl::Value::integer(v.asInt());
    case Value::Type::Double: return sl::Value::floating(v.asDouble());
    case Value::Type::String: return sl::mkstr(v.asString());
    case Value::Type::Array: return sl::Value(new HostSlice(v));
    case Value::Type::Object: return sl::Value(new HostMap(v));
    }
    return fail(std::string("unsupported value"));
}

// Each call starts a walk of its own, so nesting and self-reference are judged from this value
// downward. toTree below does the same for the second step of a store.
Result<Host> FromValue(const sl::Value& v) {
    Walk w("convert");
    return fromValue(v, w);
}

Result<Value> toTree(const Host& h) {
    Walk w("convert");
    return toTree(h, w);
}

// Keeps the order of the pairs and does not merge repeated names. The first value without a
// Starlark form fails the whole call, and no partial result is returned.
Result<std::vector<std::pair<std::string, sl::Value>>> MakeStringDict(const std::vector<std::pair<std::string, Host>>& values) {
    std::vector<std::pair<std::string, sl::Value>> out;
    for (auto& [k, h] : values) {
        auto v = ToValue(h);
        if (!v) return fail(v.error());
        out.emplace_back(k, std::move(*v));
    }
    return out;
}

// The way back, under the same rules. Dicts and sets among the values are still Starlark values
// afterwards; toTree is the step that turns them into data.
Result<std::vector<std::pair<std::string, Host>>> FromStringDict(const std::vector<std::pair<std::string, sl::Value>>& dict) {
    std::vector<std::pair<std::string, Host>> out;
    for (auto& [k, v] : dict) {
        auto h = FromValue(v);
        if (!h) return fail(h.error());
        out.emplace_back(k, std::move(*h));
    }
    return out;
}

// The function is captured by shared pointer, so it lives as long as a script holds the builtin.
// `name` is only what Starlark calls it and need not match the name in `fn`.
sl::Value MakeStarFn(const std::string& name, std::shared_ptr<HostFn> fn) {
    return sl::makeBuiltin(name, [fn](sl::Args& a, sl::Kwargs&) { return callHost(fn, a); });
}

}  // namespace tavro::bridge
