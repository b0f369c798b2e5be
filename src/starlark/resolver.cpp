// Name resolution: gives every identifier a scope and a slot, checks the
// dialect's restrictions and the argument and parameter forms.
#include <map>
#include <unordered_map>

#include "starlark/ast.hpp"
#include "starlark/builtins.hpp"

namespace starlark {

namespace {

// File name that posText puts in front of positions. It holds a borrowed pointer that resolve sets
// for the length of one call, so posText may only run while a resolve is active on the same
// thread.
thread_local const std::string* tlsFile = nullptr;

std::string posText(Pos p) { return *tlsFile + ":" + std::to_string(p.line) + ":" + std::to_string(p.col); }

// Follows the leftmost operand down to the node that starts the text, since the composite node's
// own pos need not be its start. For `a.b + c` it goes Binary, Dot, Ident and returns the position
// of `a`. A conditional descends into `t`, because `t if cond else f` is written with that part
// first.
Pos exprStart(Expr* e) {
    switch (e->kind) {
    case EK::Binary: return exprStart(static_cast<BinaryExpr*>(e)->x.get());
    case EK::Call: return exprStart(static_cast<CallExpr*>(e)->fn.get());
    case EK::Dot: return exprStart(static_cast<DotExpr*>(e)->x.get());
    case EK::Index: return exprStart(static_cast<IndexExpr*>(e)->x.get());
    case EK::Slice: return exprStart(static_cast<SliceExpr*>(e)->x.get());
    case EK::Cond: return exprStart(static_cast<CondExpr*>(e)->t.get());
    default: return e->pos;
    }
}

// Every error ends resolution at once by throwing, so callers can treat the code after a failed
// check as unreachable.
[[noreturn]] void err(Pos p, std::string msg) { throw SyntaxError{p, std::move(msg)}; }

// One bound name. All identifiers that refer to it share the object, so setting `cell` once
// changes how each of them is finally scoped.
struct Binding {
    Scope scope;  // Local or Global
    // Slot in the file's globals when the scope is Global, otherwise slot among the locals of the
    // function that owns the binding.
    int index;
    Pos first;
    // Set by freeVar as soon as a nested function captures the name.
    bool cell = false;
};

struct FnState;

// A lexical scope: the module, a function body or a comprehension. If and loop bodies get no block
// of their own, so names bound in them belong to the enclosing function.
struct Block {
    Block* parent = nullptr;  // enclosing block, possibly in an enclosing function
    FnState* fn = nullptr;
    bool comp = false;
    std::unordered_map<std::string, Binding*> names;
};

// A read whose lookup is postponed, kept with the block it occurred in because that is where the
// search must begin.
struct PendingUse {
    IdentExpr* id;
    Block* block;
};

// Working state for one function while its body is walked. Reads and nested functions are queued
// here and handled by finishFunction once all the function's own bindings are known.
struct FnState {
    FuncInfo* info;
    Block* parentBlock;  // block where the function was defined (null for top level)
    std::vector<PendingUse> uses;
    std::vector<std::pair<FuncInfo*, Block*>> nested;
    // Maps a captured name to its index in info->freevars, so repeated uses share a single entry.
    std::unordered_map<std::string, int> freeIndex;
};

// Resolves in two phases per function. stmts and expr walk the body, creating bindings and
// queueing reads and nested functions; finishFunction then looks up the reads and descends into
// the nested functions. Results are written straight into the syntax tree and its FuncInfo
// records. These are appended to and never cleared, so running twice over one tree would add to
// the earlier results.
class Resolver {
public:
    Resolver(File& f, const std::vector<std::string>& predeclared) : file_(f) {
        // The index is the position in the given list; if a name occurs twice, the later position
        // wins.
        for (size_t i = 0; i < predeclared.size(); i++) predeclared_[predeclared[i]] = int(i);
    }

