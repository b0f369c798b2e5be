// Execution of parsed templates, with the reference's evaluation rules and
// error texts, and bounds on output size, steps and nesting.
#include <algorithm>

#include "common/budget.hpp"
#include "common/format.hpp"
#include "common/stack.hpp"
#include "templating/funcs.hpp"
#include "templating/tree.hpp"

namespace tavro::tmpl {

// Runs a parsed template against a data value and appends the text to the caller's string.
// Template::parse puts trees and functions into a shared Set; Template::execute finds the main
// tree there and hands it to a fresh State. In State, walk handles control flow and output and
// gives pipelines to evalPipeline, which feeds each command's result into the next through
// evalCommand and, for functions and methods, evalCall. These methods share one variable stack,
// the current node for error positions, and counters checked against Limits. errorf throws from
// whatever depth it is called, and execute turns that into a failed Status.
Result<std::shared_ptr<TreeSet>> parseTrees(const std::string& name, std::string_view text, const FuncMap& funcs);

namespace {

// Carries a failure from errorf up to Template::execute. It does not derive from std::exception,
// so execute needs a handler for it besides the one for library exceptions.
struct ExecError {
    std::string msg;
    Error cause;
};

enum class Flow { Normal, Break, Continue };

// Serves one execution. It holds references to the trees, functions, limits and output, so these
// must outlive it. After an ExecError the variable stack and template depth stay as they were at
// the throw, so the object must not be run again.
class State final : public CallContext {
public:
    State(const TreeSet& set, const FuncMap& funcs, const Limits& limits, std::string& out)
        : set_(set), funcs_(funcs), limits_(limits), out_(out) {}

    void run(const Tree* tree, const Val& data) {
        tmplName_ = tree->name;
        vars_.push_back({"$", data});
        walk(data, tree->root);
    }

private:
    const TreeSet& set_;
    const FuncMap& funcs_;
    const Limits& limits_;
    std::string& out_;
    // Text already in the caller's string does not count against the output limit. The initialiser
    // reads out_, and members are initialised in declaration order, so this must stay declared
    // after out_.
    size_t outStart_ = out_.size();
    std::string tmplName_;
    // The node errorf names as the place of failure. It is whatever at() was last given, so code
    // that has evaluated a child must call at() again before reporting about its own node.
    const Node* node_ = nullptr;
    std::vector<std::pair<std::string, Val>> vars_;
    int depth_ = 0;
    uint64_t steps_ = 0;
    uint64_t produced_ = 0;
    int nesting_ = 0;

    const Limits& limits() const override { return limits_; }

    // The value piped into a command. present tells a piped value that happens to be empty from no
    // piped value, which changes the argument count in evalCall.
    struct Final {
        bool present = false;
        Val v;
    };

    [[noreturn]] void errorf(const std::string& msg, Error cause = {}) {
        std::string location, context;
        if (!node_) {
            throw ExecError{"template: " + tmplName_ + ": " + msg, cause};
        }
        const std::string& text = *node_->tree->text;
        int pos = node_->pos;
        std::string_view before(text.data(), pos);
        size_t nl = before.rfind('\n');
        int byteNum = nl == std::string_view::npos ? pos : pos - static_cast<int>(nl + 1);
        int lineNum = 1 + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
        location = strprintf("%s:%d:%d", node_->tree->parseName, lineNum, byteNum);
        context = clipText(node_->str(), kMaxInputInError);
        // msg is appended after formatting and not used as part of the format, because it can hold
        // template text with percent signs.
        throw ExecError{strprintf("template: %s: executing %q at <%s>: ", location, tmplName_, context) + msg, cause};
    }

    void at(const Node* n) { node_ = n; }
    // Called for each node walked, command evaluated and range element, so a loop with an empty
    // body also uses up steps and polls the budget. The count is raised first: with maxSteps 3,
    // the fourth call fails.
    void step() {
        if (++steps_ > limits_.maxSteps) errorf(strprintf("evaluation exceeds the limit of %d steps", limits_.maxSteps));
        if (auto why = budgetPoll(); !why.empty()) errorf("template execution stopped: " + std::string(why));
    }
    // Checks before appending, so this run's text never exceeds maxOutput. A piece that does not
    // fit is left out whole, not cut.
    void write(std::string_view s) {
        if (out_.size() - outStart_ + s.size() > limits_.maxOutput) errorf(strprintf("output exceeds the limit of %d bytes", limits_.maxOutput));
        out_.append(s);
    }

