// Starlark values: a small tagged value with inline None/bool/int/float and
// reference-counted heap objects for everything else.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmpxx.h>

#include "common/budget.hpp"

namespace starlark {

enum class Tag : uint8_t {
    None, Bool, Int, Float, Unbound,
    // heap objects from here on
    String, BigInt, List, Tuple, Dict, Set, Range, Function, Builtin, Cell, Custom,
};

class Value;
class Interp;

// Thrown inside the interpreter for every run-time error; turned into a
// Result at the API boundary.
struct EvalError {
    std::string msg;
};
[[noreturn]] void throwError(std::string msg);
// Input an error shows (a name, a literal, a value's text): at most
// tavro::kMaxInputInError bytes of it, then its length, so that an error
// about a huge input does not carry the input along.
std::string clipped(std::string_view s);

// A run's memory, CPU time and cancel request are those of the budget in
// force on its thread (common/budget.hpp), which counts every allocation.
// These fail the run ("Starlark computation cancelled: ...").
[[noreturn]] void cancelled(std::string_view why);
// When `n` more bytes would pass the memory limit: asked before an
// allocation whose size a script controls (repetition, concatenation, joins,
// big integers).
void memReserve(int64_t n);
// Appends `s` to a text a script is building, first failing the run when
// the text's growth would pass the memory limit: a format or a str() can
// make far more text than its inputs hold (one "%s" per element of a tuple
// of references to one long string), and the doubled buffer is asked for
// before it exists.
void appendText(std::string& buf, std::string_view s);
// When the run holds more than its limit: asked where values are made.
inline void memCheck() {
    if (tavro::Budget* b = tavro::Budget::current(); b && !b->fits(0)) cancelled(b->check());
}
// When the budget is spent: cheap enough for every element of a loop inside
// a built-in (sorting, printing, comparing, converting), so that no single
// call outlasts the run's CPU time.
inline void tick() {
    if (tavro::Budget* b = tavro::Budget::current())
        if (auto why = b->poll(); !why.empty()) cancelled(why);
}

struct Object {
    uint32_t refs = 0;
    Tag tag;
    explicit Object(Tag t) : tag(t) {}
    virtual ~Object() = default;
};

class Heap;

// The kinds of object through which references can close a cycle (lists,
// dicts, sets, cells, functions with their module). Reference counting alone
// never frees a cycle: while a Heap is in force on the thread, such objects
// are listed in it so that the heap can take the cycles apart at its end.
struct Tracked {
    explicit Tracked(Object* self);
    virtual ~Tracked();
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;
    // Drops every reference the object holds.
    virtual void dropRefs() = 0;
    Object* self;
    Heap* heap = nullptr;
    Tracked* prev = nullptr;
    Tracked* next = nullptr;
};

// The objects a run makes, from construction to destruction of the heap,
// which then empties those still alive: cycles among them are freed. Values
// of the run are not to be used after its heap is gone.
class Heap {
public:
    Heap();
    ~Heap();
    Heap(const Heap&) = delete;
    Heap& operator=(const Heap&) = delete;
    static Heap* current();
    void add(Tracked* t);
    void remove(Tracked* t);

private:
    Heap* prev_;
    Tracked* first_ = nullptr;
};

class Value {
public:
    Value() : t_(Tag::None) { u_.i = 0; }
    static Value none() { return Value(); }
    static Value unbound() {
        Value v;
        v.t_ = Tag::Unbound;
        return v;
    }
    bool isUnbound() const { return t_ == Tag::Unbound; }
    static Value boolean(bool b) {
        Value v;
        v.t_ = Tag::Bool;
        v.u_.b = b;
        return v;
    }
    static Value integer(int64_t i) {
        Value v;
        v.t_ = Tag::Int;
        v.u_.i = i;
        return v;
    }
    static Value floating(double f) {
        Value v;
        v.t_ = Tag::Float;
        v.u_.f = f;
        return v;
    }
    // Takes a new object (refs 0) or an existing one.
    explicit Value(Object* o) : t_(o->tag) {
        u_.o = o;
        ++o->refs;
    }
    Value(const Value& v) : t_(v.t_), u_(v.u_) {
        if (isObj()) ++u_.o->refs;
    }
    Value(Value&& v) noexcept : t_(v.t_), u_(v.u_) { v.t_ = Tag::None; }
    Value& operator=(const Value& v) {
        if (v.isObj()) ++v.u_.o->refs;
        release();
        t_ = v.t_;
        u_ = v.u_;
        return *this;
    }
    Value& operator=(Value&& v) noexcept {
        if (this != &v) {
            release();
            t_ = v.t_;
            u_ = v.u_;
            v.t_ = Tag::None;
        }
        return *this;
    }
    ~Value() { release(); }