    void run() {
        FnState top{file_.top.get(), nullptr, {}, {}, {}};
        Block* b = newBlock(nullptr, &top, false);
        // Must be set before any statement is walked, because bind and stmt recognise module level
        // by comparing block pointers with module_.
        module_ = b;
        topFn_ = &top;
        stmts(file_.top->body, b, &top, 0);
        finishFunction(top);
        // Local or Cell can be chosen only now: a function's own reads are resolved before its
        // nested functions, and it is those that may turn a binding into a cell.
        for (auto& [id, bind] : localUses_) {
            id->scope = bind->cell ? Scope::Cell : Scope::Local;
            id->index = bind->index;
        }
        for (auto& [fi, bind] : cellMarks_) (void)fi, (void)bind;
        // Bindings are stored in slot order, so each cellLocals list comes out ascending.
        for (auto& fs : allFns_) {
            for (auto* bind : fs.second) {
                if (bind->cell) fs.first->cellLocals.push_back(bind->index);
            }
        }
    }

private:
    Block* newBlock(Block* parent, FnState* fn, bool comp) {
        blocks_.push_back(std::make_unique<Block>());
        Block* b = blocks_.back().get();
        b->parent = parent;
        b->fn = fn;
        b->comp = comp;
        return b;
    }
    Binding* newBinding(Scope s, int idx, Pos p) {
        bindings_.push_back(std::make_unique<Binding>(Binding{s, idx, p}));
        return bindings_.back().get();
    }

    // Binds `id` in block `b`; returns true when it was already bound there.
    bool bind(IdentExpr* id, Block* b) {
        // Module names may be bound once only, hence the error on a repeat rather than a return of
        // true. A comprehension at top level has its own block and skips this branch, so its
        // variables become locals of the top-level FuncInfo, not globals.
        if (b == module_) {
            auto it = b->names.find(id->name);
            if (it != b->names.end()) {
                err(id->pos, "cannot reassign global " + clipped(id->name) + " declared at " + posText(it->second->first));
            }
            Binding* bd = newBinding(Scope::Global, int(file_.globals.size()), id->pos);
            file_.globals.push_back(id->name);
            file_.globalPos.push_back(id->pos);
            b->names[id->name] = bd;
            id->scope = Scope::Global;
            id->index = bd->index;
            return false;
        }
        // Function-level bindings go to the function's outermost block
        // unless this is a comprehension block.
        Block* target = b;
        auto it = target->names.find(id->name);
        if (it != target->names.end()) {
            // The scope is left open here; run fills it in when it is known whether the binding
            // became a cell.
            localUses_.emplace_back(id, it->second);
            return true;
        }
        FuncInfo* fi = b->fn->info;
        // Slots are handed out in order of first binding, and localNames and fnLocals grow in step
        // with nlocals, so entry i of each describes slot i. A comprehension variable takes a
        // fresh slot even if the function already has a local of that name, and so does not
        // overwrite it.
        Binding* bd = newBinding(Scope::Local, fi->nlocals++, id->pos);
        fi->localNames.push_back(id->name);
        fnLocals(fi).push_back(bd);
        target->names[id->name] = bd;
        localUses_.emplace_back(id, bd);
        return false;
    }

    // Finds or creates the function's binding list. The reference points into allFns_, so it must
    // not be kept across a call that could add another function and move the elements.
    std::vector<Binding*>& fnLocals(FuncInfo* fi) {
        for (auto& p : allFns_)
            if (p.first == fi) return p.second;
        allFns_.emplace_back(fi, std::vector<Binding*>{});
        return allFns_.back().second;
    }

    // Lookup waits until the whole body has been walked, so a name bound anywhere in a function is
    // local throughout it. In `print(x)` followed by `x = 1`, both refer to the local x, even if a
    // global x exists.
    void use(IdentExpr* id, Block* b, FnState* fs) { fs->uses.push_back({id, b}); }

    // Looks `name` up from block `b` outward, within function of `b` and
    // then enclosing functions. Resolves the identifier.
    void resolveUse(IdentExpr* id, Block* b) {
        FnState* fs = b->fn;
        // Within the function.
        for (Block* x = b; x && x->fn == fs; x = x->parent) {
            // Module names are left to the global lookup further down, which assigns Scope::Global
            // instead of queueing a local use.
            if (x == module_) break;
            auto it = x->names.find(id->name);
            if (it != x->names.end()) {
                localUses_.emplace_back(id, it->second);
                return;
            }
        }
        // Enclosing functions.
        int idx = freeVar(fs, id->name);
        if (idx >= 0) {
            id->scope = Scope::Free;
            id->index = idx;
            return;
        }
        auto g = module_->names.find(id->name);
        if (g != module_->names.end()) {
            id->scope = Scope::Global;
            id->index = g->second->index;
            return;
        }
        auto p = predeclared_.find(id->name);
        if (p != predeclared_.end()) {
            id->scope = Scope::Predeclared;
            id->index = p->second;
            return;
        }
        Value v;
        if (lookupUniversal(id->name, v)) {
            id->scope = Scope::Universal;
            // A universal name has no slot; its value is stored in the identifier itself.
            id->constant = v;
            return;
        }
        err(id->pos, "undefined: " + clipped(id->name));
    }

