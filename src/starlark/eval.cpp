// Statement and expression evaluation, function calls and the public entry.
#include <cstring>
#include <optional>

#include "common/stack.hpp"

#include "starlark/builtins.hpp"
#include "starlark/interp.hpp"

namespace starlark {

namespace {

// Walks a resolved syntax tree to run a Starlark program. The public exec parses and resolves the
// source, then runs the module body through statement execution, expression evaluation and calls,
// and hands back the frozen globals. Each running function has a Frame holding its locals,
// free-variable cells and current position, and pointers to these frames sit on a shared stack
// used for the depth limit and the traceback. Evaluation code must store a position in the frame
// before an operation that can fail, because errors are reported from there. A return travels as a
// Flow value up to the call, with its result kept in the frame.
std::string posStr(const std::string& file, Pos p) {
    return file + ":" + std::to_string(p.line) + ":" + std::to_string(p.col);
}

// Slots for one call's parameters and locals. Every slot starts as unbound, the marker that
// lookupVar and callFunction test for. A function with 8 locals uses the inline array, one with 9
// allocates. Since p may point into the object itself, the buffer must stay where it was built and
// outlive the frame that uses it.
struct LocalsBuf {
    // Small frames live on the C++ stack.
    Value inl[8];
    std::unique_ptr<Value[]> heap;
    Value* p;
    explicit LocalsBuf(int n) {
        if (n <= 8) {
            p = inl;
            for (int i = 0; i < n; i++) p[i] = Value::unbound();
        } else {
            heap.reset(new Value[n]);
            p = heap.get();
            for (int i = 0; i < n; i++) p[i] = Value::unbound();
        }
    }
};

// Position reported for a frame that fails while binding its arguments: that
// of the first value the body evaluates (constants carry none).
Pos leftmost(Expr* e) {
    switch (e->kind) {
    case EK::Binary: return leftmost(static_cast<BinaryExpr*>(e)->x.get());
    case EK::Call: return leftmost(static_cast<CallExpr*>(e)->fn.get());
    case EK::Dot: return leftmost(static_cast<DotExpr*>(e)->x.get());
    case EK::Index: return leftmost(static_cast<IndexExpr*>(e)->x.get());
    case EK::Slice: return leftmost(static_cast<SliceExpr*>(e)->x.get());
    case EK::Paren: return leftmost(static_cast<ParenExpr*>(e)->x.get());
    case EK::Unary: {
        auto* u = static_cast<UnaryExpr*>(e);
        // With no operand there is nothing further left, so the operator's own position is used.
        return u->x ? leftmost(u->x.get()) : e->pos;
    }
    case EK::Literal: return Pos{};
    default: return e->pos;
    }
}

// For a body starting with "return a.b(1)" the walk goes from the call to the dot to a, and a's
// position is used. For "return 1", an empty body, or a first statement of another kind, the line
// stays 0 and the function's position is returned.
Pos entryPos(FuncInfo* fi) {
    Pos p;
    if (!fi->body.empty()) {
        Stmt* s = fi->body[0].get();
        switch (s->kind) {
        case SK::Return: {
            auto* r = static_cast<ReturnStmt*>(s);
            if (r->x) p = leftmost(r->x.get());
            break;
        }
        case SK::Expr: p = leftmost(static_cast<ExprStmt*>(s)->x.get()); break;
        case SK::Assign: p = leftmost(static_cast<AssignStmt*>(s)->rhs.get()); break;
        default: break;
        }
    }
    return p.line ? p : fi->pos;
}

}  // namespace

// Enforces the run's limits. The step limit is inclusive: with maxSteps at 100, step 100 passes
// and step 101 fails. The budget reports a reason as text, and an empty text means the run may go
// on.
void Interp::slowCheck() {
    if (steps_ > opts_.maxSteps) throwError("Starlark computation cancelled: too many steps");
    if (budget_)
        if (auto why = budget_->check(); !why.empty()) cancelled(why);
}

// Guards the native stack, which nested expressions can use up without adding any Starlark frame.
// The frame count is limited separately in runFunction, with the same message.
void Interp::checkStack() {
    if (tavro::stackLow()) throwError("maximum recursion depth exceeded");
}

// Turns the live frames into text, outermost first. The stack holds raw pointers to frames in C++
// stack memory, so this has to run before unwinding destroys them. Only the first call records
// anything, which keeps later calls from adding the frames twice.
void Interp::captureStack() {
    if (captured_) return;
    captured_ = true;
    for (size_t i = 0; i < stack_.size(); i++) {
        Frame* f = stack_[i];
        // A frame with a name belongs to a built-in and has no position or function info to print.
        if (f->name) {
            // The innermost built-in is kept apart because backtrace names it in the closing
            // "Error in" line instead of giving it a line of its own.
            if (i + 1 == stack_.size()) traceBuiltin_ = *f->name;
            else trace_.push_back("  <builtin>: in " + *f->name + "\n");
            continue;
        }
        trace_.push_back("  " + posStr((*f->mod)->filename, f->pos) + ": in " + f->fn->name + "\n");
    }
}

// Uses only the text saved by captureStack, so it still works after the exception has unwound the
// frames.
std::string Interp::backtrace(const std::string& msg) const {
    std::string out = "Traceback (most recent call last):\n";
    for (auto& t : trace_) out += t;
    if (!traceBuiltin_.empty()) out += "Error in " + traceBuiltin_ + ": " + msg;
    else out += "Error: " + msg;
    return out;
}

// Resolves a name by the scope and index that the resolver stored in the node. The frame's
// position is changed only when the lookup fails, so a successful read leaves the position of the
// last operation in place.
Value Interp::lookupVar(IdentExpr* id, Frame& fr) {
    switch (id->scope) {
    case Scope::Local: {
        Value& v = fr.locals[id->index];
        if (v.isUnbound()) {
            fr.pos = id->pos;
            throwError("local variable " + clipped(id->name) + " referenced before assignment");
        }
        return v;
    }
    // A local captured by an inner function keeps a cell in its slot, so the value is one step
    // further away and both functions see the same variable.
    case Scope::Cell: {
        Value& c = fr.locals[id->index];
        Value& v = c.as<CellObj>()->v;
        if (v.isUnbound()) {
            fr.pos = id->pos;
            throwError("local variable " + clipped(id->name) + " referenced before assignment");
        }
        return v;
    }
    case Scope::Free: {
        Value& v = fr.free[id->index].as<CellObj>()->v;
        if (v.isUnbound()) {
            fr.pos = id->pos;
            throwError("local variable " + clipped(id->name) + " referenced before assignment");
        }
        return v;
    }
    // Globals come from the module that defined the running function, which need not be the module
    // of its caller.
    case Scope::Global: {
        Value& v = (*fr.mod)->globals[id->index];
        if (v.isUnbound()) {
            fr.pos = id->pos;
            throwError("global variable " + clipped(id->name) + " referenced before assignment");
        }
        return v;
    }
    case Scope::Predeclared: return (*fr.mod)->predeclared[id->index];
    case Scope::Universal: return id->constant;
    default: throwError("undefined: " + clipped(id->name));
    }
}

// Evaluates one expression. Operands are evaluated first and the node's position is stored
// afterwards, since evaluating an operand may overwrite it.
Value Interp::eval(Expr* e, Frame& fr) {
    checkStack();
    switch (e->kind) {
    case EK::Ident: {
        auto* id = static_cast<IdentExpr*>(e);
        if (id->scope == Scope::Local) {
            Value& v = fr.locals[id->index];
            // An unbound slot falls through to lookupVar, which raises the error with the name and
            // position.
            if (!v.isUnbound()) return v;
        }
        return lookupVar(id, fr);
    }
    case EK::Literal: return static_cast<LiteralExpr*>(e)->v;
    case EK::Paren: return eval(static_cast<ParenExpr*>(e)->x.get(), fr);
    case EK::Binary: {
        auto* b = static_cast<BinaryExpr*>(e);
        if (b->op == Tok::And) {
            Value x = eval(b->x.get(), fr);
            // The operand itself is the result, not a boolean: "0 and f()" yields 0 and f is not
            // called.
            if (!truth(x)) return x;
            return eval(b->y.get(), fr);
        }
        if (b->op == Tok::Or) {
            Value x = eval(b->x.get(), fr);
            if (truth(x)) return x;
            return eval(b->y.get(), fr);
        }
        Value x = eval(b->x.get(), fr);
        Value y = eval(b->y.get(), fr);
        fr.pos = b->pos;
        // Shortcut for common integer operations. On overflow, as with the largest 64-bit value
        // plus 1, the case breaks out and binaryOp computes the result instead. Operators not
        // listed take the same way.
        if (x.isSmallInt() && y.isSmallInt()) {
            int64_t a = x.i(), c = y.i(), r;
            switch (b->op) {
            case Tok::Plus:
                if (!__builtin_add_overflow(a, c, &r)) return Value::integer(r);
                break;
            case Tok::Minus:
                if (!__builtin_sub_overflow(a, c, &r)) return Value::integer(r);
                break;
            case Tok::Lt: return Value::boolean(a < c);
            case Tok::Le: return Value::boolean(a <= c);
            case Tok::Gt: return Value::boolean(a > c);
            case Tok::Ge: return Value::boolean(a >= c);
            case Tok::Eql: return Value::boolean(a == c);
            case Tok::Neq: return Value::boolean(a != c);
            default: break;
            }
        }
        fr.pos = b->pos;
        return binaryOp(b->op, x, y);
    }
    case EK::Unary: {
        auto* u = static_cast<UnaryExpr*>(e);
        Value x = eval(u->x.get(), fr);
        fr.pos = u->pos;
        return unaryOp(u->op, x);
    }
    case EK::Cond: {
        auto* c = static_cast<CondExpr*>(e);
        // Only the chosen branch is evaluated, so the other one can neither fail nor have side
        // effects.
        if (truth(eval(c->cond.get(), fr))) return eval(c->t.get(), fr);
        return eval(c->f.get(), fr);
    }
    case EK::Call: return evalCall(static_cast<CallExpr*>(e), fr);
    case EK::Dot: {
        auto* d = static_cast<DotExpr*>(e);
        Value x = eval(d->x.get(), fr);
        fr.pos = d->pos;
        return getAttr(x, d->name);
    }
    case EK::Index: {
        auto* ix = static_cast<IndexExpr*>(e);
        Value x = eval(ix->x.get(), fr);
        Value k = eval(ix->idx.get(), fr);
        fr.pos = ix->pos;
        return getIndex(x, k);
    }
    case EK::Slice: {
        auto* s = static_cast<SliceExpr*>(e);
        Value x = eval(s->x.get(), fr);
        fr.pos = s->pos;
        // A bound left out in the source reaches sliceOf as a default Value.
        Value lo, hi, st;
        if (s->lo) lo = eval(s->lo.get(), fr);
        if (s->hi) hi = eval(s->hi.get(), fr);
        if (s->step) st = eval(s->step.get(), fr);
        // A failing slice reports the position of the last operation before it.
        return sliceOf(x, lo, hi, st);
    }
    case EK::List: case EK::Tuple: {
        auto* l = static_cast<ListExpr*>(e);
        std::vector<Value> elems;
        elems.reserve(l->elems.size());
        for (auto& x : l->elems) elems.push_back(eval(x.get(), fr));
        return e->kind == EK::List ? mklist(std::move(elems)) : mktuple(std::move(elems));
    }
    case EK::Dict: {
        auto* d = static_cast<DictExpr*>(e);
        auto* obj = new DictObj();
        // Wrapped at once so that the dict is released if a key or value below throws.
        Value res(obj);
        for (size_t i = 0; i < d->entries.size(); i++) {
            Value k = eval(d->entries[i].first.get(), fr);
            Value v = eval(d->entries[i].second.get(), fr);
            fr.pos = d->colons[i];
            // A literal rejects repeated keys, so {"a": 1, "a": 2} fails at the second colon. The
            // test comes after the value is evaluated, so an error in the value is reported first.
            if (obj->t.find(k)) throwError("duplicate key: " + clipped(repr(k)));
            obj->t.set(k, std::move(v));
        }
        return res;
    }
    case EK::Comp: return evalComp(static_cast<CompExpr*>(e), fr);
    case EK::Lambda: return makeFunction(static_cast<LambdaExpr*>(e)->fn.get(), fr);
    }
    throwError("bad expression");
}

// Creates the empty result and lets compClause fill it in place, starting from the first clause.
Value Interp::evalComp(CompExpr* c, Frame& fr) {
    Value out = c->curly ? Value(new DictObj()) : mklist({});
    compClause(c, 0, fr, out);
    return out;
}

// Handles clause i and recurses for the rest, so nested clauses act like nested loops. For "[b for
// a in m if a for b in a]" the clauses are 0 (for), 1 (if) and 2 (for), and the body is evaluated
// each time i reaches 3.
void Interp::compClause(CompExpr* c, size_t i, Frame& fr, Value& out) {
    checkStack();
    if (i == c->clauses.size()) {
        if (c->curly) {
            auto* kv = static_cast<BinaryExpr*>(c->body.get());
            Value k = eval(kv->x.get(), fr);
            Value v = eval(kv->y.get(), fr);
            fr.pos = kv->pos;
            // Unlike a dict literal, a comprehension does not raise an error for a repeated key.
            out.as<DictObj>()->t.set(k, std::move(v));
        } else {
            out.as<ListObj>()->elems.push_back(eval(c->body.get(), fr));
            // The result grows one element at a time with no size known beforehand, so memory is
            // checked after each append.
            memCheck();
        }
        return;
    }
    auto& cl = c->clauses[i];
    if (!cl.isFor) {
        if (truth(eval(cl.x.get(), fr))) compClause(c, i + 1, fr, out);
        return;
    }
    Value seq = eval(cl.x.get(), fr);
    fr.pos = cl.pos;
    iterate(seq, [&](const Value& v) {
        // Every item costs a step, even one that a later condition filters out, so a long
        // comprehension cannot escape the step limit.
        step();
        assign(cl.vars.get(), v, fr);
        compClause(c, i + 1, fr, out);
    });
}

// Builds the function value when its def or lambda is reached. Defaults are evaluated here, once,
// in the defining frame, so a mutable default is shared by later calls.
Value Interp::makeFunction(FuncInfo* fi, Frame& fr) {
    auto* f = new FunctionObj();
    Value res(f);
    f->fn = fi;
    f->module = *fr.mod;
    bool seenStar = false;
    for (auto& p : fi->params) {
        switch (p.kind) {
        case Param::Default: f->defaults.push_back(eval(p.dflt.get(), fr)); break;
        case Param::Star: case Param::StarStar: seenStar = true; break;
        case Param::Plain:
            // A required parameter after the star gets an unbound placeholder, so that defaults
            // lines up with the tail of the parameter list. For "def f(a, b=1, *, c, d=2)" the
            // list is [1, unbound, 2], covering b, c and d.
            if (seenStar) f->defaults.push_back(Value::unbound());
            break;
        }
    }
    // What is captured is the cell and not its current value. A nested function can therefore call
    // itself: its cell is filled by the assignment that follows this call.
    for (auto& fv : fi->freevars) {
        if (fv.outerScope == Scope::Free) f->freevars.push_back(fr.free[fv.outerIndex]);
        else f->freevars.push_back(fr.locals[fv.outerIndex]);
    }
    return res;
}

// Stores a value into a target and recurses for nested targets. The value has been computed by the
// caller, while the container and key of an index target are evaluated here.
void Interp::assign(Expr* lhs, const Value& v, Frame& fr) {
    switch (lhs->kind) {
    case EK::Ident: {
        auto* id = static_cast<IdentExpr*>(lhs);
        switch (id->scope) {
        case Scope::Local: fr.locals[id->index] = v; return;
        case Scope::Cell: fr.locals[id->index].as<CellObj>()->v = v; return;
        case Scope::Global: (*fr.mod)->globals[id->index] = v; return;
        default: throwError("cannot assign to " + id->name);
        }
    }
    case EK::Index: {
        auto* ix = static_cast<IndexExpr*>(lhs);
        Value x = eval(ix->x.get(), fr);
        Value k = eval(ix->idx.get(), fr);
        fr.pos = ix->pos;
        setIndex(x, k, v);
        return;
    }
    case EK::Dot: {
        auto* d = static_cast<DotExpr*>(lhs);
        Value x = eval(d->x.get(), fr);
        fr.pos = d->pos;
        if (x.tag() == Tag::Custom) {
            x.as<CustomObj>()->setField(d->name, v);
            return;
        }
        throwError("can't assign to ." + clipped(d->name) + " field of " + typeName(x));
    }
    case EK::Paren: assign(static_cast<ParenExpr*>(lhs)->x.get(), v, fr); return;
    case EK::Tuple: case EK::List: {
        auto* l = static_cast<ListExpr*>(lhs);
        std::vector<Value> items;
        // The elements are copied because assigning to a target can change the source. With x =
        // [1, 2], "x[1], x[0] = x" must give [2, 1]; reading x while writing it would give [1, 1].
        if (v.tag() == Tag::Tuple) items = v.as<TupleObj>()->elems;
        else if (v.tag() == Tag::List) items = v.as<ListObj>()->elems;
        else {
            // Iterating the value may move the position, so it is put back for the errors and
            // assignments below.
            Pos save = fr.pos;
            if (v.tag() == Tag::String || v.tag() == Tag::Dict || v.tag() == Tag::Set || v.tag() == Tag::Range ||
                v.tag() == Tag::Custom) {
                if (v.tag() == Tag::String) throwError("got string in sequence assignment");
                items = toVector(v);
            } else {
                throwError("got " + typeName(v) + " in sequence assignment");
            }
            fr.pos = save;
        }
        // Both length checks come before the first store, so a mismatch leaves every target at
        // this level unchanged. "a, b = [1, 2, 3]" reports got 3, want 2.
        if (items.size() > l->elems.size())
            throwError("too many values to unpack (got " + std::to_string(items.size()) + ", want " + std::to_string(l->elems.size()) + ")");
        if (items.size() < l->elems.size())
            throwError("too few values to unpack (got " + std::to_string(items.size()) + ", want " + std::to_string(l->elems.size()) + ")");
        for (size_t i = 0; i < items.size(); i++) assign(l->elems[i].get(), items[i], fr);
        return;
    }
    default: throwError("cannot assign");
    }
}

// Returns a separate vector, so callers may change the source while they walk the result. Strings
// are refused here. When what is given, the error names it as the function whose first parameter
// was wrong.
std::vector<Value> Interp::toVector(const Value& x, const char* what) {
    if (x.tag() == Tag::List) return x.as<ListObj>()->elems;
    if (x.tag() == Tag::Tuple) return x.as<TupleObj>()->elems;
    std::vector<Value> out;
    bool ok = x.tag() == Tag::Dict || x.tag() == Tag::Set || x.tag() == Tag::Range ||
              (x.tag() == Tag::Custom && x.as<CustomObj>()->iterable());
    if (!ok) {
        if (what) throwError(std::string(what) + ": for parameter 1: got " + typeName(x) + ", want iterable");
        throwError(typeName(x) + " value is not iterable");
    }
    if (x.tag() == Tag::Range) {
        // (a range longer than memory can hold fails here, before the product overflows)
        int64_t n = x.as<RangeObj>()->len < 0 ? 0 : x.as<RangeObj>()->len;
        // Memory for a range is charged up front because a short expression can describe a huge
        // one. A negative length counts as empty.
        memReserve(n > INT64_MAX / int64_t(sizeof(Value)) ? INT64_MAX : n * int64_t(sizeof(Value)));
        out.reserve(size_t(n));
    }
    iterate(x, [&](const Value& v) { out.push_back(v); });
    return out;
}

// Runs statements in order and stops at the first one that does not end normally. Loops consume
// break and continue, while a return is passed on to the enclosing function body.
Flow Interp::exec(const std::vector<StmtP>& body, Frame& fr) {
    for (auto& s : body) {
        Flow f = execStmt(s.get(), fr);
        if (f != Flow::Normal) return f;
    }
    return Flow::Normal;
}

// Each statement costs one step. Apart from errors, which are thrown, its effect on control flow
// is the returned Flow.
Flow Interp::execStmt(Stmt* s, Frame& fr) {
    step();
    checkStack();
    switch (s->kind) {
    case SK::Expr: eval(static_cast<ExprStmt*>(s)->x.get(), fr); return Flow::Normal;
    case SK::Assign: {
        auto* a = static_cast<AssignStmt*>(s);
        if (a->op == Tok::Eq) {
            Value v = eval(a->rhs.get(), fr);
            // A plain local can be written straight into its slot. A captured local has cell scope
            // and must go through assign, or the cell in its slot would be overwritten.
            if (a->lhs->kind == EK::Ident) {
                auto* id = static_cast<IdentExpr*>(a->lhs.get());
                if (id->scope == Scope::Local) {
                    fr.locals[id->index] = std::move(v);
                    return Flow::Normal;
                }
            }
            fr.pos = a->pos;
            assign(a->lhs.get(), v, fr);
            return Flow::Normal;
        }
        Tok op;
        switch (a->op) {
        case Tok::PlusEq: op = Tok::Plus; break;
        case Tok::MinusEq: op = Tok::Minus; break;
        case Tok::StarEq: op = Tok::Star; break;
        case Tok::SlashEq: op = Tok::Slash; break;
        case Tok::SlashSlashEq: op = Tok::SlashSlash; break;
        case Tok::PercentEq: op = Tok::Percent; break;
        case Tok::AmpEq: op = Tok::Amp; break;
        case Tok::PipeEq: op = Tok::Pipe; break;
        case Tok::CaretEq: op = Tok::Caret; break;
        case Tok::LtLtEq: op = Tok::LtLt; break;
        default: op = Tok::GtGt; break;
        }
        // Applies the operator of an augmented assignment. The position is set here because
        // evaluating the right side may have moved it.
        auto combine = [&](const Value& old, const Value& rhs) -> Value {
            fr.pos = a->pos;
            // List += extends the existing list, so other names for it see the new elements,
            // whereas "x = x + y" goes to binaryOp. The old value is returned and then stored back
            // like any other result.
            if (op == Tok::Plus && old.tag() == Tag::List && rhs.tag() == Tag::List) {
                checkMutable(old, "apply += to");
                auto* l = old.as<ListObj>();
                memReserve(int64_t(l->elems.size() + rhs.as<ListObj>()->elems.size()) * int64_t(sizeof(Value)));
                // For "x += x" both operands are one list, and inserting a vector's own range into
                // itself is invalid, so the right side is copied first.
                std::vector<Value> add = rhs.as<ListObj>()->elems;
                l->elems.insert(l->elems.end(), add.begin(), add.end());
                return old;
            }
            if (op == Tok::Plus && old.isSmallInt() && rhs.isSmallInt()) return intAdd(old, rhs);
            return binaryOp(op, old, rhs);
        };
        switch (a->lhs->kind) {
        case EK::Index: {
            auto* ix = static_cast<IndexExpr*>(a->lhs.get());
            // Container and key are evaluated once and used for both the read and the write, so
            // "a[f()] += 1" calls f a single time. The old element is read before the right side
            // is evaluated.
            Value x = eval(ix->x.get(), fr);
            Value k = eval(ix->idx.get(), fr);
            fr.pos = ix->pos;
            Value old = getIndex(x, k);
            Value rhs = eval(a->rhs.get(), fr);
            Value nv = combine(old, rhs);
            fr.pos = ix->pos;
            // The position was set back to the index expression just before, since combine had
            // moved it to the operator.
            setIndex(x, k, nv);
            return Flow::Normal;
        }
        case EK::Dot: {
            auto* d = static_cast<DotExpr*>(a->lhs.get());
            Value x = eval(d->x.get(), fr);
            fr.pos = d->pos;
            Value old = getAttr(x, d->name);
            Value rhs = eval(a->rhs.get(), fr);
            Value nv = combine(old, rhs);
            fr.pos = d->pos;
            if (x.tag() == Tag::Custom) x.as<CustomObj>()->setField(d->name, nv);
            else throwError("can't assign to ." + clipped(d->name) + " field of " + typeName(x));
            return Flow::Normal;
        }
        default: {
            Value old = eval(a->lhs.get(), fr);
            Value rhs = eval(a->rhs.get(), fr);
            Value nv = combine(old, rhs);
            assign(a->lhs.get(), nv, fr);
            return Flow::Normal;
        }
        }
    }
    case SK::Def: {
        auto* d = static_cast<DefStmt*>(s);
        Value f = makeFunction(d->fn.get(), fr);
        assign(d->name.get(), f, fr);
        return Flow::Normal;
    }
    case SK::If: {
        auto* i = static_cast<IfStmt*>(s);
        if (truth(eval(i->cond.get(), fr))) return exec(i->then, fr);
        return exec(i->els, fr);
    }
    case SK::For: {
        auto* f = static_cast<ForStmt*>(s);
        Value seq = eval(f->x.get(), fr);
        fr.pos = f->pos;
        Flow result = Flow::Normal;
        // The callback given to iterate has no result with which to ask for a stop, so break and
        // return leave the loop by throwing this local type.
        struct Stop {};
        // Set when the loop variable is a plain local, which lets each item be stored without
        // going through assign.
        IdentExpr* simpleVar = f->vars->kind == EK::Ident && static_cast<IdentExpr*>(f->vars.get())->scope == Scope::Local
                                   ? static_cast<IdentExpr*>(f->vars.get())
                                   : nullptr;
        auto body = [&](const Value& v) {
            // Set again for each item because the previous pass of the body moved it.
            fr.pos = f->pos;
            step();
            if (simpleVar) fr.locals[simpleVar->index] = v;
            else assign(f->vars.get(), v, fr);
            Flow fl = exec(f->body, fr);
            // Break leaves result at Normal, so the statements after the loop run. Return records
            // itself first, so the enclosing body stops too. Continue needs no action: returning
            // from the callback moves on to the next item.
            if (fl == Flow::Break) throw Stop{};
            if (fl == Flow::Return) {
                result = Flow::Return;
                throw Stop{};
            }
        };
        try {
            if (seq.tag() == Tag::Range) {
                auto* r = seq.as<RangeObj>();
                // A range is walked by index without iterate, computing each element when it is
                // needed.
                for (int64_t k = 0; k < r->len; k++) body(Value::integer(r->at(k)));
            } else {
                iterate(seq, body);
            }
        } catch (Stop&) {
        }
        return result;
    }
    case SK::While: {
        auto* w = static_cast<WhileStmt*>(s);
        while (truth(eval(w->cond.get(), fr))) {
            fr.pos = w->pos;
            // Charged per pass in addition to the body's own statements.
            step();
            Flow fl = exec(w->body, fr);
            if (fl == Flow::Break) break;
            if (fl == Flow::Return) return fl;
        }
        return Flow::Normal;
    }
    case SK::Break: return Flow::Break;
    case SK::Continue: return Flow::Continue;
    case SK::Pass: return Flow::Normal;
    case SK::Return: {
        auto* r = static_cast<ReturnStmt*>(s);
        // The value waits in the frame until runFunction takes it. A bare return stores a default
        // Value, which is also the result when a body runs off its end.
        fr.ret = r->x ? eval(r->x.get(), fr) : Value();
        return Flow::Return;
    }
    case SK::Load:
        fr.pos = s->pos;
        throwError("load not implemented by this application");
    }
    return Flow::Normal;
}

// Calls with positional arguments only to a Starlark function whose
// parameters they fill exactly: arguments go straight into the new frame.
Value Interp::callFunctionSimple(FunctionObj* f, CallExpr* c, Frame& fr) {
    FuncInfo* fi = f->fn;
    // The callee's slots exist before its arguments are evaluated, but its frame is not on the
    // stack yet, so an error in an argument is reported in the caller.
    LocalsBuf buf(fi->nlocals);
    // The caller has checked that the argument count equals the parameter count, so these indexes
    // fill the parameters and the other locals stay unbound.
    for (size_t i = 0; i < c->args.size(); i++) buf.p[i] = eval(c->args[i].get(), fr);
    fr.pos = c->pos;
    return runFunction(f, buf.p);
}

// Runs the body on slots whose parameters are already filled. The buffer belongs to the caller and
// must live until this returns.
Value Interp::runFunction(FunctionObj* f, Value* locals) {
    FuncInfo* fi = f->fn;
    // Built-in calls and the module body occupy entries too, so they count towards maxDepth.
    if (int(stack_.size()) >= opts_.maxDepth) throwError("maximum recursion depth exceeded");
    checkStack();
    // Captured locals move into new cells on each call, so closures from different calls do not
    // share variables. A parameter keeps its argument this way, and other locals stay unbound
    // inside the cell.
    for (int idx : fi->cellLocals) {
        auto* cell = new CellObj();
        cell->v = std::move(locals[idx]);
        locals[idx] = Value(cell);
    }
    Frame nf;
    nf.fn = fi;
    nf.mod = &f->module;
    nf.locals = locals;
    nf.free = f->freevars.data();
    nf.pos = fi->pos;
    stack_.push_back(&nf);
    step();
    exec(fi->body, nf);
    stack_.pop_back();
    return std::move(nf.ret);
}

// Binds arguments in stages: positional ones, extras into the varargs tuple, keywords by name,
// then defaults. Slots hold the parameters first, with keyword-only ones last, followed by the
// varargs tuple and the keyword dict if declared. An unbound slot means not yet given, and args is
// consumed by moving from it.
Value Interp::callFunction(FunctionObj* f, Args& args, Kwargs& kwargs) {
    FuncInfo* fi = f->fn;
    LocalsBuf buf(fi->nlocals);
    Value* locals = buf.p;
    int nparams = fi->nparams;
    int nonkwonly = nparams - fi->nkwonly;
    const std::string& name = fi->name;
    // Binding fails before runFunction has pushed a frame, so one is pushed here to make the
    // callee appear in the traceback.
    auto fail = [&](std::string msg) {
        Frame nf;
        nf.fn = fi;
        nf.mod = &f->module;
        nf.pos = entryPos(fi);
        stack_.push_back(&nf);
        throwError(std::move(msg));
    };
    if (nparams == 0 && !fi->hasVarargs && !fi->hasKwargs && (args.size() + kwargs.size()) > 0)
        fail("function " + clipped(name) + " accepts no arguments (" + std::to_string(args.size() + kwargs.size()) + " given)");
    size_t n = args.size();
    if (int(n) > nonkwonly) {
        if (!fi->hasVarargs) {
            // Every keyword-only parameter has an entry in defaults, so a longer list means some
            // positional parameter has a default. For "def f(a, b=1)" called with 3 values, 1 is
            // more than 0 and the message says "at most 2".
            bool atMost = int(f->defaults.size()) > fi->nkwonly;
            fail("function " + name + " accepts " + (atMost ? "at most " : "") + std::to_string(nonkwonly) +
                 " positional argument" + (nonkwonly == 1 ? "" : "s") + " (" + std::to_string(args.size()) + " given)");
        }
        n = size_t(nonkwonly);
    }
    for (size_t i = 0; i < n; i++) locals[i] = std::move(args[i]);
    DictObj* kwdict = nullptr;
    int slot = nparams;
    if (fi->hasVarargs) {
        std::vector<Value> rest;
        for (size_t i = n; i < args.size(); i++) rest.push_back(std::move(args[i]));
        // Stored even when there are no extras, giving an empty tuple. For "def f(a, *r)" called
        // as f(1, 2, 3), n is 1 and slot 1 receives (2, 3).
        locals[slot++] = mktuple(std::move(rest));
    }
    if (fi->hasKwargs) {
        kwdict = new DictObj();
        // The slot owns the dict, and kwdict is just a shortcut to it for the loop below.
        locals[slot] = Value(kwdict);
    }
    for (auto& [k, v] : kwargs) {
        const std::string& kn = strOf(k);
        int found = -1;
        for (int i = 0; i < nparams; i++)
            if (fi->localNames[i] == kn) {
                found = i;
                break;
            }
        if (found >= 0) {
            // The slot may have been filled by position, as in f(1, a=2), or by an earlier
            // keyword. Both count as a repeated value.
            if (!locals[found].isUnbound()) fail("function " + clipped(name) + " got multiple values for parameter " + quoteString(kn));
            locals[found] = v;
            continue;
        }
        if (!kwdict) fail("function " + clipped(name) + " got an unexpected keyword argument " + quoteString(kn));
        size_t before = kwdict->t.size();
        kwdict->t.set(k, v);
        // Setting an existing key does not grow the table, so an unchanged size reveals a keyword
        // given twice.
        if (kwdict->t.size() == before) fail("function " + clipped(name) + " got multiple values for parameter " + quoteString(kn));
    }
    if (int(n) < nparams || fi->nkwonly > 0) {
        // Index of the first parameter with an entry in defaults. For "def f(a, b=1, *, c, d=2)",
        // 4 parameters minus 3 entries gives 1, so parameter i uses entry i - 1.
        int m = nparams - int(f->defaults.size());
        std::vector<std::string> missing;
        int i;
        for (i = int(n); i < m; i++)
            if (locals[i].isUnbound()) missing.push_back(fi->localNames[i]);
        // Continues from where the loop above stopped. If positional arguments reached past m,
        // that loop did nothing and this one starts at n, so the index into defaults cannot be
        // negative.
        for (; i < nparams; i++) {
            if (locals[i].isUnbound()) {
                const Value& d = f->defaults[i - m];
                // The placeholder from makeFunction: a keyword-only parameter without a default,
                // which the call had to supply.
                if (d.isUnbound()) {
                    missing.push_back(fi->localNames[i]);
                    continue;
                }
                locals[i] = d;
            }
        }
        if (!missing.empty()) {
            std::string list;
            for (size_t j = 0; j < missing.size(); j++) list += (j ? ", " : "") + missing[j];
            fail("function " + name + " missing " + std::to_string(missing.size()) + " argument" +
                 (missing.size() > 1 ? "s" : "") + " (" + list + ")");
        }
    }
    return runFunction(f, locals);
}

// Dispatches a call whose arguments are already evaluated. A built-in gets a frame holding just
// its name, so it can be shown in the traceback.
Value Interp::call(const Value& fn, Args& args, Kwargs& kwargs) {
    switch (fn.tag()) {
    case Tag::Function: return callFunction(fn.as<FunctionObj>(), args, kwargs);
    case Tag::Builtin: {
        auto* b = fn.as<BuiltinObj>();
        Frame bf;
        bf.name = &b->name;
        stack_.push_back(&bf);
        Value r = b->fn(*this, *b, args, kwargs);
        stack_.pop_back();
        return r;
    }
    default: throwError("invalid call of non-function (" + typeName(fn) + ")");
    }
}

// Evaluates the callee and then passes on to callValue, except for methods of strings, lists,
// dicts and sets, which are run here directly.
Value Interp::evalCall(CallExpr* c, Frame& fr) {
    // x.method(args) on a built-in type: no bound-method object is made.
    if (c->simple && c->fn->kind == EK::Dot) {
        auto* d = static_cast<DotExpr*>(c->fn.get());
        Value recv = eval(d->x.get(), fr);
        Tag t = recv.tag();
        if (t == Tag::String || t == Tag::List || t == Tag::Dict || t == Tag::Set) {
            // The call site remembers the method for the last receiver type. When a list is
            // followed by a dict at the same site, the tag differs and the method is looked up
            // again.
            if (d->cachedTag != t || !d->cachedFn) {
                d->cachedFn = methodFn(t, d->name);
                d->cachedTag = t;
            }
            if (d->cachedFn) {
                Args args;
                args.reserve(c->args.size());
                for (auto& a : c->args) args.push_back(eval(a.get(), fr));
                Kwargs kwargs;
                fr.pos = c->pos;
                BuiltinObj bound(d->name, d->cachedFn, std::move(recv));
                bound.refs = 1;  // lives on this stack frame only
                Frame bf;
                bf.name = &bound.name;
                stack_.push_back(&bf);
                Value r = bound.fn(*this, bound, args, kwargs);
                stack_.pop_back();
                return r;
            }
        }
        fr.pos = d->pos;
        // Reached for other types and for names that are not methods. The receiver already
        // evaluated is reused, so its side effects happen once.
        Value fn = getAttr(recv, d->name);
        return callValue(fn, c, fr);
    }
    Value fn = eval(c->fn.get(), fr);
    return callValue(fn, c, fr);
}

// Evaluates the arguments from left to right and makes the call. An exact positional fit goes to
// callFunctionSimple, which avoids building argument vectors; other calls are collected and sent
// through call.
Value Interp::callValue(const Value& fn, CallExpr* c, Frame& fr) {
    if (c->simple && fn.tag() == Tag::Function) {
        auto* f = fn.as<FunctionObj>();
        FuncInfo* fi = f->fn;
        if (!fi->hasVarargs && !fi->hasKwargs && fi->nkwonly == 0 && int(c->args.size()) == fi->nparams)
            return callFunctionSimple(f, c, fr);
    }
    Args args;
    Kwargs kwargs;
    args.reserve(c->args.size());
    for (auto& a : c->args) {
        if (a->kind == EK::Unary) {
            auto* u = static_cast<UnaryExpr*>(a.get());
            if (u->op == Tok::Star) {
                Value v = eval(u->x.get(), fr);
                fr.pos = c->pos;
                if (v.tag() == Tag::List || v.tag() == Tag::Tuple || v.tag() == Tag::Dict || v.tag() == Tag::Set ||
                    v.tag() == Tag::Range || (v.tag() == Tag::Custom && v.as<CustomObj>()->iterable())) {
                    iterate(v, [&](const Value& e) { args.push_back(e); });
                } else {
                    throwError("argument after * must be iterable, not " + typeName(v));
                }
                continue;
            }
            if (u->op == Tok::StarStar) {
                Value v = eval(u->x.get(), fr);
                fr.pos = c->pos;
                if (v.tag() != Tag::Dict) throwError("argument after ** must be a mapping, not " + typeName(v));
                // The visitor skips the remaining entries once a bad key is seen, and the error is
                // raised after the walk, naming the type of the first bad key.
                bool bad = false;
                std::string badType;
                v.as<DictObj>()->t.each([&](const HashTable::Entry& e) {
                    if (bad) return;
                    if (!e.k.isString()) {
                        bad = true;
                        badType = typeName(e.k);
                        return;
                    }
                    kwargs.emplace_back(e.k, e.v);
                });
                if (bad) throwError("keywords must be strings, not " + badType);
                continue;
            }
        }
        // A named argument is stored as a binary node with "=" as its operator and the name on the
        // left, so that left side must not be evaluated.
        if (a->kind == EK::Binary && static_cast<BinaryExpr*>(a.get())->op == Tok::Eq) {
            auto* b = static_cast<BinaryExpr*>(a.get());
            auto* id = static_cast<IdentExpr*>(b->x.get());
            // Repeats are not filtered here. In f(a=1, **{"a": 2}) both pairs are passed on, and
            // callFunction rejects the second for a Starlark function.
            kwargs.emplace_back(internString(id->name), eval(b->y.get(), fr));
            continue;
        }
        args.push_back(eval(a.get(), fr));
    }
    // Evaluating the arguments may have moved the position, so it is set back to the call before
    // the callee runs.
    fr.pos = c->pos;
    return call(fn, args, kwargs);
}

// Runs the module body in its own bottom frame. There are no arguments to move into cells, so
// captured locals begin with empty ones.
void Interp::runModule() {
    FuncInfo* top = mod_->file.top.get();
    LocalsBuf buf(top->nlocals);
    for (int idx : top->cellLocals) {
        auto* cell = new CellObj();
        cell->v = Value::unbound();
        buf.p[idx] = Value(cell);
    }
    Frame fr;
    fr.fn = top;
    fr.mod = &mod_;
    fr.locals = buf.p;
    stack_.push_back(&fr);
    exec(top->body, fr);
    stack_.pop_back();
}

// Runs a source text and reports failures in the Outcome: parse and resolve errors with a
// position, evaluation errors with a backtrace as well. Globals are filled in only when the run
// succeeds.
Outcome exec(const std::string& filename, const std::string& src, const StringDict& predeclared, const Options& opts) {
    Outcome out;
    countBigIntegers();
    // The caller's budget, or one of the run's own.
    std::optional<tavro::Budget> own;
    // A budget of its own is created only when none is active, so a run started inside another
    // stays under the outer limits. It lasts until this function returns.
    if (!tavro::Budget::current()) own.emplace(tavro::BudgetLimits{opts.maxBytes, opts.maxCPU});
    auto mod = std::make_shared<Module>();
    mod->filename = filename;
    try {
        mod->file = parse(src);
        std::vector<std::string> names;
        // Names and values are appended in the same order, because a predeclared name is later
        // read by its index in this vector.
        for (auto& [k, v] : predeclared) {
            names.push_back(k);
            mod->predeclared.push_back(v);
        }
        resolve(mod->file, names, filename);
    } catch (SyntaxError& e) {
        out.error = posStr(filename, e.pos) + ": " + e.msg;
        // The resolver writes positions with the default file name.
        return out;
    }
    // The count of globals is known only after resolving. Starting them unbound makes a read
    // before assignment an error.
    mod->globals.assign(mod->file.globals.size(), Value::unbound());
    Interp in(mod, opts);
    Interp* savedInterp = tlsInterp;
    tlsInterp = &in;
    // Puts back the previous interpreter on every way out, which matters when a built-in starts a
    // nested run on the same thread.
    struct RestoreInterp {
        Interp* s;
        ~RestoreInterp() { tlsInterp = s; }
    } restoreInterp{savedInterp};
    try {
        in.runModule();
    } catch (EvalError& e) {
        out.error = e.msg;
        out.backtrace = in.backtrace(e.msg);
        return out;
    } catch (std::bad_alloc&) {
        out.error = "Starlark computation cancelled: out of memory";
        return out;
    } catch (std::exception& e) {
        // A fault in host code called by the script ends the run, not the process.
        out.error = std::string("internal error: ") + e.what();
        return out;
    }
    for (size_t i = 0; i < mod->globals.size(); i++) {
        // A global whose assignment was not reached, for instance inside an untaken branch, is
        // left out of the result.
        if (mod->globals[i].isUnbound()) continue;
        // Frozen before being handed out, so the caller receives values that scripts can no longer
        // change.
        freeze(mod->globals[i]);
        out.globals.emplace_back(mod->file.globals[i], mod->globals[i]);
    }
    out.ok = true;
    return out;
}

// Shorter form of exec for callers that need just the globals or an error message; the backtrace
// is dropped.
tavro::Result<StringDict> execFile(const std::string& filename, const std::string& src, const StringDict& predeclared,
                                   const Options& opts) {
    Outcome o = exec(filename, src, predeclared, opts);
    if (!o.ok) return tavro::fail(o.error);
    return std::move(o.globals);
}

namespace {
// Gives every host function the one plain signature a BuiltinObj expects and forwards to the
// callable stored in the object.
Value callHost(Interp& in, BuiltinObj& b, Args& args, Kwargs& kwargs) { return b.host(in, args, kwargs); }
}  // namespace

// Wraps a host callable that does not need the interpreter. The lambda owns the callable, so it
// lives as long as the built-in.
Value makeBuiltin(std::string name, std::function<Value(Args&, Kwargs&)> fn) {
    auto* b = new BuiltinObj(std::move(name), callHost);
    b->host = [fn = std::move(fn)](Interp&, Args& a, Kwargs& k) { return fn(a, k); };
    return Value(b);
}

}  // namespace starlark