    size_t mark() const { return vars_.size(); }
    void pop(size_t m) { vars_.resize(m); }
    // Searches from the top, so an assignment changes the innermost variable of that name, the
    // same one varValue reads.
    void setVar(const std::string& name, const Val& v) {
        for (size_t i = vars_.size(); i-- > 0;) {
            if (vars_[i].first == name) {
                vars_[i].second = v;
                return;
            }
        }
        errorf("undefined variable: " + name);
    }
    void setTopVar(size_t n, const Val& v) { vars_[vars_.size() - n].second = v; }
    Val varValue(const std::string& name) {
        for (size_t i = vars_.size(); i-- > 0;)
            if (vars_[i].first == name) return vars_[i].second;
        errorf("undefined variable: " + name);
    }

    // Bounds the native stack: every walk and pipeline level counts.
    struct Nest {
        State& s;
        // Must be a named local in the function it guards: the destructor gives the level back at
        // the end of the scope, also when an ExecError passes through. stackLow can end a run
        // before maxNesting is reached, with the same message.
        explicit Nest(State& st) : s(st) {
            if (++s.nesting_ > s.limits_.maxNesting || stackLow())
                s.errorf(strprintf("exceeded maximum nesting depth (%d)", s.limits_.maxNesting));
        }
        ~Nest() { --s.nesting_; }
    };

    // Variables declared by an action stay on the stack after walk returns, so later nodes of the
    // same list see them. The enclosing if, with, range or template call removes them.
    Flow walk(const Val& dot, const Node* node) {
        at(node);
        step();
        Nest nest(*this);
        switch (node->type) {
            case NT::Action: {
                Val val = evalPipeline(dot, node->pipe);
                if (node->pipe->decl.empty()) printValue(node, val);
                return Flow::Normal;
            }
            case NT::Break: return Flow::Break;
            case NT::Continue: return Flow::Continue;
            case NT::Comment: return Flow::Normal;
            case NT::If: case NT::With: return walkIfOrWith(node->type, dot, node);
            case NT::List:
                for (auto* n : node->nodes) {
                    Flow f = walk(dot, n);
                    if (f != Flow::Normal) return f;
                }
                return Flow::Normal;
            case NT::Range: return walkRange(dot, node);
            case NT::Template: walkTemplate(dot, node); return Flow::Normal;
            case NT::Text: write(node->text); return Flow::Normal;
            default: errorf("unknown node: " + clipText(node->str(), kMaxInputInError));
        }
    }

    // The mark is taken before the pipeline runs, so a variable declared in the condition is
    // visible in both branches and gone afterwards. Only the main branch of a with gets the tested
    // value as dot. The Flow is passed on because a break inside an if belongs to the range around
    // it.
    Flow walkIfOrWith(NT typ, const Val& dot, const Node* node) {
        size_t m = mark();
        Val val = evalPipeline(dot, node->pipe);
        auto [t, ok] = isTrue(indirectInterface(val));
        if (!ok) errorf(strprintf("if/with can't use %v", fmtArg(val)));
        Flow f = Flow::Normal;
        if (t) {
            f = walk(typ == NT::With ? val : dot, node->list);
        } else if (node->elseList) {
            f = walk(dot, node->elseList);
        }
        pop(m);
        return f;
    }