    // Returns the free-variable index of `name` in function `fs`, or -1 when
    // no enclosing function binds it.
    int freeVar(FnState* fs, const std::string& name) {
        auto have = fs->freeIndex.find(name);
        if (have != fs->freeIndex.end()) return have->second;
        Block* pb = fs->parentBlock;
        // Names at module level are globals and are never captured. The null case is the top-level
        // function, which has nothing around it.
        if (!pb || pb == module_) return -1;
        FnState* outer = pb->fn;
        for (Block* x = pb; x && x->fn == outer && x != module_; x = x->parent) {
            auto it = x->names.find(name);
            if (it != x->names.end()) {
                // Marks the owner's binding, not a copy, so the owner's reads and writes of the
                // name also end up with Scope::Cell.
                it->second->cell = true;
                int idx = int(fs->info->freevars.size());
                fs->info->freevars.push_back({name, Scope::Cell, it->second->index});
                fs->freeIndex[name] = idx;
                return idx;
            }
        }
        // The outer function may gain a free variable it does not mention itself. Its own reads
        // are already resolved by then, which is fine because entries are only appended and
        // existing indices stay valid.
        int oidx = freeVar(outer, name);
        if (oidx < 0) return -1;
        int idx = int(fs->info->freevars.size());
        fs->info->freevars.push_back({name, Scope::Free, oidx});
        fs->freeIndex[name] = idx;
        return idx;
    }

    // Requires the function's body to be fully walked. Nested functions come last, so they see
    // every name of the enclosing function, including those bound after the `def`.
    void finishFunction(FnState& fs) {
        for (auto& u : fs.uses) resolveUse(u.id, u.block);
        for (auto& [fi, blk] : fs.nested) {
            // Held by unique_ptr because blocks keep raw pointers to their FnState, which must
            // stay put while the vector grows.
            fnStates_.push_back(std::make_unique<FnState>(FnState{fi, blk, {}, {}, {}}));
            FnState* nf = fnStates_.back().get();
            resolveFunction(*nf);
        }
    }

    // Slots are laid out as named parameters, then *args, then **kwargs, then other locals. For
    // `def f(a, *args, b=1, **kw)`, a is 0, b is 1, args is 2 and kw is 3, with nparams 2 and
    // nkwonly 1.
    void resolveFunction(FnState& fs) {
        FuncInfo* fi = fs.info;
        fnLocals(fi);
        Block* b = newBlock(fs.parentBlock, &fs, false);
        bool seenOptional = false;
        Param* star = nullptr;
        IdentExpr* starStar = nullptr;
        int nkwonly = 0;
        for (auto& p : fi->params) {
            switch (p.kind) {
            case Param::Plain:
                if (starStar) err(p.id->pos, "required parameter may not follow **" + clipped(starStar->name));
                else if (star) nkwonly++;
                else if (seenOptional) err(p.id->pos, "required parameter may not follow optional");
                if (bind(p.id.get(), b)) err(p.id->pos, "duplicate parameter: " + clipped(p.id->name));
                break;
            case Param::Default:
                if (starStar) err(p.pos, "optional parameter may not follow **" + clipped(starStar->name));
                else if (star) nkwonly++;
                if (bind(p.id.get(), b)) err(p.pos, "duplicate parameter: " + clipped(p.id->name));
                seenOptional = true;
                break;
            case Param::Star:
                if (starStar) err(p.pos, "* parameter may not follow **" + clipped(starStar->name));
                else if (star) err(p.pos, "multiple * parameters not allowed");
                else star = &p;
                break;
            case Param::StarStar:
                if (starStar) err(p.pos, "multiple ** parameters not allowed");
                starStar = p.id.get();
                break;
            }
        }
        // Nothing but named parameters has been bound so far, so nlocals is their count,
        // keyword-only ones included. It has to be read before *args and **kwargs take slots.
        fi->nparams = fi->nlocals;
        for (int i = 0; i < fi->nparams; i++) fi->paramNames.push_back(internString(fi->localNames[i]));
        if (star) {
            if (star->id) {
                if (bind(star->id.get(), b)) err(star->id->pos, "duplicate parameter: " + clipped(star->id->name));
                fi->hasVarargs = true;
            } else if (nkwonly == 0) {
                err(star->pos, "bare * must be followed by keyword-only parameters");
            }
        }
        if (starStar) {
            if (bind(starStar, b)) err(starStar->pos, "duplicate parameter: " + clipped(starStar->name));
            fi->hasKwargs = true;
        }
        fi->nkwonly = nkwonly;
        // The body shares the parameters' block, so assigning to a parameter reuses its slot. The
        // loop depth restarts at 0: a `break` in a function defined inside a loop cannot refer to
        // that loop.
        stmts(fi->body, b, &fs, 0);
        finishFunction(fs);
    }