    Tag tag() const { return t_; }
    bool isObj() const { return t_ >= Tag::String; }
    bool isNone() const { return t_ == Tag::None; }
    bool isSmallInt() const { return t_ == Tag::Int; }
    bool isInt() const { return t_ == Tag::Int || t_ == Tag::BigInt; }
    bool isString() const { return t_ == Tag::String; }
    bool b() const { return u_.b; }
    int64_t i() const { return u_.i; }
    double f() const { return u_.f; }
    Object* obj() const { return u_.o; }
    template <class T>
    T* as() const { return static_cast<T*>(u_.o); }

private:
    void release() {
        if (isObj() && --u_.o->refs == 0) destroy(u_.o);
    }
    // Deletes without recursion, so that deeply nested values cannot
    // exhaust the stack.
    static void destroy(Object* o);
    Tag t_;
    union {
        bool b;
        int64_t i;
        double f;
        Object* o;
    } u_;
};

struct StringObj : Object {
    std::string s;
    mutable uint64_t h = 0;
    mutable bool hashed = false;
    explicit StringObj(std::string str) : Object(Tag::String), s(std::move(str)) { memCheck(); }
};
inline Value mkstr(std::string s) { return Value(new StringObj(std::move(s))); }
inline const std::string& strOf(const Value& v) { return v.as<StringObj>()->s; }

struct BigIntObj : Object {
    mpz_class z;
    explicit BigIntObj(mpz_class v) : Object(Tag::BigInt), z(std::move(v)) { memCheck(); }
};
// Routes the big-integer library's allocations through the run's budget
// (once per process, before the first run).
void countBigIntegers();
// Makes an Int from a big value, using the inline form when it fits.
Value mkint(const mpz_class& z);

struct Freezable : Object {
    bool frozen = false;
    int iterating = 0;
    using Object::Object;
};

struct ListObj : Freezable, Tracked {
    std::vector<Value> elems;
    ListObj() : Freezable(Tag::List), Tracked(this) {}
    explicit ListObj(std::vector<Value> e) : Freezable(Tag::List), Tracked(this), elems(std::move(e)) { memCheck(); }
    void dropRefs() override { std::vector<Value>().swap(elems); }
};
struct TupleObj : Object {
    std::vector<Value> elems;
    TupleObj() : Object(Tag::Tuple) {}
    explicit TupleObj(std::vector<Value> e) : Object(Tag::Tuple), elems(std::move(e)) { memCheck(); }
};
inline Value mklist(std::vector<Value> e) { return Value(new ListObj(std::move(e))); }
inline Value mktuple(std::vector<Value> e) { return Value(new TupleObj(std::move(e))); }

// Insertion-ordered hash table used by dict and set.
class HashTable {
public:
    struct Entry {
        Value k, v;
        uint64_t h;
        bool live;
    };
    // Returns the value slot or nullptr.
    Value* find(const Value& k) const;
    // Inserts or replaces; key must be hashable.
    void set(const Value& k, Value v);
    // Removes; returns true and the old value when present.
    bool erase(const Value& k, Value* old);
    void clear();
    size_t size() const { return count_; }
    // Live entries in insertion order.
    template <class F>
    void each(F&& f) const {
        for (size_t i = 0; i < entries_.size(); i++)
            if (entries_[i].live) f(entries_[i]);
    }
    const std::vector<Entry>& raw() const { return entries_; }

private:
    int64_t slot(const Value& k, uint64_t h) const;
    void rehash(size_t cap);
    std::vector<Entry> entries_;
    std::vector<int32_t> index_;  // -1 empty, -2 deleted, else entry index
    size_t count_ = 0;
    size_t deleted_ = 0;
};

struct DictObj : Freezable, Tracked {
    HashTable t;
    DictObj() : Freezable(Tag::Dict), Tracked(this) {}
    void dropRefs() override { t.clear(); }
};
struct SetObj : Freezable, Tracked {
    HashTable t;
    SetObj() : Freezable(Tag::Set), Tracked(this) {}
    void dropRefs() override { t.clear(); }
};

// Range arithmetic wraps around on overflow, as the reference's does (a
// range's bounds may be any int64; in C++ a signed overflow is undefined).
inline int64_t wrapAdd(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }
inline int64_t wrapSub(int64_t a, int64_t b) { return int64_t(uint64_t(a) - uint64_t(b)); }
inline int64_t wrapMul(int64_t a, int64_t b) { return int64_t(uint64_t(a) * uint64_t(b)); }

struct RangeObj : Object {
    int64_t start, stop, step, len;  // len < 0 when it wrapped: such a range has no len
    RangeObj(int64_t a, int64_t b, int64_t s);
    // start + i * step
    int64_t at(int64_t i) const { return wrapAdd(start, wrapMul(i, step)); }
};

struct CellObj : Object, Tracked {
    Value v;
    CellObj() : Object(Tag::Cell), Tracked(this) {}
    void dropRefs() override { v = Value(); }
};

using Args = std::vector<Value>;
using Kwargs = std::vector<std::pair<Value, Value>>;  // name (String), value

// A built-in function or a method bound to its receiver.
struct BuiltinObj : Object {
    using Fn = Value (*)(Interp&, BuiltinObj&, Args&, Kwargs&);
    std::string name;
    Fn fn;
    Value recv;  // for methods
    std::function<Value(Interp&, Args&, Kwargs&)> host;  // host functions
    BuiltinObj(std::string n, Fn f, Value r = {}) : Object(Tag::Builtin), name(std::move(n)), fn(f), recv(std::move(r)) {}
};

// Values defined outside the interpreter (the host bridge) implement this.
struct CustomObj : Object {
    CustomObj() : Object(Tag::Custom) {}
    virtual std::string typeName() const = 0;
    virtual std::string str() const = 0;
    virtual bool truth() const { return true; }
    virtual void freeze() {}
    // Attribute protocol: returns false when absent.
    virtual bool attr(const std::string&, Value&) { return false; }
    virtual std::vector<std::string> attrNames() { return {}; }
    virtual bool hasSetField() const { return false; }
    virtual void setField(const std::string& name, const Value&) { throwError("can't assign to ." + name + " field of " + typeName()); }
    // Mapping protocol.
    virtual bool isMapping() const { return false; }
    virtual bool get(const Value&, Value&) { return false; }
    virtual void setKey(const Value&, const Value&) { throwError(typeName() + " value does not support item assignment"); }
    // Sequence protocol.
    virtual bool isIndexable() const { return false; }
    virtual int64_t len() const { return -1; }  // -1: no length
    virtual Value index(int64_t) { return {}; }
    virtual void setIndex(int64_t, const Value&) { throwError(typeName() + " value does not support item assignment"); }
    virtual bool isSliceable() const { return false; }
    virtual Value slice(int64_t, int64_t, int64_t) { return {}; }
    // Iteration: collects the elements (keys for mappings).
    virtual bool iterable() const { return false; }
    virtual void iterBegin() {}
    virtual void iterEnd() {}
    virtual bool iterNext(size_t& pos, Value& out) { (void)pos, (void)out; return false; }
    virtual std::string hashError() const { return "unhashable type: " + typeName(); }
};

// Type name as `type()` reports it.
std::string typeName(const Value& v);
bool truth(const Value& v);
// str() and repr() forms.
std::string str(const Value& v);
std::string repr(const Value& v);
void reprTo(std::string& out, const Value& v, int depth = 0);
uint64_t hashOf(const Value& v);  // throws for unhashable values
bool equals(const Value& a, const Value& b, int depth = 0);
// Three-way comparison for < <= > >=; throws when the types are not ordered.
int compare(const Value& a, const Value& b, int depth = 0);
const char* opName(int op);
void freeze(const Value& v);
std::string quoteString(std::string_view s);
std::string formatFloat(double f, char conv);
std::string intToString(const Value& v);
double intToDouble(const Value& v);
mpz_class toMpz(const Value& v);
// Int arithmetic with promotion to big ints.
Value intAdd(const Value& a, const Value& b);
Value intSub(const Value& a, const Value& b);
Value intMul(const Value& a, const Value& b);

}  // namespace starlark