    // Uses two marks. m0 lies below the loop variables and restores the stack at the end; m lies
    // above them, so each pass drops what its body declared but keeps the loop variables. A Break
    // or Continue from the body ends here and Normal is returned, so an outer range goes on.
    Flow walkRange(const Val& dot, const Node* r) {
        at(r);
        size_t m0 = mark();
        Val val = evalPipeline(dot, r->pipe).concrete();
        size_t m = mark();
        bool broke = false;
        auto one = [&](const Val& index, const Val& elem) {
            step();
            // evalPipeline pushed the declared variables in order, so for "$i, $e :=" the element
            // is on top and the index just below it. A single declared name gets the element.
            if (!r->pipe->decl.empty()) setTopVar(1, elem);
            if (r->pipe->decl.size() > 1) setTopVar(2, index);
            Flow f = walk(elem, r->list);
            pop(m);
            if (f == Flow::Break) broke = true;
        };
        bool iterated = false;
        switch (val.k) {
            case Val::K::Slice: {
                Value holder = val.v;
                auto& a = holder.asArray();
                if (a.empty()) break;
                iterated = true;
                for (size_t i = 0; i < a.size() && !broke; ++i) one(Val::integer(static_cast<int64_t>(i)), Val::fromValue(a[i]));
                break;
            }
            case Val::K::Object: {
                if (val.obj->shape() != HostObject::Shape::Slice) errorf(strprintf("range can't iterate over %v", fmtIndirect(val)));
                auto list = val.obj;
                size_t n = list->size();
                if (n == 0) break;
                iterated = true;
                for (size_t i = 0; i < n && !broke; ++i) one(Val::integer(static_cast<int64_t>(i)), list->at(i));
                break;
            }
            case Val::K::Strings: {
                auto strs = val.strs;
                if (strs->empty()) break;
                iterated = true;
                for (size_t i = 0; i < strs->size() && !broke; ++i) one(Val::integer(static_cast<int64_t>(i)), Val::string((*strs)[i]));
                break;
            }
            case Val::K::Map: {
                Value holder = val.v;
                auto& o = holder.asObject();
                if (o.empty()) break;
                iterated = true;
                // Keys in sorted order; iterate over a snapshot of the keys so
                // that a body changing the map cannot invalidate the walk.
                std::vector<std::string> keys;
                keys.reserve(o.size());
                for (auto& [k, e] : o) keys.push_back(k);
                for (auto& k : keys) {
                    if (broke) break;
                    auto it = o.find(k);
                    Val e = it == o.end() ? Val() : Val::fromValue(it->second);
                    e.iface = true;
                    one(Val::string(k), e);
                }
                break;
            }
            case Val::K::Invalid: break;
            default: errorf(strprintf("range can't iterate over %v", fmtIndirect(val)));
        }
        // The flag is set before the first pass, so a break on the first element does not lead to
        // the else branch.
        if (!iterated && r->elseList) walk(dot, r->elseList);
        pop(m0);
        return Flow::Normal;
    }

    void walkTemplate(const Val& dot0, const Node* t) {
        at(t);
        auto it = set_.byName.find(t->text);
        if (it == set_.byName.end()) errorf("template " + quoteShort(t->text, kMaxInputInError) + " not defined");
        // With a limit of 2, calls pass at depth_ 0 and 1 and the third nested one fails, which
        // ends a template that keeps calling itself.
        if (depth_ >= limits_.maxTemplateDepth) errorf(strprintf("exceeded maximum template depth (%d)", limits_.maxTemplateDepth));
        // The argument has to be evaluated before the swap, while the caller's variables are in
        // place. The called template then starts with "$" alone, bound to its own dot, so it can
        // neither read nor change the caller's variables.
        Val dot = evalPipeline(dot0, t->pipe);
        std::vector<std::pair<std::string, Val>> saved;
        saved.swap(vars_);
        std::string savedName = tmplName_;
        vars_.push_back({"$", dot});
        tmplName_ = it->second->name;
        ++depth_;
        walk(dot, it->second->root);
        --depth_;
        tmplName_ = savedName;
        vars_.swap(saved);
    }

    // Runs the commands from left to right, each receiving the previous result as final. A null
    // pipe gives an empty value. Variables declared here are left on the stack for the enclosing
    // block to pop.
    Val evalPipeline(const Val& dot, const Node* pipe) {
        if (!pipe) return Val();
        at(pipe);
        Nest nest(*this);
        Final final;
        for (auto* cmd : pipe->nodes) {
            Val v = evalCommand(dot, cmd, final);
            if (v.iface) v = v.concrete();
            final.present = true;
            final.v = std::move(v);
        }
        for (auto* var : pipe->decl) {
            // The pipe's boolean marks an assignment, which changes an existing variable and fails
            // if there is none. A declaration pushes a new entry that may shadow an older one.
            if (pipe->boolean) setVar(var->ident[0], final.v);
            else vars_.push_back({var->ident[0], final.v});
        }
        return final.v;
    }