    void stmts(std::vector<StmtP>& ss, Block* b, FnState* fs, int loops) {
        for (auto& s : ss) stmt(s.get(), b, fs, loops);
    }

    // `loops` counts the loops around the statement within the current function; an `if` passes it
    // on unchanged.
    void stmt(Stmt* s, Block* b, FnState* fs, int loops) {
        bool top = b == module_;
        switch (s->kind) {
        case SK::Expr: expr(static_cast<ExprStmt*>(s)->x.get(), b, fs); break;
        case SK::Assign: {
            auto* a = static_cast<AssignStmt*>(s);
            expr(a->rhs.get(), b, fs);
            if (a->op == Tok::Eq) {
                assign(a->lhs.get(), b, fs, false);
            } else {
                // Augmented assignment reads then writes its target.
                if (a->lhs->kind == EK::Ident) {
                    auto* id = static_cast<IdentExpr*>(a->lhs.get());
                    if (top) {
                        auto it = module_->names.find(id->name);
                        if (it != module_->names.end())
                            err(id->pos, "cannot reassign global " + clipped(id->name) + " declared at " + posText(it->second->first));
                    }
                }
                // Inside a function, `x += 1` makes x a local just as `x = 1` does, even when a
                // global x exists.
                assign(a->lhs.get(), b, fs, true);
            }
            break;
        }
        case SK::Def: {
            auto* d = static_cast<DefStmt*>(s);
            for (auto& p : d->fn->params)
                if (p.dflt) expr(p.dflt.get(), b, fs);
            bind(d->name.get(), b);
            // The body is not walked yet. By the time it is, the function's own name is bound in
            // b, which is what lets it call itself.
            fs->nested.emplace_back(d->fn.get(), b);
            break;
        }
        case SK::If: {
            if (top) err(s->pos, "if statement not within a function");
            auto* i = static_cast<IfStmt*>(s);
            expr(i->cond.get(), b, fs);
            stmts(i->then, b, fs, loops);
            stmts(i->els, b, fs, loops);
            break;
        }
        case SK::For: {
            if (top) err(s->pos, "for loop not within a function");
            auto* f = static_cast<ForStmt*>(s);
            expr(f->x.get(), b, fs);
            assign(f->vars.get(), b, fs, false);
            stmts(f->body, b, fs, loops + 1);
            break;
        }
        case SK::While: {
            if (top) err(s->pos, "while loop not within a function");
            auto* w = static_cast<WhileStmt*>(s);
            expr(w->cond.get(), b, fs);
            stmts(w->body, b, fs, loops + 1);
            break;
        }
        case SK::Break:
            if (loops == 0) err(s->pos, "break not in a loop");
            break;
        case SK::Continue:
            if (loops == 0) err(s->pos, "continue not in a loop");
            break;
        case SK::Pass: break;
        case SK::Return: {
            // Tests the function rather than the block, which also makes it the check for any code
            // belonging to the top-level function.
            if (fs == topFn_) err(s->pos, "return statement not within a function");
            auto* r = static_cast<ReturnStmt*>(s);
            if (r->x) expr(r->x.get(), b, fs);
            break;
        }
        case SK::Load:
            if (!top) err(s->pos, "load statement within a function");
            break;
        }
    }

