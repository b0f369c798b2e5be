// Operators: arithmetic, bitwise, membership, indexing, slicing, attributes.
#include <algorithm>
#include <cmath>

#include "starlark/builtins.hpp"
#include "starlark/interp.hpp"

namespace starlark {

namespace {

// Shared failure for operand pairs that no rule accepts. It does not return, so value-returning
// callers such as binaryOp can end with this call and need no return after it.
[[noreturn]] void unknownBinary(Tok op, const Value& x, const Value& y) {
    throwError("unknown binary op: " + typeName(x) + " " + tokName(op) + " " + typeName(y));
}

// Widens a numeric operand for mixed arithmetic. A Float passes through unchanged, even if it is
// infinite; only an int whose conversion overflows to infinity is refused. The caller must already
// have checked that v is an int or a Float.
double toFloatChecked(const Value& v) {
    if (v.tag() == Tag::Float) return v.f();
    double d = intToDouble(v);
    if (std::isinf(d)) throwError("int too large to convert to float");
    return d;
}

// Backs the list and tuple forms of `*`; the flag picks which kind is built. A count that is not a
// small int collapses to 0 when negative and to INT64_MAX when positive, so the checks below
// handle it like any other count.
Value repeat(const std::vector<Value>& elems, const Value& n, bool list) {
    int64_t k = n.isSmallInt() ? n.i() : (toMpz(n) < 0 ? 0 : INT64_MAX);
    // Nothing repeated any number of times is nothing: no loop over a count
    // that may be 2^63.
    if (k <= 0 || elems.empty()) return list ? mklist({}) : mktuple({});
    // Dividing the limit avoids the overflow that elems.size() * k could cause. With 3 elements
    // the largest accepted count is 2147483648 / 3 = 715827882. The elems.empty() test above also
    // protects this division from a zero divisor.
    if (uint64_t(k) > (1ULL << 31) / elems.size())
        throwError("repeat count " + intToString(n) + " too large");
    // Runs before the vector is allocated. The limit just checked keeps the element count at or
    // below 2^31, so this product stays well inside int64.
    memReserve(int64_t(elems.size()) * k * int64_t(sizeof(Value)));
    std::vector<Value> out;
    out.reserve(elems.size() * size_t(k));
    for (int64_t i = 0; i < k; i++) out.insert(out.end(), elems.begin(), elems.end());
    return list ? mklist(std::move(out)) : mktuple(std::move(out));
}

// The string counterpart of repeat, with the same treatment of counts: "ab" * 3 gives "ababab",
// and a zero or negative count gives the empty string. The limit applies to the resulting bytes,
// at most 2^31.
Value repeatString(const std::string& s, const Value& n) {
    int64_t k = n.isSmallInt() ? n.i() : (toMpz(n) < 0 ? 0 : INT64_MAX);
    if (k <= 0 || s.empty()) return mkstr("");
    if (uint64_t(k) > (1ULL << 31) / s.size())
        throwError("repeat count " + intToString(n) + " too large");
    memReserve(int64_t(s.size()) * k);
    std::string out;
    out.reserve(s.size() * size_t(k));
    for (int64_t i = 0; i < k; i++) out += s;
    return mkstr(std::move(out));
}

Value floorDiv(const Value& x, const Value& y) {
    if (x.isSmallInt() && y.isSmallInt()) {
        int64_t a = x.i(), b = y.i();
        if (b == 0) throwError("floored division by zero");
        // INT64_MIN / -1 is 2^63, which does not fit in int64 and is undefined behaviour in C++,
        // so that one pair falls through to the GMP path.
        if (!(a == INT64_MIN && b == -1)) {
            int64_t q = a / b;
            // C++ division truncates towards zero, while this operator rounds down. For -7 // 2, q
            // is -3 with a remainder and the signs differ, so q becomes -4. Exact quotients such
            // as -6 // 2 need no correction.
            if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
            return Value::integer(q);
        }
    }
    mpz_class b = toMpz(y);
    if (b == 0) throwError("floored division by zero");
    mpz_class q;
    mpz_fdiv_q(q.get_mpz_t(), toMpz(x).get_mpz_t(), b.get_mpz_t());
    return mkint(q);
}

// The result takes the sign of the divisor, which keeps it consistent with floorDiv: x == (x // y)
// * y + x % y.
Value intMod(const Value& x, const Value& y) {
    if (x.isSmallInt() && y.isSmallInt()) {
        int64_t a = x.i(), b = y.i();
        if (b == 0) throwError("integer modulo by zero");
        // Every integer is divisible by -1, and answering here avoids computing INT64_MIN % -1,
        // which is undefined in C++.
        if (b == -1) return Value::integer(0);
        int64_t r = a % b;
        // The C++ remainder has the dividend's sign, so it is moved over when that differs from
        // the divisor's: -7 % 3 starts as -1 and becomes 2, and 7 % -3 starts as 1 and becomes -2.
        if (r != 0 && ((r < 0) != (b < 0))) r += b;
        return Value::integer(r);
    }
    mpz_class b = toMpz(y);
    if (b == 0) throwError("integer modulo by zero");
    mpz_class r;
    mpz_fdiv_r(r.get_mpz_t(), toMpz(x).get_mpz_t(), b.get_mpz_t());
    return mkint(r);
}

// Float version of the sign rule in intMod: -7.5 % 2.0 has an fmod of -1.5, which becomes 0.5. The
// caller rejects a zero divisor first.
double floatMod(double a, double b) {
    double r = std::fmod(a, b);
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}

// Builds a new set and leaves both operands untouched. Both must already be known to be sets,
// since the casts below do not check. Only the keys matter; each entry gets a default Value as its
// placeholder.
Value setOp(Tok op, const Value& x, const Value& y) {
    auto* a = x.as<SetObj>();
    auto* b = y.as<SetObj>();
    auto* r = new SetObj();
    Value res(r);
    switch (op) {
    case Tok::Pipe:
        a->t.each([&](const HashTable::Entry& e) { r->t.set(e.k, Value()); });
        b->t.each([&](const HashTable::Entry& e) { r->t.set(e.k, Value()); });
        break;
    case Tok::Amp:
        a->t.each([&](const HashTable::Entry& e) {
            if (b->t.find(e.k)) r->t.set(e.k, Value());
        });
        break;
    // Symmetric difference in two passes: keys of x missing from y, then keys of y missing from x.
    // For {1, 2} ^ {2, 3} the first pass adds 1 and the second adds 3.
    case Tok::Caret:
        a->t.each([&](const HashTable::Entry& e) {
            if (!b->t.find(e.k)) r->t.set(e.k, Value());
        });
        b->t.each([&](const HashTable::Entry& e) {
            if (!a->t.find(e.k)) r->t.set(e.k, Value());
        });
        break;
    default: unknownBinary(op, x, y);
    }
    return res;
}

}  // namespace

// Narrows a value to int64 or throws. `what` appears only in the out-of-range message; a value of
// the wrong type is reported by its type name alone.
int64_t toInt64(const Value& v, const char* what) {
    if (v.isSmallInt()) return v.i();
    if (v.tag() == Tag::BigInt) throwError(std::string(what) + ": " + intToString(v) + " out of range");
    throwError(std::string("got ") + typeName(v) + ", want int");
}

// Returns -1, not an error, for a value that has no length, so callers must test for it or check
// the type themselves as sliceOf does. A string's length is its size in bytes.
int64_t len(const Value& v) {
    switch (v.tag()) {
    case Tag::String: return int64_t(strOf(v).size());
    case Tag::List: return int64_t(v.as<ListObj>()->elems.size());
    case Tag::Tuple: return int64_t(v.as<TupleObj>()->elems.size());
    case Tag::Dict: return int64_t(v.as<DictObj>()->t.size());
    case Tag::Set: return int64_t(v.as<SetObj>()->t.size());
    case Tag::Range: return v.as<RangeObj>()->len;
    case Tag::Custom: return v.as<CustomObj>()->len();
    default: return -1;
    }
}

// The container comes first here, the reverse of the source order: `x in y` arrives as
// containsOp(y, x). Lists, tuples and indexable custom values are scanned with equals, while sets,
// dicts and mappings use their own lookup.
bool containsOp(const Value& y, const Value& x) {
    switch (y.tag()) {
    case Tag::List: case Tag::Tuple: {
        auto& e = y.tag() == Tag::List ? y.as<ListObj>()->elems : y.as<TupleObj>()->elems;
        for (auto& v : e)
            if (equals(v, x)) return true;
        return false;
    }
    // Unlike the dict case below, an error raised by the lookup is not caught here and reaches the
    // caller.
    case Tag::Set: return y.as<SetObj>()->t.find(x) != nullptr;
    case Tag::Dict: {
        const HashTable& t = y.as<DictObj>()->t;
        try {
            return t.find(x) != nullptr;
        } catch (EvalError&) {
            return false;  // an unhashable value is in no dict
        }
    }
    case Tag::String:
        if (!x.isString()) throwError("'in <string>' requires string as left operand, not " + typeName(x));
        return strOf(y).find(strOf(x)) != std::string::npos;
    case Tag::Range: {
        auto* r = y.as<RangeObj>();
        if (!x.isSmallInt()) {
            if (x.tag() == Tag::Float) {
                // A float is converted to an integer first, truncated
                // towards zero as int() does (2.5 tests 2); one that has no
                // integer value is refused, one beyond int64 is in no range.
                double f = x.f();
                if (!std::isfinite(f)) throwError("'in <range>' requires integer as left operand, not float");
                f = std::trunc(f);
                if (!(f > -9.2e18 && f < 9.2e18)) return false;
                // The truncated value is a small int now, so this recursion goes at most one level
                // deep and takes the integer path below.
                return containsOp(y, Value::integer(int64_t(f)));
            }
            // An int too big for the small form lies outside the 32-bit range too, so the answer
            // is simply false.
            if (x.isInt()) return false;
            throwError("'in <range>' requires integer as left operand, not " + typeName(x));
        }
        // As the reference: an int outside the 32-bit range is in no range,
        // and the distance from the start wraps around.
        int64_t i = x.i();
        if (i < INT32_MIN || i > INT32_MAX) return false;
        int64_t delta = wrapSub(i, r->start);
        // A value belongs to the range when its distance from the start is a whole number of steps
        // and that number is below the length. With start 10, step 5 and length 3, testing 20
        // gives delta 10, quo 2, rem 0: true. Testing 25 gives quo 3: false. Step -1 is handled
        // apart because dividing INT64_MIN by -1 would overflow.
        int64_t quo = r->step == -1 ? wrapSub(0, delta) : delta / r->step;
        int64_t rem = r->step == -1 ? 0 : delta % r->step;
        return rem == 0 && 0 <= quo && quo < r->len;
    }
    case Tag::Custom: {
        auto* c = y.as<CustomObj>();
        // Mapping is tested before indexable, so a custom value that is both is searched by key,
        // not by element.
        if (c->isMapping()) {
            Value out;
            return c->get(x, out);
        }
        if (c->isIndexable()) {
            int64_t n = c->len();
            for (int64_t i = 0; i < n; i++)
                if (equals(c->index(i), x)) return true;
            return false;
        }
        break;
    }
    default: break;
    }
    throwError("unknown binary op: " + typeName(x) + " in " + typeName(y));
}

// Each case tries the operand pairs it supports and returns from the first match. A pair that
// matches nothing breaks out of the switch to the shared error at the end, so a new rule must
// return or throw by itself.
Value binaryOp(Tok op, const Value& x, const Value& y) {
    switch (op) {
    case Tok::Plus:
        if (x.isSmallInt() && y.isSmallInt()) return intAdd(x, y);
        if (x.isString() && y.isString()) {
            memReserve(int64_t(strOf(x).size() + strOf(y).size()));
            return mkstr(strOf(x) + strOf(y));
        }
        if (x.isInt() && y.isInt()) return intAdd(x, y);
        // Two ints have returned above, so at least one side is a Float here. The same order, ints
        // before the float test, is needed in the other arithmetic cases to keep integer results
        // exact.
        if ((x.isInt() || x.tag() == Tag::Float) && (y.isInt() || y.tag() == Tag::Float))
            return Value::floating(toFloatChecked(x) + toFloatChecked(y));
        if (x.tag() == Tag::List && y.tag() == Tag::List) {
            memReserve(int64_t(x.as<ListObj>()->elems.size() + y.as<ListObj>()->elems.size()) * int64_t(sizeof(Value)));
            // The left elements are copied before the right ones are appended, so neither operand
            // changes, even in `a + a`.
            std::vector<Value> e = x.as<ListObj>()->elems;
            auto& b = y.as<ListObj>()->elems;
            e.insert(e.end(), b.begin(), b.end());
            return mklist(std::move(e));
        }
        if (x.tag() == Tag::Tuple && y.tag() == Tag::Tuple) {
            memReserve(int64_t(x.as<TupleObj>()->elems.size() + y.as<TupleObj>()->elems.size()) * int64_t(sizeof(Value)));
            std::vector<Value> e = x.as<TupleObj>()->elems;
            auto& b = y.as<TupleObj>()->elems;
            e.insert(e.end(), b.begin(), b.end());
            return mktuple(std::move(e));
        }
        break;
    case Tok::Minus:
        if (x.isInt() && y.isInt()) return intSub(x, y);
        if ((x.isInt() || x.tag() == Tag::Float) && (y.isInt() || y.tag() == Tag::Float))
            return Value::floating(toFloatChecked(x) - toFloatChecked(y));
        break;
    case Tok::Star:
        if (x.isInt() && y.isInt()) return intMul(x, y);
        if ((x.isInt() || x.tag() == Tag::Float) && (y.isInt() || y.tag() == Tag::Float))
            return Value::floating(toFloatChecked(x) * toFloatChecked(y));
        // The count may stand on either side, so each sequence type is tested both ways round;
        // repeat and repeatString receive the sequence first regardless.
        if (x.isString() && y.isInt()) return repeatString(strOf(x), y);
        if (y.isString() && x.isInt()) return repeatString(strOf(y), x);
        if (x.tag() == Tag::List && y.isInt()) return repeat(x.as<ListObj>()->elems, y, true);
        if (y.tag() == Tag::List && x.isInt()) return repeat(y.as<ListObj>()->elems, x, true);
        if (x.tag() == Tag::Tuple && y.isInt()) return repeat(x.as<TupleObj>()->elems, y, false);
        if (y.tag() == Tag::Tuple && x.isInt()) return repeat(y.as<TupleObj>()->elems, x, false);
        break;
    case Tok::Slash:
        if ((x.isInt() || x.tag() == Tag::Float) && (y.isInt() || y.tag() == Tag::Float)) {
            // The divisor is converted and tested before the dividend is converted, so a zero
            // divisor is reported even when the dividend is too large for a float.
            double b = toFloatChecked(y);
            if (b == 0) throwError("floating-point division by zero");
            return Value::floating(toFloatChecked(x) / b);
        }
        break;
    case Tok::SlashSlash:
        if (x.isInt() && y.isInt()) return floorDiv(x, y);
        if ((x.isInt() || x.tag() == Tag::Float) && (y.isInt() || y.tag() == Tag::Float)) {
            double b = toFloatChecked(y);
            if (b == 0) throwError("floored division by zero");
            return Value::floating(std::floor(toFloatChecked(x) / b));
        }
        break;
    case Tok::Percent:
        if (x.isInt() && y.isInt()) return intMod(x, y);
        if ((x.isInt() || x.tag() == Tag::Float) && (y.isInt() || y.tag() == Tag::Float)) {
            double b = toFloatChecked(y);
            if (b == 0) throwError("floating-point modulo by zero");
            return Value::floating(floatMod(toFloatChecked(x), b));
        }
        // A string on the left means formatting, whatever the type of the right operand; numeric
        // pairs have been handled above.
        if (x.isString()) return percentFormat(strOf(x), y);
        break;
    case Tok::Amp: case Tok::Pipe: case Tok::Caret:
        if (x.isSmallInt() && y.isSmallInt()) {
            int64_t a = x.i(), b = y.i();
            // Combining two int64 values bit by bit cannot overflow, so no big-integer fallback is
            // needed on this path.
            return Value::integer(op == Tok::Amp ? (a & b) : op == Tok::Pipe ? (a | b) : (a ^ b));
        }
        if (x.isInt() && y.isInt()) {
            // GMP treats negative numbers as two's complement with endless sign bits, which agrees
            // with the int64 path: -1 & 2^70 gives 2^70.
            mpz_class a = toMpz(x), b = toMpz(y), r;
            if (op == Tok::Amp) mpz_and(r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
            else if (op == Tok::Pipe) mpz_ior(r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
            else mpz_xor(r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
            return mkint(r);
        }
        if (x.tag() == Tag::Set && y.tag() == Tag::Set) return setOp(op, x, y);
        break;
    case Tok::LtLt: case Tok::GtGt:
        // An int shifted by a non-int gets this specific message. A left operand that is not an
        // int falls through to the general error.
        if (x.isInt() && !y.isInt()) throwError("got " + typeName(y) + ", want int");
        if (x.isInt() && y.isInt()) {
            if (!y.isSmallInt() || y.i() < 0) {
                // A count outside the small form may be hugely negative or hugely positive, so its
                // sign decides which of the two messages applies.
                if (toMpz(y) < 0) throwError("negative shift count: " + intToString(y));
                throwError("shift count too large: " + intToString(y));
            }
            int64_t n = y.i();
            // The cap of 511 holds for both directions, so a right shift by 512 is an error too,
            // not 0 or -1.
            if (n >= 512) throwError("shift count too large: " + intToString(y));
            mpz_class a = toMpz(x), r;
            // Left shifts go through big integers, so bits beyond 64 are kept: 1 << 100 is exact.
            // The right shift rounds down, so -5 >> 1 is -3.
            if (op == Tok::LtLt) mpz_mul_2exp(r.get_mpz_t(), a.get_mpz_t(), n);
            else mpz_fdiv_q_2exp(r.get_mpz_t(), a.get_mpz_t(), n);
            return mkint(r);
        }
        break;
    case Tok::In: return Value::boolean(containsOp(y, x));
    case Tok::NotIn: return Value::boolean(!containsOp(y, x));
    case Tok::Eql: return Value::boolean(equals(x, y));
    case Tok::Neq: return Value::boolean(!equals(x, y));
    case Tok::Lt: case Tok::Le: case Tok::Gt: case Tok::Ge: {
        int c;
        // Values of different types can be ordered only when both are numbers, which lets ints of
        // either size mix with floats. The switch below then refuses types that match but have no
        // order, such as two dicts.
        if (x.tag() != y.tag() && !((x.isInt() || x.tag() == Tag::Float) && (y.isInt() || y.tag() == Tag::Float))) {
            throwError(typeName(x) + " " + tokName(op) + " " + typeName(y) + " not implemented");
        }
        switch (x.tag()) {
        case Tag::Int: case Tag::BigInt: case Tag::Float: case Tag::String: case Tag::List: case Tag::Tuple:
        case Tag::Bool:
            break;
        default:
            throwError(typeName(x) + " " + tokName(op) + " " + typeName(y) + " not implemented");
        }
        c = compare(x, y);
        // The result 2 stands apart from the usual negative, zero and positive answers and makes
        // all four operators false. It must be tested first, or `>` and `>=` would take it for
        // "greater".
        if (c == 2) return Value::boolean(false);
        switch (op) {
        case Tok::Lt: return Value::boolean(c < 0);
        case Tok::Le: return Value::boolean(c <= 0);
        case Tok::Gt: return Value::boolean(c > 0);
        default: return Value::boolean(c >= 0);
        }
    }
    default: break;
    }
    unknownBinary(op, x, y);
}

Value unaryOp(Tok op, const Value& x) {
    switch (op) {
    case Tok::Not: return Value::boolean(!truth(x));
    case Tok::Minus:
        // Negating INT64_MIN would overflow int64, so that value takes the big-integer line below
        // and yields 2^63.
        if (x.isSmallInt() && x.i() != INT64_MIN) return Value::integer(-x.i());
        if (x.isInt()) return mkint(-toMpz(x));
        if (x.tag() == Tag::Float) return Value::floating(-x.f());
        break;
    case Tok::Plus:
        if (x.isInt() || x.tag() == Tag::Float) return x;
        break;
    case Tok::Tilde:
        if (x.isSmallInt()) return Value::integer(~x.i());
        // Uses the identity ~x == -x - 1, which gives the same answers as the int64 complement
        // above: for 5 both forms give -6.
        if (x.isInt()) return mkint(-toMpz(x) - 1);
        break;
    default: break;
    }
    throwError(std::string("unknown unary op: ") + tokName(op) + " " + typeName(x));
}

// Turns an index value into a position in [0, n), or throws. Negative indexes count from the end:
// with n = 3, -1 becomes 2, while -4 becomes -1 and is refused with the range [-3:2]. With n = 0
// no index is accepted.
static int64_t indexFor(const Value& x, const Value& k, int64_t n) {
    if (!k.isInt()) throwError(typeName(x) + " index: got " + typeName(k) + ", want int");
    if (!k.isSmallInt()) throwError(typeName(x) + " index: " + intToString(k) + " out of range");
    int64_t i = k.i();
    // Kept so that the error message shows the index as written, not the value after n has been
    // added.
    int64_t orig = i;
    if (i < 0) i += n;
    if (i < 0 || i >= n) {
        throwError(typeName(x) + " index " + (k.isSmallInt() ? std::to_string(orig) : intToString(k)) + " out of range [" +
                   std::to_string(-n) + ":" + std::to_string(n - 1) + "]");
    }
    return i;
}

// Sequences resolve the key through indexFor, so negative indexes work for them; dicts and
// mappings use it as a lookup key, where -1 is just another key.
Value getIndex(const Value& x, const Value& k) {
    switch (x.tag()) {
    case Tag::List: {
        auto& e = x.as<ListObj>()->elems;
        // Shortcut for the common non-negative index. Anything else, including the failures, goes
        // through indexFor on the next line.
        if (k.isSmallInt() && k.i() >= 0 && uint64_t(k.i()) < e.size()) return e[k.i()];
        return e[indexFor(x, k, int64_t(e.size()))];
    }
    case Tag::Tuple: {
        auto& e = x.as<TupleObj>()->elems;
        return e[indexFor(x, k, int64_t(e.size()))];
    }
    case Tag::String: {
        auto& s = strOf(x);
        int64_t i = indexFor(x, k, int64_t(s.size()));
        // Indexing works on bytes, so the result is a one-byte string even when that byte is part
        // of a longer UTF-8 sequence.
        return mkstr(std::string(1, s[i]));
    }
    case Tag::Range: {
        auto* r = x.as<RangeObj>();
        int64_t i = indexFor(x, k, r->len);
        return Value::integer(r->at(i));
    }
    case Tag::Dict: {
        Value* v = x.as<DictObj>()->t.find(k);
        if (!v) throwError("key " + clipped(repr(k)) + " not in dict");
        return *v;
    }
    case Tag::Custom: {
        auto* c = x.as<CustomObj>();
        if (c->isMapping()) {
            Value out;
            if (!c->get(k, out)) throwError("key " + clipped(repr(k)) + " not in " + c->typeName());
            return out;
        }
        if (c->isIndexable()) return c->index(indexFor(x, k, c->len()));
        break;
    }
    default: break;
    }
    throwError("unhandled index operation " + typeName(x) + "[" + typeName(k) + "]");
}

// Must be called before a container is changed. x has to be an object that derives from Freezable,
// because the cast is made without testing the tag. `verb` is fitted into the message, as in
// "cannot insert into frozen hash table", and frozen is reported ahead of iteration.
void checkMutable(const Value& x, const char* verb) {
    auto* f = x.as<Freezable>();
    std::string noun = x.tag() == Tag::List ? "list" : "hash table";
    if (f->frozen) throwError(std::string("cannot ") + verb + " frozen " + noun);
    if (f->iterating > 0) throwError(std::string("cannot ") + verb + " " + noun + " during iteration");
}

void setIndex(const Value& x, const Value& k, const Value& v) {
    switch (x.tag()) {
    case Tag::List: {
        auto* l = x.as<ListObj>();
        // The index is resolved before the mutability check, so a bad index on a frozen list
        // reports the index error.
        int64_t i = indexFor(x, k, int64_t(l->elems.size()));
        checkMutable(x, "assign to element of");
        l->elems[i] = v;
        return;
    }
    case Tag::Dict: {
        auto* d = x.as<DictObj>();
        // This applies to existing keys as well: while a dict is being iterated, even replacing
        // the value of a present key is refused.
        checkMutable(x, "insert into");
        d->t.set(k, v);
        return;
    }
    case Tag::Custom: {
        auto* c = x.as<CustomObj>();
        if (c->isMapping()) {
            c->setKey(k, v);
            return;
        }
        if (c->isIndexable()) {
            c->setIndex(indexFor(x, k, c->len()), v);
            return;
        }
        break;
    }
    default: break;
    }
    throwError(typeName(x) + " value does not support item assignment");
}

// A slice's step or index: an int in the 32-bit range, as the reference
// takes them (which also keeps the index arithmetic below from overflowing).
// `what`: "slice step", "start index" or "end index".
static int64_t sliceIndex(const Value& v, const char* what) {
    if (!v.isInt()) throwError(std::string("invalid ") + what + ": got " + typeName(v) + ", want int");
    if (!v.isSmallInt() || v.i() < INT32_MIN || v.i() > INT32_MAX)
        throwError(std::string("invalid ") + what + ": " + intToString(v) + " out of range");
    return v.i();
}

// None for lo, hi or stepv means that part was left out. The step is settled first because its
// sign decides the default bounds and the clamping; the positions are then collected and each type
// builds its own result.
Value sliceOf(const Value& x, const Value& lo, const Value& hi, const Value& stepv) {
    // This is -1 for a value without a length, which does no harm because the operand check below
    // throws before n is used.
    int64_t n = len(x);
    bool ok = x.tag() == Tag::List || x.tag() == Tag::Tuple || x.tag() == Tag::String || x.tag() == Tag::Range ||
              (x.tag() == Tag::Custom && x.as<CustomObj>()->isSliceable());
    if (!ok) throwError("invalid slice operand " + typeName(x));
    int64_t step = 1;
    if (!stepv.isNone()) {
        step = sliceIndex(stepv, "slice step");
        if (step == 0) throwError("zero is not a valid slice step");
    }
    int64_t start, end;
    if (step > 0) {
        start = 0;
        end = n;
    } else {
        start = n - 1;
        // The end is exclusive, so going backwards it must be -1 to include element 0. For
        // "abcde"[::-2] the positions are 4, 2, 0 and the result is "eca".
        end = -1;
    }
    // An index is clamped to [-1, n-1] for a negative step (a start at or
    // past the end begins at the last element) and to [0, n] otherwise.
    const int64_t lowest = step < 0 ? -1 : 0, highest = step < 0 ? n - 1 : n;
    // Leaves the default bound alone for None. With n = 5 and a positive step, -3 becomes 2, -9
    // becomes 0 and 8 becomes 5. For a negative step, -9 becomes -1 and 8 becomes 4.
    auto clamp = [&](const Value& v, int64_t& out, const char* what) {
        if (v.isNone()) return;
        int64_t i = sliceIndex(v, what);
        if (i < 0) {
            i += n;
            if (i < 0) i = lowest;
        } else if (i > highest) {
            i = highest;
        }
        out = i;
    };
    clamp(lo, start, "start index");
    clamp(hi, end, "end index");
    std::vector<int64_t> idx;
    if (step > 0) {
        for (int64_t i = start; i < end; i += step) idx.push_back(i);
    } else {
        for (int64_t i = start; i > end; i += step) idx.push_back(i);
    }
    switch (x.tag()) {
    case Tag::String: {
        auto& s = strOf(x);
        // The test for start < end matters: with start 3 and end 1 the length would be -2, which
        // substr would read as a huge count and return the tail of the string.
        if (step == 1) return mkstr(start < end ? s.substr(start, end - start) : "");
        std::string out;
        for (auto i : idx) out += s[i];
        return mkstr(std::move(out));
    }
    case Tag::List: case Tag::Tuple: {
        auto& e = x.tag() == Tag::List ? x.as<ListObj>()->elems : x.as<TupleObj>()->elems;
        std::vector<Value> out;
        out.reserve(idx.size());
        for (auto i : idx) out.push_back(e[i]);
        return x.tag() == Tag::List ? mklist(std::move(out)) : mktuple(std::move(out));
    }
    case Tag::Range: {
        auto* r = x.as<RangeObj>();
        // A slice of a range is another range, so no elements are produced. The end passed to at()
        // below can be the length or -1, so at() has to work for positions just outside the range.
        int64_t nstart = r->at(start);
        int64_t nstep = wrapMul(r->step, step);
        int64_t nstop = r->at(end);
        return Value(new RangeObj(nstart, nstop, nstep));
    }
    default: return x.as<CustomObj>()->slice(start, end, step);
    }
}

namespace {

// Edit distance, ignoring case and underscores as the hint does.
std::string fold(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != '_') out += char(tolower((unsigned char)c));
    return out;
}

// Counts the insertions, deletions and substitutions needed to turn a into b, keeping only two
// rows of the table. prev holds the costs for the previous prefix of a; "lst" to "list" costs 1.
size_t levenshtein(const std::string& a, const std::string& b) {
    std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) prev[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        cur[0] = i;
        for (size_t j = 1; j <= b.size(); j++)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        std::swap(prev, cur);
    }
    // After the last swap the finished row is in prev, not cur. When a is empty the loop does not
    // run and this is b.size(), the cost of inserting everything.
    return prev[b.size()];
}

}  // namespace

// Returns the candidate closest to name in its own spelling, or an empty string if none is close
// enough. On a tie the earlier candidate wins, because a later one must be strictly better.
std::string nearestName(const std::string& name, const std::vector<std::string>& candidates) {
    std::string x = fold(name);
    std::string best;
    // The comparison below is strict, so a five-letter name gets the bound 3 and accepts at most 2
    // edits. An empty name gets 0 and matches nothing.
    size_t bestD = (x.size() + 1) / 2;  // up to 50% typos
    for (auto& c : candidates) {
        size_t d = levenshtein(x, fold(c));
        if (d < bestD) {
            bestD = d;
            best = c;
        }
    }
    return best;
}

std::string noAttrMessage(const Value& x, const std::string& name) {
    std::string msg = typeName(x) + " has no ." + clipped(name) + " field or method";
    // The suggestions come from the same kind of source getAttr consults: the object's own
    // attributes for custom values, the method table for the rest.
    std::vector<std::string> names = x.tag() == Tag::Custom ? x.as<CustomObj>()->attrNames() : methodNames(x);
    std::string n = nearestName(name, names);
    if (!n.empty()) msg += " (did you mean ." + n + "?)";
    return msg;
}

// Custom values answer for their own attributes and do not fall back to lookupMethod; other types
// are resolved only there. Either way a miss ends in the message with the spelling hint.
Value getAttr(const Value& x, const std::string& name) {
    Value out;
    if (x.tag() == Tag::Custom) {
        if (x.as<CustomObj>()->attr(name, out)) return out;
        throwError(noAttrMessage(x, name));
    }
    if (lookupMethod(x, name, out)) return out;
    throwError(noAttrMessage(x, name));
}

}  // namespace starlark