    void notAFunction(const std::vector<Node*>& args, const Final& final) {
        if (args.size() > 1 || final.present) errorf("can't give argument to non-function " + clipText(args[0]->str(), kMaxInputInError));
    }

    // Splits commands by whether the first node may take arguments. Fields, chains, functions and
    // variables get the argument list and the piped value passed on; the rest must stand alone,
    // which notAFunction enforces, so "3 | 4" is an error.
    Val evalCommand(const Val& dot, const Node* cmd, const Final& final) {
        step();
        const Node* first = cmd->nodes[0];
        switch (first->type) {
            case NT::Field: return evalFieldNode(dot, first, &cmd->nodes, final);
            case NT::Chain: return evalChainNode(dot, first, &cmd->nodes, final);
            case NT::Identifier: return evalFunction(dot, first, cmd, &cmd->nodes, final);
            case NT::Pipe:
                notAFunction(cmd->nodes, final);
                return evalPipeline(dot, first);
            case NT::Variable: return evalVariableNode(dot, first, &cmd->nodes, final);
            default: break;
        }
        at(first);
        notAFunction(cmd->nodes, final);
        switch (first->type) {
            case NT::Bool: return Val::boolean(first->boolean);
            case NT::Dot: return dot;
            case NT::Nil: errorf("nil is not a command");
            case NT::Number: return idealConstant(first);
            case NT::String: return Val::string(first->text);
            default: break;
        }
        errorf("can't evaluate command " + quoteShort(first->str(), kMaxInputInError));
    }

    // Chooses the kind from the literal's spelling as well as its flags. With isFloat set, "2.0"
    // and "1e3" become floating. In "0x1e" the e is a digit, and in a quoted rune it is the
    // character itself, so both are kept out of the float test; "0x1p4" has a real exponent and is
    // let in.
    Val idealConstant(const Node* c) {
        at(c);
        const std::string& t = c->quoted;
        bool isHexInt = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') && t.find_first_of("pP") == std::string::npos;
        bool isRuneInt = !t.empty() && t[0] == '\'';
        if (c->isComplex) return Val::complex(c->c128.real(), c->c128.imag());
        if (c->isFloat && !isHexInt && !isRuneInt && t.find_first_of(".eEpP") != std::string::npos) return Val::floating(c->f64);
        if (c->isInt) return Val::integer(c->i64);
        if (c->isUint) errorf(t + " overflows int");
        return Val();
    }

    Val evalFieldNode(const Val& dot, const Node* field, const std::vector<Node*>* args, const Final& final) {
        at(field);
        return evalFieldChain(dot, dot, field, field->ident, 0, args, final);
    }

    Val evalChainNode(const Val& dot, const Node* chain, const std::vector<Node*>* args, const Final& final) {
        at(chain);
        if (chain->node->type == NT::Nil) errorf("indirection through explicit nil in " + clipText(chain->str(), kMaxInputInError));
        Val pipe = evalArg(dot, nullptr, chain->node);
        return evalFieldChain(dot, pipe, chain, chain->ident, 0, args, final);
    }

    Val evalVariableNode(const Val& dot, const Node* variable, const std::vector<Node*>* args, const Final& final) {
        at(variable);
        Val value = varValue(variable->ident[0]);
        if (variable->ident.size() == 1) {
            static const std::vector<Node*> none;
            notAFunction(args ? *args : std::vector<Node*>{const_cast<Node*>(variable)}, final);
            return value;
        }
        return evalFieldChain(dot, value, variable, variable->ident, 1, args, final);
    }