    // Binds the names in an assignment target, also for loop and comprehension variables. Only
    // plain identifiers, possibly nested in tuples, lists or parentheses, create bindings.
    void assign(Expr* lhs, Block* b, FnState* fs, bool augmented) {
        switch (lhs->kind) {
        case EK::Ident: {
            auto* id = static_cast<IdentExpr*>(lhs);
            if (augmented && b != module_) {
                // The read resolves to the same binding as the write.
                bind(id, b);
            } else {
                bind(id, b);
            }
            break;
        }
        // Storing into an element or attribute only reads the container, so `a[i] = v` queues uses
        // of a and i and does not make a local.
        case EK::Index: {
            auto* ix = static_cast<IndexExpr*>(lhs);
            expr(ix->x.get(), b, fs);
            expr(ix->idx.get(), b, fs);
            break;
        }
        case EK::Dot: expr(static_cast<DotExpr*>(lhs)->x.get(), b, fs); break;
        case EK::Tuple: case EK::List: {
            if (augmented) err(lhs->pos, "can't use tuple expression in augmented assignment");
            for (auto& e : static_cast<ListExpr*>(lhs)->elems) assign(e.get(), b, fs, false);
            break;
        }
        // The flag is passed through, so wrapping a tuple in parentheses does not get it past the
        // augmented assignment check.
        case EK::Paren: assign(static_cast<ParenExpr*>(lhs)->x.get(), b, fs, augmented); break;
        default: {
            const char* what = "expr";
            switch (lhs->kind) {
            case EK::Call: what = "callexpr"; break;
            case EK::Literal: what = "literal"; break;
            case EK::Binary: what = "binaryexpr"; break;
            case EK::Unary: what = "unaryexpr"; break;
            case EK::Slice: what = "sliceexpr"; break;
            case EK::Dict: what = "dictexpr"; break;
            case EK::Comp: what = "comprehension"; break;
            case EK::Lambda: what = "lambdaexpr"; break;
            case EK::Cond: what = "condexpr"; break;
            default: break;
            }
            // Reports where the target's text begins: `a + b = 1` gives "can't assign to
            // binaryexpr" at a.
            err(exprStart(lhs), std::string("can't assign to ") + what);
        }
        }
    }

    // Walks an expression without resolving anything yet: identifiers go to the use queue and
    // lambdas to the nested queue.
    void expr(Expr* e, Block* b, FnState* fs) {
        switch (e->kind) {
        case EK::Ident: use(static_cast<IdentExpr*>(e), b, fs); break;
        case EK::Literal: break;
        case EK::Unary: {
            auto* u = static_cast<UnaryExpr*>(e);
            if (u->x) expr(u->x.get(), b, fs);
            break;
        }
        case EK::Binary: {
            auto* x = static_cast<BinaryExpr*>(e);
            expr(x->x.get(), b, fs);
            expr(x->y.get(), b, fs);
            break;
        }
        case EK::Cond: {
            auto* c = static_cast<CondExpr*>(e);
            expr(c->cond.get(), b, fs);
            expr(c->t.get(), b, fs);
            expr(c->f.get(), b, fs);
            break;
        }
        case EK::Call: call(static_cast<CallExpr*>(e), b, fs); break;
        case EK::Dot: expr(static_cast<DotExpr*>(e)->x.get(), b, fs); break;
        case EK::Index: {
            auto* ix = static_cast<IndexExpr*>(e);
            expr(ix->x.get(), b, fs);
            expr(ix->idx.get(), b, fs);
            break;
        }
        case EK::Slice: {
            auto* s = static_cast<SliceExpr*>(e);
            expr(s->x.get(), b, fs);
            if (s->lo) expr(s->lo.get(), b, fs);
            if (s->hi) expr(s->hi.get(), b, fs);
            if (s->step) expr(s->step.get(), b, fs);
            break;
        }
        case EK::List: case EK::Tuple:
            for (auto& x : static_cast<ListExpr*>(e)->elems) expr(x.get(), b, fs);
            break;
        case EK::Dict:
            for (auto& [k, v] : static_cast<DictExpr*>(e)->entries) {
                expr(k.get(), b, fs);
                expr(v.get(), b, fs);
            }
            break;
        case EK::Comp: {
            auto* c = static_cast<CompExpr*>(e);
            // The first iterable is evaluated in the enclosing block.
            expr(c->clauses[0].x.get(), b, fs);
            // One block serves all clauses, so `[x for x in a for x in b]` uses a single slot for
            // x. In `[x for x in x]` the iterable was queued with the outer block and means the
            // outer x, while the body finds the new one.
            Block* cb = newBlock(b, fs, true);
            for (size_t i = 0; i < c->clauses.size(); i++) {
                auto& cl = c->clauses[i];
                if (cl.isFor) {
                    // Clause 0 is skipped because its iterable has already been queued against the
                    // enclosing block.
                    if (i > 0) expr(cl.x.get(), cb, fs);
                    assign(cl.vars.get(), cb, fs, false);
                } else {
                    expr(cl.x.get(), cb, fs);
                }
            }
            expr(c->body.get(), cb, fs);
            break;
        }
        case EK::Lambda: {
            auto* l = static_cast<LambdaExpr*>(e);
            for (auto& p : l->fn->params)
                if (p.dflt) expr(p.dflt.get(), b, fs);
            // A lambda is queued like a `def` but binds no name. One written inside a
            // comprehension gets that comprehension's block as parent and can capture its
            // variables.
            fs->nested.emplace_back(l->fn.get(), b);
            break;
        }
        case EK::Paren: expr(static_cast<ParenExpr*>(e)->x.get(), b, fs); break;
        }
    }

