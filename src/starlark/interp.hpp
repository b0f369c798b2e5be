// The tree-walking evaluator over the resolved syntax tree.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "starlark/ast.hpp"
#include "starlark/starlark.hpp"

namespace starlark {

struct Module {
    File file;
    std::string filename;
    std::vector<Value> globals;
    std::vector<Value> predeclared;
};

struct FunctionObj : Object, Tracked {
    FuncInfo* fn;
    std::shared_ptr<Module> module;
    std::vector<Value> defaults;  // Unbound marks a mandatory keyword-only parameter
    std::vector<Value> freevars;  // cells
    FunctionObj() : Object(Tag::Function), Tracked(this) {}
    // The module holds the function among its globals: that cycle goes too.
    void dropRefs() override {
        std::vector<Value>().swap(defaults);
        std::vector<Value>().swap(freevars);
        module.reset();
    }
};

struct Frame {
    FuncInfo* fn = nullptr;
    const std::shared_ptr<Module>* mod = nullptr;  // module of the running function
    const std::string* name = nullptr;  // built-in frames
    Value* locals = nullptr;
    Value* free = nullptr;
    Pos pos;
    Value ret;
};

extern thread_local Interp* tlsInterp;

enum class Flow { Normal, Break, Continue, Return };

class Interp {
public:
    Interp(std::shared_ptr<Module> m, const Options& o) : mod_(std::move(m)), opts_(o), budget_(tavro::Budget::current()) {}

    void runModule();
    Value call(const Value& fn, Args& args, Kwargs& kwargs);
    // Every statement, loop iteration and call: the step bound, the run's
    // memory and its stop flag (CPU time, cancel).
    void step() {
        if (++steps_ > opts_.maxSteps || (budget_ && !budget_->poll().empty())) slowCheck();
    }
    void print(const std::string& s) {
        if (opts_.print) opts_.print(s);
    }
    // Calls `f(elem)` for every element of an iterable value.
    template <class F>
    void iterate(const Value& x, F&& f);
    std::vector<Value> toVector(const Value& x, const char* what = nullptr);
    std::string backtrace(const std::string& msg) const;
    void captureStack();
    Frame* top() { return stack_.back(); }
    const Options& options() const { return opts_; }
    std::vector<Frame*> stack_;

private:
    void slowCheck();
    // Fails the run before native recursion (nested calls and expressions)
    // can exhaust the thread's stack.
    void checkStack();
    Flow exec(const std::vector<StmtP>& body, Frame& fr);
    Flow execStmt(Stmt* s, Frame& fr);
    Value eval(Expr* e, Frame& fr);
    Value evalCall(CallExpr* c, Frame& fr);
    Value callValue(const Value& fn, CallExpr* c, Frame& fr);
    Value evalComp(CompExpr* c, Frame& fr);
    void compClause(CompExpr* c, size_t i, Frame& fr, Value& out);
    void assign(Expr* lhs, const Value& v, Frame& fr);
    Value makeFunction(FuncInfo* fi, Frame& fr);
    Value callFunction(FunctionObj* f, Args& args, Kwargs& kwargs);
    Value callFunctionSimple(FunctionObj* f, CallExpr* c, Frame& fr);
    Value runFunction(FunctionObj* f, Value* locals);
    Value lookupVar(IdentExpr* id, Frame& fr);

    std::shared_ptr<Module> mod_;
    Options opts_;
    bool captured_ = false;
    std::vector<std::string> trace_;
    std::string traceBuiltin_;
    int64_t steps_ = 0;
    tavro::Budget* budget_;
};

// Operators shared by the evaluator and the built-ins.
Value binaryOp(Tok op, const Value& x, const Value& y);
Value unaryOp(Tok op, const Value& x);
Value getIndex(const Value& x, const Value& k);
void setIndex(const Value& x, const Value& k, const Value& v);
Value getAttr(const Value& x, const std::string& name);
// "T has no .name field or method", with a spelling hint when one is near.
std::string noAttrMessage(const Value& x, const std::string& name);
Value sliceOf(const Value& x, const Value& lo, const Value& hi, const Value& step);
bool containsOp(const Value& container, const Value& x);
// Converts an Int to int64 or throws with `what`.
int64_t toInt64(const Value& v, const char* what);
// Resolves an index against a length, Python style; false when out of range.
void checkMutable(const Value& container, const char* verb);
int64_t len(const Value& v);  // -1 when the value has no length

template <class F>
void Interp::iterate(const Value& x, F&& f) {
    switch (x.tag()) {
    case Tag::List: {
        auto* l = x.as<ListObj>();
        l->iterating++;
        try {
            for (size_t i = 0; i < l->elems.size(); i++) {
                tick();
                Value e = l->elems[i];
                f(e);
            }
        } catch (...) {
            l->iterating--;
            throw;
        }
        l->iterating--;
        return;
    }
    case Tag::Tuple: {
        Value keep = x;
        for (auto& e : x.as<TupleObj>()->elems) {
            tick();
            f(e);
        }
        return;
    }
    case Tag::Dict: case Tag::Set: {
        auto* fz = x.as<Freezable>();
        const HashTable& t = x.tag() == Tag::Dict ? x.as<DictObj>()->t : x.as<SetObj>()->t;
        fz->iterating++;
        try {
            auto& raw = t.raw();
            for (size_t i = 0; i < raw.size(); i++) {
                if (!raw[i].live) continue;
                tick();
                Value k = raw[i].k;
                f(k);
            }
        } catch (...) {
            fz->iterating--;
            throw;
        }
        fz->iterating--;
        return;
    }
    case Tag::Range: {
        auto* r = x.as<RangeObj>();
        for (int64_t i = 0; i < r->len; i++) {
            tick();
            Value e = Value::integer(r->start + i * r->step);
            f(e);
        }
        return;
    }
    case Tag::Custom: {
        auto* c = x.as<CustomObj>();
        if (!c->iterable()) break;
        Value keep = x;
        c->iterBegin();
        try {
            size_t pos = 0;
            Value e;
            while (c->iterNext(pos, e)) {
                tick();
                f(e);
            }
        } catch (...) {
            c->iterEnd();
            throw;
        }
        c->iterEnd();
        return;
    }
    default:
        break;
    }
    throwError(typeName(x) + " value is not iterable");
}

}  // namespace starlark