    // Only the last name can take arguments or the piped value; those before it are plain lookups.
    // For ".A.B x", A is read from dot without arguments, then B from that result with x. from is
    // 1 for variables, whose first name is the variable itself.
    Val evalFieldChain(const Val& dot, Val receiver, const Node* node, const std::vector<std::string>& ident, size_t from,
                       const std::vector<Node*>* args, const Final& final) {
        size_t n = ident.size();
        for (size_t i = from; i + 1 < n; ++i) receiver = evalField(dot, ident[i], node, nullptr, Final{}, receiver);
        return evalField(dot, ident[n - 1], node, args, final, receiver);
    }

    Val evalFunction(const Val& dot, const Node* node, const Node* cmd, const std::vector<Node*>* args, const Final& final) {
        at(node);
        const std::string& name = node->text;
        // The function map is searched first, so an entry there replaces a built-in of the same
        // name. BI::None makes evalCall use the entry's own fn.
        if (auto it = funcs_.find(name); it != funcs_.end()) return evalCall(dot, it->second, BI::None, cmd, name, args, final);
        if (const Builtin* b = findBuiltin(name)) return evalCall(dot, b->sig, b->id, cmd, name, args, final);
        errorf(quoteShort(name, kMaxInputInError) + " is not a defined function");
    }

    // A method wins over a field or key of the same name. A key missing from a map gives an empty
    // value, while a name not found on other kinds is an error.
    Val evalField(const Val& dot, const std::string& fieldName, const Node* node, const std::vector<Node*>* args, const Final& final,
                  const Val& receiver) {
        if (isZero(receiver)) return Val();
        std::string typ = receiver.typeName();
        if (receiver.iface && !receiver.valid()) errorf("nil pointer evaluating " + typ + "." + clipText(fieldName, kMaxInputInError));
        Val r = receiver.concrete();
        // Methods first.
        if (r.k == Val::K::Object) {
            if (const HostFunc* m = r.obj->method(fieldName)) return evalCall(dot, *m, BI::None, node, fieldName, args, final, &r);
        }
        if (r.k == Val::K::Time) {
            if (const HostFunc* m = timeMethod(fieldName)) return evalCall(dot, *m, BI::None, node, fieldName, args, final, &r);
        }
        bool hasArgs = (args && args->size() > 1) || final.present;
        switch (r.k) {
            case Val::K::Object: {
                Val f;
                if (r.obj->field(fieldName, f)) {
                    if (hasArgs) errorf(fieldName + " has arguments but cannot be invoked as function");
                    return f;
                }
                if (r.obj->hasUnexportedField(fieldName)) errorf(clipText(fieldName, kMaxInputInError) + " is an unexported field of struct type " + typ);
                break;
            }
            case Val::K::Map: {
                if (hasArgs) errorf(clipText(fieldName, kMaxInputInError) + " is not a method but has arguments");
                const Value* e = r.v.find(fieldName);
                if (!e) return Val();
                return Val::fromValue(*e);
            }
            default: break;
        }
        errorf("can't evaluate field " + clipText(fieldName, kMaxInputInError) + " in type " + typ);
    }

    // Checks a value against a parameter type; a null typ accepts everything. For Any and RValue a
    // value stays wrapped as it is. For String and Object, a wrapped value is unwrapped and tried
    // again, so a string inside an interface fails the first test and passes the second.
    Val validateType(const Val& value, const PType* typ) {
        if (isZero(value)) {
            if (!typ) return value;
            if (canBeNil(*typ)) return Val();
            errorf("invalid value; expected " + ptypeName(*typ));
        }
        if (!typ || *typ == PType::Any || *typ == PType::RValue) return value;
        Val v = value;
        auto assignable = [&](const Val& x) {
            if (x.iface) return false;
            if (*typ == PType::String) return x.k == Val::K::String;
            return x.k == Val::K::Object && x.obj->typeName() == typ->object;
        };
        if (!assignable(v)) {
            if (v.iface && v.valid()) {
                v = v.concrete();
                if (assignable(v)) return v;
            }
            errorf("wrong type for value; expected " + ptypeName(*typ) + "; got " + v.typeName());
        }
        return v;
    }