    // Enforces the argument order positional, named, *args, **kwargs, and records the call's
    // shape: npos counts the positional arguments, and simple is cleared by any other kind. `f(1,
    // k=2, *a, **kw)` is accepted with npos 1.
    void call(CallExpr* c, Block* b, FnState* fs) {
        expr(c->fn.get(), b, fs);
        bool seenVarargs = false, seenKwargs = false;
        std::map<std::string, bool> seenName;
        for (auto& a : c->args) {
            Pos pos = a->pos;
            // A named argument is represented as a Binary node with the Eq operator; its errors
            // should point at the name, not at the operator node.
            if (a->kind == EK::Binary && static_cast<BinaryExpr*>(a.get())->op == Tok::Eq) pos = static_cast<BinaryExpr*>(a.get())->x->pos;
            if (a->kind == EK::Unary && static_cast<UnaryExpr*>(a.get())->op == Tok::StarStar) {
                if (seenKwargs) err(pos, "multiple **kwargs not allowed");
                seenKwargs = true;
                c->simple = false;
                expr(a.get(), b, fs);
            } else if (a->kind == EK::Unary && static_cast<UnaryExpr*>(a.get())->op == Tok::Star) {
                if (seenKwargs) err(pos, "*args may not follow **kwargs");
                else if (seenVarargs) err(pos, "multiple *args not allowed");
                seenVarargs = true;
                c->simple = false;
                expr(a.get(), b, fs);
            } else if (a->kind == EK::Binary && static_cast<BinaryExpr*>(a.get())->op == Tok::Eq) {
                auto* be = static_cast<BinaryExpr*>(a.get());
                c->simple = false;
                if (seenKwargs) err(pos, "keyword argument may not follow **kwargs");
                else if (seenVarargs) err(pos, "keyword argument may not follow *args");
                auto* id = static_cast<IdentExpr*>(be->x.get());
                if (seenName[id->name]) err(id->pos, "keyword argument " + id->name + " repeated");
                seenName[id->name] = true;
                // Only the value is visited. The name refers to a parameter of the callee, and
                // treating it as a variable would raise "undefined" errors.
                expr(be->y.get(), b, fs);
            } else {
                c->npos++;
                if (seenVarargs) err(pos, "positional argument may not follow *args");
                else if (seenKwargs) err(pos, "positional argument may not follow **kwargs");
                else if (!seenName.empty()) err(pos, "positional argument may not follow named");
                expr(a.get(), b, fs);
            }
        }
    }

    File& file_;
    std::unordered_map<std::string, int> predeclared_;
    Block* module_ = nullptr;
    FnState* topFn_ = nullptr;
    // Blocks and bindings are owned through unique_ptr because raw pointers to them are held in
    // maps and queues while these vectors grow.
    std::vector<std::unique_ptr<Block>> blocks_;
    std::vector<std::unique_ptr<Binding>> bindings_;
    std::vector<std::unique_ptr<FnState>> fnStates_;
    // Each local identifier with its binding, waiting for run to write the final scope and slot.
    std::vector<std::pair<IdentExpr*, Binding*>> localUses_;
    std::vector<std::pair<FuncInfo*, Binding*>> cellMarks_;
    // Every function met, with its bindings in slot order; used to build cellLocals.
    std::vector<std::pair<FuncInfo*, std::vector<Binding*>>> allFns_;
};

}  // namespace

// Annotates `f` in place and throws SyntaxError at the first problem, in which case the tree is
// left partly annotated.
void resolve(File& f, const std::vector<std::string>& predeclared, const std::string& filename) {
    const std::string* saved = tlsFile;
    tlsFile = &filename;
    // A destructor does the restoring so that the previous file name also comes back when
    // SyntaxError is thrown, and an outer resolve on the same thread keeps its own name.
    struct Restore {
        const std::string* s;
        ~Restore() { tlsFile = s; }
    } restore{saved};
    Resolver(f, predeclared).run();
}

}  // namespace starlark
