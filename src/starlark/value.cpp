// Core value behaviour: text forms, hashing, equality, ordering, the hash
// table behind dict and set, and integer arithmetic with big-int promotion.
#include "starlark/value.hpp"

#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/format.hpp"
#include "common/utf8.hpp"
#include "starlark/interp.hpp"

namespace starlark {

// Gives Starlark values their behaviour: lifetime, text, hashing, equality, ordering, freezing and
// integer arithmetic. Most operations switch on the value's tag and recurse through containers,
// carrying a depth that ends in an error past 100 and calling tick() so that a long walk notices a
// spent budget. Errors leave through throwError, which records the call stack before it throws.
// Dicts and sets share one hash table built on hashOf and equals, so a change to either of those
// changes how keys are found. Lists, dicts, sets and cells made while a Heap is in force enter its
// list, which the heap empties when it ends.
thread_local Interp* tlsInterp = nullptr;

// The outermost call deletes its object and then drains the queue; releases set off by those
// deletes come back here, find the flag set and only queue. A list nested a million deep is
// therefore freed in a loop, with the stack staying shallow.
void Value::destroy(Object* o) {
    thread_local bool deleting = false;
    thread_local std::vector<Object*> pending;
    if (deleting) {
        pending.push_back(o);
        return;
    }
    deleting = true;
    delete o;
    while (!pending.empty()) {
        Object* p = pending.back();
        pending.pop_back();
        delete p;
    }
    deleting = false;
}

namespace {
// Innermost heap in force on this thread, or null. Each Heap remembers the one before it, so heaps
// nest and must end in reverse order of creation.
thread_local Heap* currentHeap = nullptr;
}  // namespace

// Joins the heap current at construction. Without one, the heap pointer stays null and the object
// depends on its reference count alone.
Tracked::Tracked(Object* o) : self(o) {
    if (currentHeap) currentHeap->add(this);
}

// The heap pointer is null when no heap was in force or when the heap has already let the object
// go, so an object that outlives its heap does not touch it here.
Tracked::~Tracked() {
    if (heap) heap->remove(this);
}

Heap::Heap() : prev_(currentHeap) { currentHeap = this; }

Heap* Heap::current() { return currentHeap; }

// Links at the front in constant time. The list holds plain pointers and adds no reference, so
// listing an object does not keep it alive.
void Heap::add(Tracked* t) {
    t->heap = this;
    t->prev = nullptr;
    t->next = first_;
    if (first_) first_->prev = t;
    first_ = t;
}

// The object must be in this heap's list: with no predecessor it is taken to be the first.
// Clearing the heap pointer keeps the destructor from unlinking it a second time.
void Heap::remove(Tracked* t) {
    if (t->prev) t->prev->next = t->next;
    else first_ = t->next;
    if (t->next) t->next->prev = t->prev;
    t->heap = nullptr;
}

Heap::~Heap() {
    // Restored first, so that whatever is constructed from here on no longer joins the list being
    // taken apart.
    currentHeap = prev_;
    // Every object still alive is held here, so that none goes while the
    // references are dropped; then each is let go.
    std::vector<Value> alive;
    // Takes one extra reference to each listed object. Without it, dropRefs on one object could
    // delete another and break the list under the next loop.
    for (Tracked* t = first_; t; t = t->next) alive.emplace_back(t->self);
    // Emptying the objects cuts the cycles. They are unlinked next, and when the vector goes out
    // of scope its references are the last ones for objects that were held just by a cycle, which
    // frees them.
    for (Tracked* t = first_; t; t = t->next) t->dropRefs();
    while (first_) remove(first_);
}

void throwError(std::string msg) {
    // The call stack is recorded where the error is raised, while every
    // frame is still alive.
    if (tlsInterp) tlsInterp->captureStack();
    throw EvalError{std::move(msg)};
}

std::string clipped(std::string_view s) { return tavro::clipText(s, tavro::kMaxInputInError); }

void cancelled(std::string_view why) { throwError("Starlark computation cancelled: " + std::string(why)); }

// Only asks whether the bytes would fit; nothing is set aside, and the allocation itself is
// counted when it happens. Without a budget on the thread it does nothing.
void memReserve(int64_t n) {
    tavro::Budget* b = tavro::Budget::current();
    if (b && !b->fits(n)) cancelled("memory limit of " + tavro::byteSize(b->limits().maxBytes) + " exceeded");
}

void appendText(std::string& buf, std::string_view s) {
    // Size never exceeds capacity, so the subtraction cannot wrap. With capacity 100 and 90 bytes
    // used, adding 20 does not fit in the 10 left: max(110, 200) asks for 200, and the doubling
    // keeps repeated appends cheap.
    if (s.size() > buf.capacity() - buf.size()) {
        size_t want = std::max(buf.size() + s.size(), 2 * buf.capacity());
        memReserve(int64_t(want));
        buf.reserve(want);
    }
    buf.append(s);
}

namespace {

// The big-integer library allocates through these, so that its numbers count
// against the run that makes them. It cannot fail an allocation cleanly: the
// interpreter checks the size of a result before asking for it.
[[noreturn]] void gmpOutOfMemory() {
    std::fputs("out of memory in the big-integer library\n", stderr);
    std::abort();
}
// Counts the usable size of the block, not the size asked for, because that is the figure gmpFree
// can read back from the pointer; additions and subtractions then match.
void* gmpAlloc(size_t n) {
    void* p = std::malloc(n);
    if (!p) gmpOutOfMemory();
    if (tavro::Budget* b = tavro::Budget::current()) b->add(int64_t(malloc_usable_size(p)));
    return p;
}
void* gmpRealloc(void* old, size_t, size_t n) {
    // Has to be read before realloc, which may release the old block. The budget then receives
    // just the difference, negative when the block shrinks.
    int64_t before = old ? int64_t(malloc_usable_size(old)) : 0;
    void* p = std::realloc(old, n);
    if (!p) gmpOutOfMemory();
    if (tavro::Budget* b = tavro::Budget::current()) b->add(int64_t(malloc_usable_size(p)) - before);
    return p;
}
void gmpFree(void* p, size_t) {
    if (!p) return;
    // The size must be read while the block still exists, so this comes before free.
    if (tavro::Budget* b = tavro::Budget::current()) b->sub(int64_t(malloc_usable_size(p)));
    std::free(p);
}

}  // namespace

void countBigIntegers() {
    // The allocation functions are process-wide state in GMP, so they are set a single time even
    // when several threads start runs together.
    static std::once_flag once;
    std::call_once(once, [] { mp_set_memory_functions(gmpAlloc, gmpRealloc, gmpFree); });
}

// Keeps the rule that a number fitting the inline form is never stored as a BigIntObj. equals,
// compare and truth rely on it, so integer results should be built through here and not with
// BigIntObj directly.
Value mkint(const mpz_class& z) {
    if (z.fits_slong_p()) return Value::integer(z.get_si());
    return Value(new BigIntObj(z));
}

// Always yields a copy, also for a big value. Callers that want a big result reserve the memory
// before calling.
mpz_class toMpz(const Value& v) {
    if (v.isSmallInt()) return mpz_class(static_cast<long>(v.i()));
    return v.as<BigIntObj>()->z;
}

std::string intToString(const Value& v) {
    if (v.isSmallInt()) return std::to_string(v.i());
    return v.as<BigIntObj>()->z.get_str();
}

// Converts a big value through its decimal text because strtod rounds to nearest, while GMP's own
// conversion truncates. The bit-size test comes first, which also avoids writing out the digits of
// a huge number.
double intToDouble(const Value& v) {
    if (v.isSmallInt()) return double(v.i());
    const mpz_class& z = v.as<BigIntObj>()->z;
    // Past the largest double whatever the rounding.
    if (mpz_sizeinbase(z.get_mpz_t(), 2) > 1100) return sgn(z) < 0 ? -HUGE_VAL : HUGE_VAL;
    // Round to nearest, as Go's big.Float conversion does.
    std::string s = z.get_str();
    return strtod(s.c_str(), nullptr);
}

namespace {

// An upper bound, not the exact width: an inline int counts as 64 bits whatever its value.
int64_t intBits(const Value& v) { return v.isSmallInt() ? 64 : int64_t(mpz_sizeinbase(v.as<BigIntObj>()->z.get_mpz_t(), 2)); }

// Before the big-integer library is asked for a result of about `bits`
// bits (with copies of the operands): it cannot fail an allocation cleanly.
void reserveBits(int64_t bits) { memReserve(bits / 8 * 3 + 256); }

}  // namespace

// The inline path is taken when both operands are small and the sum does not overflow. The largest
// int64 plus 1 overflows and goes on to GMP; in the other direction, mkint brings a big operand's
// result back inline when it fits.
Value intAdd(const Value& a, const Value& b) {
    int64_t r;
    if (a.isSmallInt() && b.isSmallInt() && !__builtin_add_overflow(a.i(), b.i(), &r)) return Value::integer(r);
    // A sum has at most one bit more than the wider operand.
    reserveBits(std::max(intBits(a), intBits(b)) + 1);
    return mkint(toMpz(a) + toMpz(b));
}
Value intSub(const Value& a, const Value& b) {
    int64_t r;
    if (a.isSmallInt() && b.isSmallInt() && !__builtin_sub_overflow(a.i(), b.i(), &r)) return Value::integer(r);
    reserveBits(std::max(intBits(a), intBits(b)) + 1);
    return mkint(toMpz(a) - toMpz(b));
}
Value intMul(const Value& a, const Value& b) {
    int64_t r;
    if (a.isSmallInt() && b.isSmallInt() && !__builtin_mul_overflow(a.i(), b.i(), &r)) return Value::integer(r);
    // A product has at most as many bits as both operands together. Two inline ints count as 128
    // bits, for which reserveBits asks 128 / 8 * 3 + 256 = 304 bytes.
    reserveBits(intBits(a) + intBits(b));
    return mkint(toMpz(a) * toMpz(b));
}

// The step must not be 0: it would reach the second branch and divide by zero when a > b. For
// range(0, 10, 3) the length is (9 - 0) / 3 + 1 = 4, the elements 0, 3, 6, 9; for range(10, 0, -3)
// it is (9 - 0) / 3 + 1 = 4 as well, the elements 10, 7, 4, 1.
RangeObj::RangeObj(int64_t a, int64_t b, int64_t s) : Object(Tag::Range), start(a), stop(b), step(s) {
    // (distance - 1) / step + 1, wrapping as the reference does; -s wraps
    // for the least int64, which then divides as a negative number.
    if (s > 0) {
        len = a < b ? wrapSub(wrapSub(b, 1), a) / s + 1 : 0;
    } else {
        int64_t d = wrapSub(wrapSub(a, 1), b), ns = wrapSub(0, s);
        len = a > b ? (ns == -1 ? wrapSub(0, d) : d / ns) + 1 : 0;
    }
}

std::string typeName(const Value& v) {
    switch (v.tag()) {
    case Tag::None: return "NoneType";
    case Tag::Bool: return "bool";
    // Both forms report the same name, so a script cannot tell when a number was promoted.
    case Tag::Int: case Tag::BigInt: return "int";
    case Tag::Float: return "float";
    case Tag::Unbound: return "unbound";
    case Tag::String: return "string";
    case Tag::List: return "list";
    case Tag::Tuple: return "tuple";
    case Tag::Dict: return "dict";
    case Tag::Set: return "set";
    case Tag::Range: return "range";
    case Tag::Function: return "function";
    case Tag::Builtin: return "builtin_function_or_method";
    case Tag::Cell: return "cell";
    case Tag::Custom: return v.as<CustomObj>()->typeName();
    }
    return "?";
}

bool truth(const Value& v) {
    switch (v.tag()) {
    case Tag::None: return false;
    case Tag::Bool: return v.b();
    case Tag::Int: return v.i() != 0;
    // Zero fits the inline form, so mkint never leaves it as a big value.
    case Tag::BigInt: return true;
    case Tag::Float: return v.f() != 0;
    case Tag::String: return !strOf(v).empty();
    case Tag::List: return !v.as<ListObj>()->elems.empty();
    case Tag::Tuple: return !v.as<TupleObj>()->elems.empty();
    case Tag::Dict: return v.as<DictObj>()->t.size() != 0;
    case Tag::Set: return v.as<SetObj>()->t.size() != 0;
    case Tag::Range: return v.as<RangeObj>()->len != 0;
    case Tag::Custom: return v.as<CustomObj>()->truth();
    default: return true;
    }
}

std::string formatFloat(double f, char conv) {
    if (std::isinf(f)) return f > 0 ? "+inf" : "-inf";
    if (std::isnan(f)) return "nan";
    if (conv == 'g' || conv == 'G') {
        std::string s = tavro::formatFloat(f, conv, -1);
        // Keeps a whole float distinguishable from an int: the text \"3\" becomes \"3.0\", while
        // text with a point or an exponent is left alone.
        if (s.find(conv == 'g' ? 'e' : 'E') == std::string::npos && s.find('.') == std::string::npos) s += ".0";
        return s;
    }
    return tavro::formatFloat(f, conv, 6);
}

// Works through the text one code point at a time, each round removing the bytes it handled. Empty
// input gives just the two quotes.
std::string quoteString(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    while (!s.empty()) {
        unsigned char c0 = s[0];
        uint32_t r = c0;
        size_t w = 1;
        if (c0 >= 0x80) {
            auto d = tavro::utf8::decode(s);
            r = d.first;
            w = d.second;
        }
        // Width 1 together with the error code marks a byte that is not valid UTF-8, written as
        // its own escape: 0xff becomes \\xff. A replacement character really present in the text
        // is three bytes wide and does not match.
        if (w == 1 && r == tavro::utf8::kError) {
            out += "\\x";
            out += hex[c0 >> 4];
            out += hex[c0 & 15];
            s.remove_prefix(1);
            continue;
        }
        if (r == '"' || r == '\\') {
            out += '\\';
            out += char(r);
        } else if (r < 0x80 && r >= 0x20 && r != 0x7f) {
            out += char(r);
        } else if (r >= 0x80 && tavro::utf8::isPrint(r)) {
            out.append(s.substr(0, w));
        } else {
            switch (r) {
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                // Control characters without a short escape take two hex digits, so 0x1b becomes
                // \\x1b. Other code points take four digits below 0x10000 and eight from there on,
                // highest digit first.
                if (r < ' ' || r == 0x7f) {
                    out += "\\x";
                    out += hex[r >> 4];
                    out += hex[r & 15];
                } else if (r < 0x10000) {
                    out += "\\u";
                    for (int sh = 12; sh >= 0; sh -= 4) out += hex[(r >> sh) & 15];
                } else {
                    out += "\\U";
                    for (int sh = 28; sh >= 0; sh -= 4) out += hex[(r >> sh) & 15];
                }
            }
        }
        s.remove_prefix(w);
    }
    out += '"';
    return out;
}

// Appends to one shared buffer instead of returning pieces, so nested values are not copied at
// each level. When it throws, the buffer keeps the partial text.
void reprTo(std::string& out, const Value& v, int depth) {
    if (depth > 100) throwError("maximum recursion depth exceeded");
    tick();
    switch (v.tag()) {
    case Tag::None: out += "None"; return;
    case Tag::Bool: out += v.b() ? "True" : "False"; return;
    case Tag::Int: {
        // Large enough: the least int64 takes 20 characters.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.i());
        out.append(buf, r.ptr);
        return;
    }
    case Tag::BigInt: out += intToString(v); return;
    case Tag::Float: out += formatFloat(v.f(), 'g'); return;
    case Tag::String: appendText(out, quoteString(strOf(v))); return;
    case Tag::List: {
        auto* l = v.as<ListObj>();
        // A count above 1000 marks a list whose printing is under way, so meeting it again means
        // that it contains itself.
        if (l->iterating > 1000) {
            out += "[...]";
            return;
        }
        out += '[';
        // Added to the count rather than assigned, so that iterations in progress survive: a count
        // of 1 becomes 1002 and returns to 1 afterwards.
        l->iterating += 1001;
        for (size_t i = 0; i < l->elems.size(); i++) {
            if (i) out += ", ";
            // For a list x holding 1 and itself this gives [1, [...]], without a further level of
            // recursion.
            if (l->elems[i].tag() == Tag::List && l->elems[i].as<ListObj>()->iterating > 1000) {
                out += "[...]";
                continue;
            }
            try {
                reprTo(out, l->elems[i], depth + 1);
            } catch (...) {
                // Takes the mark off when an element fails to print; otherwise the list would go
                // on printing as [...] and its iteration count would stay raised.
                l->iterating -= 1001;
                throw;
            }
        }
        l->iterating -= 1001;
        out += ']';
        return;
    }
    // Needs no mark of its own: a printed cycle through a tuple also passes through a list or
    // dict, whose mark stops it.
    case Tag::Tuple: {
        auto& e = v.as<TupleObj>()->elems;
        out += '(';
        for (size_t i = 0; i < e.size(); i++) {
            if (i) out += ", ";
            reprTo(out, e[i], depth + 1);
        }
        // The trailing comma tells a one-element tuple from a parenthesised value: (1,).
        if (e.size() == 1) out += ',';
        out += ')';
        return;
    }
    case Tag::Dict: {
        auto* d = v.as<DictObj>();
        if (d->iterating > 1000) {
            out += "{...}";
            return;
        }
        // The same mark as for lists, here stopping a dict that is reached again through its
        // values.
        d->iterating += 1001;
        out += '{';
        bool first = true;
        try {
            d->t.each([&](const HashTable::Entry& en) {
                if (!first) out += ", ";
                first = false;
                reprTo(out, en.k, depth + 1);
                out += ": ";
                if (en.v.tag() == Tag::Dict && en.v.as<DictObj>()->iterating > 1000) out += "{...}";
                else reprTo(out, en.v, depth + 1);
            });
        } catch (...) {
            d->iterating -= 1001;
            throw;
        }
        d->iterating -= 1001;
        out += '}';
        return;
    }
    // Elements had to be hashable to get in, which rules out lists, dicts and sets, so no mark
    // against cycles is needed.
    case Tag::Set: {
        out += "set([";
        bool first = true;
        v.as<SetObj>()->t.each([&](const HashTable::Entry& en) {
            if (!first) out += ", ";
            first = false;
            reprTo(out, en.k, depth + 1);
        });
        out += "])";
        return;
    }
    case Tag::Range: {
        auto* r = v.as<RangeObj>();
        // Writes the shortest form that rebuilds the range: range(5), range(1, 5) or range(0, 5,
        // 2).
        if (r->step == 1 && r->start == 0) {
            out += "range(" + std::to_string(r->stop) + ")";
            return;
        }
        out += "range(" + std::to_string(r->start) + ", " + std::to_string(r->stop);
        if (r->step != 1) out += ", " + std::to_string(r->step);
        out += ')';
        return;
    }
    case Tag::Function: out += "<function " + v.as<FunctionObj>()->fn->name + ">"; return;
    case Tag::Builtin: {
        auto* b = v.as<BuiltinObj>();
        if (!b->recv.isNone()) out += "<built-in method " + b->name + " of " + typeName(b->recv) + " value>";
        else out += "<built-in function " + b->name + ">";
        return;
    }
    case Tag::Custom: out += v.as<CustomObj>()->str(); return;
    default: out += "<?>"; return;
    }
}

std::string repr(const Value& v) {
    std::string s;
    reprTo(s, v);
    return s;
}

std::string str(const Value& v) {
    if (v.isString()) return strOf(v);
    return repr(v);
}

// The table picks a slot from the low bits of a hash. The shifts and the multiplication let the
// high bits of the input reach them, so that numbers differing just in high bits do not pile up.
static uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

static uint64_t hashDepth(const Value& v, int depth);

uint64_t hashOf(const Value& v) { return hashDepth(v, 0); }

static uint64_t hashDepth(const Value& v, int depth) {
    if (depth > 100) throwError("hash exceeded maximum recursion depth");
    // A plain key skips the budget check to keep lookups cheap; elements inside a tuple are
    // checked one by one.
    if (depth) tick();
    switch (v.tag()) {
    case Tag::None: return 0x9e3779b97f4a7c15ULL;
    case Tag::Bool: return v.b() ? 1231 : 1237;
    case Tag::Int: return mix(uint64_t(v.i()));
    case Tag::BigInt: {
        std::string s = v.as<BigIntObj>()->z.get_str();
        return std::hash<std::string>()(s);
    }
    case Tag::Float: {
        double f = v.f();
        // A whole float hashes by its integer value because equals treats it as equal to that int:
        // 3.0 gives mix(3), so a dict with the key 3 also finds 3.0.
        if (std::isfinite(f) && f == std::floor(f)) {
            if (f >= -9.2e18 && f <= 9.2e18) return mix(uint64_t(int64_t(f)));
            mpz_class z(f);
            return std::hash<std::string>()(z.get_str());
        }
        uint64_t bits;
        memcpy(&bits, &f, 8);
        return mix(bits);
    }
    case Tag::String: {
        auto* s = v.as<StringObj>();
        // The hash is computed once and kept, so the text must not change after its first use as a
        // key. The separate flag is needed because 0 is a possible hash.
        if (!s->hashed) {
            // FNV-1a
            uint64_t h = 0xcbf29ce484222325ULL;
            for (unsigned char c : s->s) {
                h ^= c;
                h *= 0x100000001b3ULL;
            }
            s->h = h;
            s->hashed = true;
        }
        return s->h;
    }
    case Tag::Tuple: {
        uint64_t h = 0x345678;
        // Depends on the order of the elements. An unhashable element throws from the nested call,
        // which makes the whole tuple unhashable.
        for (auto& e : v.as<TupleObj>()->elems) h = (h ^ hashDepth(e, depth + 1)) * 1000003;
        return h;
    }
    case Tag::Range: {
        auto* r = v.as<RangeObj>();
        return mix(uint64_t(r->start) * 31 + uint64_t(r->stop) * 7 + uint64_t(r->step));
    }
    // Hashed by address, in line with equals, which compares these by identity.
    case Tag::Function: case Tag::Builtin: return mix(uint64_t(uintptr_t(v.obj())));
    case Tag::Custom: throwError(v.as<CustomObj>()->hashError());
    default: throwError("unhashable type: " + typeName(v));
    }
}

static bool isNumber(const Value& v) { return v.isInt() || v.tag() == Tag::Float; }

// Compares an int with a float exactly.
static int cmpIntFloat(const Value& i, double f) {
    // NaN and infinity are answered first because neither can be converted to a GMP integer.
    if (std::isnan(f)) return 2;  // unordered
    if (std::isinf(f)) return f > 0 ? -1 : 1;
    if (i.isSmallInt()) {
        // The conversion may round, but it keeps order, so a strict difference between the doubles
        // is already the answer. 9007199254740993 rounds to 9007199254740992.0 and looks equal to
        // that float; the exact comparison then returns 1.
        double d = double(i.i());
        if (d < f) return -1;
        if (d > f) return 1;
        // Equal as doubles: compare exactly.
        mpz_class fi(std::floor(f));
        mpz_class iv(static_cast<long>(i.i()));
        int c = cmp(iv, fi);
        if (c != 0) return c < 0 ? -1 : 1;
        return f > std::floor(f) ? -1 : 0;
    }
    mpz_class fi(std::floor(f));
    int c = cmp(i.as<BigIntObj>()->z, fi);
    if (c != 0) return c < 0 ? -1 : 1;
    return f > std::floor(f) ? -1 : 0;
}

bool equals(const Value& a, const Value& b, int depth) {
    if (depth > 100) throwError("comparison exceeded maximum recursion depth");
    tick();
    if (a.tag() == b.tag()) {
        switch (a.tag()) {
        case Tag::None: return true;
        case Tag::Bool: return a.b() == b.b();
        case Tag::Int: return a.i() == b.i();
        // NaN equals NaN here, unlike in C++ and unlike compare, which reports the pair as
        // unordered.
        case Tag::Float: return a.f() == b.f() || (std::isnan(a.f()) && std::isnan(b.f()));
        case Tag::BigInt: return a.as<BigIntObj>()->z == b.as<BigIntObj>()->z;
        case Tag::String: return a.obj() == b.obj() || strOf(a) == strOf(b);
        case Tag::List: case Tag::Tuple: {
            // Beyond saving time, this lets a list that contains itself equal itself. Two separate
            // lists with the same endless shape run into the depth error instead.
            if (a.obj() == b.obj()) return true;
            auto& x = a.tag() == Tag::List ? a.as<ListObj>()->elems : a.as<TupleObj>()->elems;
            auto& y = b.tag() == Tag::List ? b.as<ListObj>()->elems : b.as<TupleObj>()->elems;
            if (x.size() != y.size()) return false;
            for (size_t i = 0; i < x.size(); i++)
                if (!equals(x[i], y[i], depth + 1)) return false;
            return true;
        }
        case Tag::Dict: {
            auto& x = a.as<DictObj>()->t;
            auto& y = b.as<DictObj>()->t;
            // With equal sizes it is enough that each key of one dict is found in the other with
            // an equal value. Order plays no part.
            if (x.size() != y.size()) return false;
            bool eq = true;
            x.each([&](const HashTable::Entry& e) {
                // each() cannot be stopped early, so once a difference is found the remaining
                // entries are skipped here.
                if (!eq) return;
                Value* o = y.find(e.k);
                if (!o || !equals(e.v, *o, depth + 1)) eq = false;
            });
            return eq;
        }
        case Tag::Set: {
            auto& x = a.as<SetObj>()->t;
            auto& y = b.as<SetObj>()->t;
            if (x.size() != y.size()) return false;
            bool eq = true;
            x.each([&](const HashTable::Entry& e) {
                if (eq && !y.find(e.k)) eq = false;
            });
            return eq;
        }
        case Tag::Range: {
            auto* x = a.as<RangeObj>();
            auto* y = b.as<RangeObj>();
            // Ranges are equal when they yield the same elements: range(0, 5, 2) and range(0, 6,
            // 2) both give 0, 2, 4. Start does not count for empty ranges, nor step for a single
            // element.
            if (x->len != y->len) return false;
            if (x->len == 0) return true;
            if (x->start != y->start) return false;
            return x->len == 1 || x->step == y->step;
        }
        default: return a.obj() == b.obj();
        }
    }
    if (isNumber(a) && isNumber(b)) {
        // Different tags mean one is inline and the other big, and mkint keeps those two sets of
        // numbers apart.
        if (a.isInt() && b.isInt()) return false;  // small vs big never equal
        if (a.tag() == Tag::Float) return cmpIntFloat(b, a.f()) == 0;
        return cmpIntFloat(a, b.f()) == 0;
    }
    return false;
}

const char* opName(int op) { return tokName(Tok(op)); }

// Returns -1, 0 or 1, or 2 when a NaN makes the pair unordered. Callers must handle 2 separately,
// since a plain test for > 0 would read it as greater.
int compare(const Value& a, const Value& b, int depth) {
    if (depth > 100) throwError("comparison exceeded maximum recursion depth");
    tick();
    if (a.tag() == b.tag() || (a.isInt() && b.isInt())) {
        switch (a.tag()) {
        case Tag::Int: case Tag::BigInt:
            if (a.isSmallInt() && b.isSmallInt()) return a.i() < b.i() ? -1 : a.i() > b.i();
            {
                int c = cmp(toMpz(a), toMpz(b));
                return c < 0 ? -1 : c > 0;
            }
        case Tag::Float: {
            double x = a.f(), y = b.f();
            if (x < y) return -1;
            if (x > y) return 1;
            if (x == y) return 0;
            return 2;  // NaN: unordered
        }
        case Tag::Bool: return int(a.b()) - int(b.b());
        case Tag::String: {
            int c = strOf(a).compare(strOf(b));
            return c < 0 ? -1 : c > 0;
        }
        case Tag::List: case Tag::Tuple: {
            auto& x = a.tag() == Tag::List ? a.as<ListObj>()->elems : a.as<TupleObj>()->elems;
            auto& y = b.tag() == Tag::List ? b.as<ListObj>()->elems : b.as<TupleObj>()->elems;
            size_t n = std::min(x.size(), y.size());
            for (size_t i = 0; i < n; i++) {
                // The first unequal pair decides: [1, 2] comes before [1, 3, 0]. Testing equality
                // first lets equal elements of types without an order pass, so [None, 1] and
                // [None, 2] compare by their second element.
                if (!equals(x[i], y[i], depth + 1)) return compare(x[i], y[i], depth + 1);
            }
            // One sequence is a prefix of the other here, and the shorter one comes first.
            return x.size() < y.size() ? -1 : x.size() > y.size();
        }
        default: break;
        }
    } else if (isNumber(a) && isNumber(b)) {
        if (a.tag() == Tag::Float) {
            int c = cmpIntFloat(b, a.f());
            // The operands were swapped for the call, so the sign is turned back; 2 has to stay as
            // it is to keep its meaning.
            return c == 2 ? 2 : -c;
        }
        return cmpIntFloat(a, b.f());
    }
    throwError(typeName(a) + " < " + typeName(b) + " not implemented");
}

void freeze(const Value& root) {
    // Iterative: nesting depth is up to the script.
    std::vector<Value> work{root};
    while (!work.empty()) {
        // Moved out before the pop so that the value stays alive while its contents are pushed,
        // which may reallocate the vector.
        Value v = std::move(work.back());
        work.pop_back();
        switch (v.tag()) {
        case Tag::List: {
            auto* l = v.as<ListObj>();
            // The flag doubles as a visited mark: without it a list that contains itself would be
            // queued for ever.
            if (l->frozen) break;
            l->frozen = true;
            for (auto& e : l->elems) work.push_back(e);
            break;
        }
        case Tag::Tuple:
            for (auto& e : v.as<TupleObj>()->elems) work.push_back(e);
            break;
        case Tag::Dict: {
            auto* d = v.as<DictObj>();
            if (d->frozen) break;
            d->frozen = true;
            d->t.each([&](const HashTable::Entry& e) {
                work.push_back(e.k);
                work.push_back(e.v);
            });
            break;
        }
        case Tag::Set: v.as<SetObj>()->frozen = true; break;
        // Default arguments and captured cells can lead to lists and dicts, so they are followed
        // although a function has no frozen flag itself.
        case Tag::Function: {
            auto* f = v.as<FunctionObj>();
            for (auto& d : f->defaults) work.push_back(d);
            for (auto& c : f->freevars) work.push_back(c);
            break;
        }
        case Tag::Cell: work.push_back(v.as<CellObj>()->v); break;
        case Tag::Builtin: work.push_back(v.as<BuiltinObj>()->recv); break;
        case Tag::Custom: v.as<CustomObj>()->freeze(); break;
        default: break;
        }
    }
}

// ---- hash table ----

int64_t HashTable::slot(const Value& k, uint64_t h) const {
    if (index_.empty()) return -1;
    // The index size is a power of two, so the mask replaces a division. It also makes the growing
    // steps reach each slot: with 8 slots and a start at 5, the probe goes 5, 6, 0, 3 and on.
    size_t mask = index_.size() - 1;
    size_t i = h & mask;
    for (size_t n = 0;; n++) {
        int32_t e = index_[i];
        // An empty slot ends the search, so the index must always keep one. A deleted slot (-2) is
        // passed over, since the key may have been placed beyond it.
        if (e == -1) return -1;
        if (e >= 0 && entries_[e].h == h) {
            const Value& ek = entries_[e].k;
            // Small ints are compared directly, which spares the common case the call to equals
            // and its budget check. The result is a position in the index, not an entry number.
            if ((ek.tag() == k.tag() && ek.tag() == Tag::Int && ek.i() == k.i()) || equals(ek, k)) return int64_t(i);
        }
        i = (i + n + 1) & mask;
    }
}

Value* HashTable::find(const Value& k) const {
    if (count_ == 0) {
        hashOf(k);  // unhashable keys still fail
        return nullptr;
    }
    uint64_t h = hashOf(k);
    int64_t s = slot(k, h);
    if (s < 0) return nullptr;
    // Points into the entry vector, so it is good only until a later set, erase or clear moves or
    // removes entries.
    return const_cast<Value*>(&entries_[index_[s]].v);
}

void HashTable::rehash(size_t cap) {
    // Compact entries, then rebuild the index.
    if (deleted_) {
        // Live entries move up in their old order, which preserves insertion order but changes
        // their numbers; the index is therefore always rebuilt afterwards.
        std::vector<Entry> live;
        live.reserve(count_);
        for (auto& e : entries_)
            if (e.live) live.push_back(std::move(e));
        entries_.swap(live);
        deleted_ = 0;
    }
    index_.assign(cap, -1);
    size_t mask = cap - 1;
    for (size_t j = 0; j < entries_.size(); j++) {
        // Uses the stored hashes, so rebuilding neither hashes nor compares keys and cannot fail
        // on one.
        size_t i = entries_[j].h & mask;
        for (size_t n = 0; index_[i] != -1; n++) i = (i + n + 1) & mask;
        index_[i] = int32_t(j);
    }
}

void HashTable::set(const Value& k, Value v) {
    memCheck();
    // Hashing comes before any change, so an unhashable key throws and leaves the table as it was.
    uint64_t h = hashOf(k);
    int64_t s = slot(k, h);
    if (s >= 0) {
        // Replaces just the value. The entry keeps its first key and its place in the order:
        // setting 1.0 after 1 leaves the key 1.
        entries_[index_[s]].v = std::move(v);
        return;
    }
    // Keeps the index under three quarters full, counting dead entries too, so probes find an
    // empty slot. An empty table starts at 8 slots; on the sixth insertion 6 * 4 >= 8 * 3 holds,
    // and the size doubles from 8 until 96 > 48, giving 32.
    if ((entries_.size() + 1) * 4 >= index_.size() * 3) {
        size_t cap = 8;
        while (cap * 3 <= (count_ + 1) * 4 * 2) cap *= 2;
        rehash(cap);
    }
    size_t mask = index_.size() - 1;
    size_t i = h & mask;
    // Stops at an empty or a deleted slot. Reusing a deleted one is fine because slot() has
    // already shown that the key is absent.
    for (size_t n = 0; index_[i] >= 0; n++) i = (i + n + 1) & mask;
    index_[i] = int32_t(entries_.size());
    entries_.push_back(Entry{k, std::move(v), h, true});
    count_++;
}

bool HashTable::erase(const Value& k, Value* old) {
    if (count_ == 0) {
        hashOf(k);
        return false;
    }
    uint64_t h = hashOf(k);
    int64_t s = slot(k, h);
    if (s < 0) return false;
    Entry& e = entries_[index_[s]];
    if (old) *old = std::move(e.v);
    // The entry stays in place as a dead one, since removing it would shift the numbers stored in
    // the index. Its key and value are cleared so that their references go now.
    e.live = false;
    e.k = Value();
    e.v = Value();
    // Marked deleted and not empty: an empty slot here would cut off keys that were placed further
    // along the same probe path.
    index_[s] = -2;
    count_--;
    deleted_++;
    // With nothing left, dead entries and deleted marks can be dropped without a rebuild.
    if (count_ == 0) {
        entries_.clear();
        deleted_ = 0;
        std::fill(index_.begin(), index_.end(), -1);
    } else if (deleted_ > 16 && deleted_ > count_) {
        // Compacts at the same index size once dead entries outnumber live ones. Of 40 entries,
        // the 21st removal leaves 21 dead against 19 live and triggers it; the minimum of 17 dead
        // spares small tables.
        rehash(index_.size());
    }
    return true;
}

// The index keeps its size for reuse, but its slots must be reset because they would otherwise
// refer to entries that are gone.
void HashTable::clear() {
    entries_.clear();
    std::fill(index_.begin(), index_.end(), -1);
    count_ = 0;
    deleted_ = 0;
}

}  // namespace starlark