    // Nodes that compute something are evaluated and their result goes through validateType.
    // Literals are judged by node type alone, so the number 5 for a String parameter fails and is
    // not converted.
    Val evalArg(const Val& dot, const PType* typ, const Node* n) {
        at(n);
        switch (n->type) {
            case NT::Dot: return validateType(dot, typ);
            case NT::Nil:
                if (typ && canBeNil(*typ)) return Val();
                errorf("cannot assign nil to " + (typ ? ptypeName(*typ) : std::string("<nil>")));
            case NT::Field: {
                std::vector<Node*> self{const_cast<Node*>(n)};
                return validateType(evalFieldNode(dot, n, &self, Final{}), typ);
            }
            case NT::Variable: return validateType(evalVariableNode(dot, n, nullptr, Final{}), typ);
            case NT::Pipe: return validateType(evalPipeline(dot, n), typ);
            case NT::Identifier: return validateType(evalFunction(dot, n, n, nullptr, Final{}), typ);
            case NT::Chain: return validateType(evalChainNode(dot, n, nullptr, Final{}), typ);
            default: break;
        }
        PType t = typ ? *typ : PType::Any;
        switch (t.kind) {
            case PType::String:
                at(n);
                if (n->type == NT::String) return Val::string(n->text);
                errorf("expected string; found " + clipText(n->str(), kMaxInputInError));
            case PType::Any: case PType::RValue:
                at(n);
                switch (n->type) {
                    case NT::Bool: return Val::boolean(n->boolean);
                    case NT::Number: return idealConstant(n);
                    case NT::String: return Val::string(n->text);
                    default: errorf("can't handle assignment of " + clipText(n->str(), kMaxInputInError) + " to empty interface argument");
                }
            case PType::Object: break;
        }
        errorf("can't handle " + clipText(n->str(), kMaxInputInError) + " for arg of type " + ptypeName(t));
    }

    // Calls a function, or a method when `receiver` is given (the receiver
    // then comes first in the arguments the function gets).
    Val evalCall(const Val& dot, const HostFunc& fun, BI bi, const Node* node, const std::string& name, const std::vector<Node*>* args,
                 const Final& final, const Val* receiver = nullptr) {
        std::vector<const Node*> argNodes;
        if (args)
            for (size_t i = 1; i < args->size(); ++i) argNodes.push_back((*args)[i]);
        size_t numIn = argNodes.size() + (final.present ? 1 : 0);
        size_t numFixed = argNodes.size();
        size_t nParams = fun.params.size();
        // The last parameter of a variadic function may match no argument: with {String, Any},
        // numFixed is 1 and a single argument is enough.
        if (fun.variadic) {
            numFixed = nParams - 1;
            if (numIn < numFixed)
                errorf(strprintf("wrong number of args for %s: want at least %d got %d", name, static_cast<int>(nParams - 1), static_cast<int>(argNodes.size())));
        } else if (numIn != nParams) {
            errorf(strprintf("wrong number of args for %s: want %d got %d", name, static_cast<int>(nParams), static_cast<int>(numIn)));
        }
        // These two are handled here because the arguments must be evaluated one by one. "or"
        // returns the first true value and "and" the first false one, and arguments after it are
        // not evaluated, even if they would fail. If none decides, the last value is the result,
        // which is the piped one when present.
        if (bi == BI::And || bi == BI::Or) {
            PType rv = PType::RValue;
            Val v;
            for (auto* a : argNodes) {
                v = evalArg(dot, &rv, a);
                if (truth(v) == (bi == BI::Or)) return v;
            }
            if (final.present) v = validateType(final.v, &rv);
            return v;
        }
        std::vector<Val> argv(numIn);
        size_t i = 0;
        for (; i < numFixed && i < argNodes.size(); ++i) argv[i] = evalArg(dot, &fun.params[i], argNodes[i]);
        if (fun.variadic)
            for (; i < argNodes.size(); ++i) argv[i] = evalArg(dot, &fun.params.back(), argNodes[i]);
        if (final.present) {
            PType t = fun.params.back();
            // A piped value can land on a fixed parameter. For {String, Any} with nothing but a
            // piped value, numIn - 1 = 0 is below numFixed = 1, so it is checked as String; after
            // one written argument it is checked as Any.
            if (fun.variadic && numIn - 1 < numFixed) t = fun.params[numIn - 1];
            argv[i] = validateType(final.v, &t);
        }
        // The receiver is added only now, because the count and type checks above cover declared
        // parameters alone.
        if (receiver) argv.insert(argv.begin(), *receiver);
        Result<Val> res = bi == BI::None ? fun.fn(argv) : callBuiltin(bi, argv, *this);
        if (!res) {
            // Evaluating the arguments moved node_, so it is set back to the call.
            at(node);
            errorf("error calling " + name + ": " + res.error().message(), res.error());
        }
        if (res->k == Val::K::String) {
            // Text made by functions counts against a budget, so that a loop
            // building large texts it never writes still ends soon.
            produced_ += res->s.size();
            if (produced_ > limits_.maxOutput * 16) {
                at(node);
                errorf(strprintf("evaluation produced more than %d bytes of text", limits_.maxOutput * 16));
            }
        }
        return std::move(*res);
    }

    // A value about to be printed: a configuration value that nests too
    // deeply, contains itself, or would print more nodes than the output may
    // hold (a node shared in many places prints each time) fails.
    const Val& printable(const Val& v) override {
        const Value* tree = v.k == Val::K::Map || v.k == Val::K::Slice ? &v.v : v.k == Val::K::Object ? v.obj->printedValue() : nullptr;
        if (!tree) return v;
        TreeSize size = treeSize(*tree, limits_.maxValueDepth, limits_.maxOutput);
        if (size.cycle) errorf("value contains itself");
        if (size.depth > limits_.maxValueDepth) errorf(strprintf("value nested deeper than %d levels", limits_.maxValueDepth));
        if (size.nodes > limits_.maxOutput) errorf(strprintf("output exceeds the limit of %d bytes", limits_.maxOutput));
        return v;
    }

    void printValue(const Node* n, const Val& v) {
        at(n);
        if (!v.valid()) {
            write("<no value>");
            return;
        }
        if (v.k == Val::K::String) {
            write(v.s);
            return;
        }
        // The size check comes first because sprintValues builds the whole text in memory before
        // write can measure it.
        printable(v);
        write(sprintValues({fmtIndirect(v)}, false));
    }
};

}  // namespace

struct Template::Set {
    std::shared_ptr<TreeSet> trees;
    std::shared_ptr<const FuncMap> funcs;
    std::string name;
};

Result<Template> Template::parse(std::string name, std::string_view text, std::shared_ptr<const FuncMap> funcs) {
    // An empty map in place of null lets the parser call below and State dereference funcs. Both
    // name and funcs are used for parsing before they are moved into the set.
    if (!funcs) funcs = std::make_shared<const FuncMap>();
    auto trees = parseTrees(name, text, *funcs);
    if (!trees) return fail(trees.error());
    auto set = std::make_shared<Set>();
    set->trees = std::move(*trees);
    set->funcs = std::move(funcs);
    set->name = std::move(name);
    Template t;
    t.set_ = std::move(set);
    return t;
}

// Text written before a failure stays in out, so a caller that does not want partial output has to
// discard it.
Status Template::execute(std::string& out, const Val& data, const Limits& limits) const {
    auto it = set_->trees->byName.find(set_->name);
    if (it == set_->trees->byName.end() || !it->second->root)
        return fail(Error(strprintf("template: %s: %q is an incomplete or empty template", set_->name, set_->name)));
    State st(*set_->trees, *set_->funcs, limits, out);
    try {
        st.run(it->second, data);
    } catch (ExecError& e) {
        // Only evalCall passes a cause, namely the error a called function returned. It is handed
        // on with the message and not reduced to text.
        if (e.cause) return fail(Error::wrap(std::move(e.msg), e.cause));
        return fail(Error(std::move(e.msg)));
    } catch (const std::exception& e) {
        // Out of memory and the like: an error of this rendering only.
        return fail(Error(strprintf("template: %s: %s", set_->name, e.what())));
    }
    return {};
}

}  // namespace tavro::tmpl
