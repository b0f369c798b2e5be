// The parser of the text-template language, kept close to the reference's
// structure so that positions, line numbers and error texts agree.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/format.hpp"
#include "common/stack.hpp"
#include "common/utf8.hpp"
#include "templating/lexer.hpp"
#include "templating/strconv.hpp"
#include "templating/tree.hpp"

namespace tavro::tmpl {
namespace {

// Whether an int64 (a uint64) holds `f` exactly. Converting a double out of
// the type's range is undefined, so the range is checked first (2^63 itself
// is not an int64; NaN is neither).
bool exactInt64(double f) { return f >= -0x1p63 && f < 0x1p63 && static_cast<double>(static_cast<int64_t>(f)) == f; }
// Negative zero passes the range check and is held as 0.
bool exactUint64(double f) { return f >= 0 && f < 0x1p64 && static_cast<double>(static_cast<uint64_t>(f)) == f; }

// Thrown by Parser::errorf to leave the recursive descent at any depth, and turned into a failed
// Result by parseTrees.
struct ParseError {
    std::string msg;
};

// Recursive descent over the items, one Parser per tree. A nested define or block gets its own
// Parser on the same lexer, while lookahead tokens stay private to each. Control may therefore
// pass between parsers only when no token is waiting: just after the define keyword or after a
// closing delimiter.
class Parser {
public:
    Parser(std::string name, Lexer& lex, TreeSet& set, const FuncMap& funcs, std::shared_ptr<const std::string> text, std::string parseName, int depth)
        : lex_(lex), set_(set), funcs_(funcs), depth_(depth) {
        set_.trees.push_back(Tree{});
        // The pointer is kept while nested parsers append further trees, so the container must not
        // move its elements when it grows.
        tree_ = &set_.trees.back();
        tree_->name = std::move(name);
        tree_->parseName = std::move(parseName);
        tree_->text = std::move(text);
        // Each tree starts with $ alone; variables of the surrounding template are not visible
        // inside a define or block.
        vars_ = {"$"};
    }

    void parseTop() {
        tree_->root = newNode(NT::List, peek().pos);
        while (peek().typ != IT::EOF_) {
            if (peek().typ == IT::LeftDelim) {
                Item delim = next();
                // Only here, at the top level, is define accepted; inside a control body the
                // keyword reaches pipeline() and is refused as unexpected.
                if (nextNonSpace().typ == IT::Define) {
                    Parser def("definition", lex_, set_, funcs_, tree_->text, tree_->parseName, depth_);
                    def.parseDefinition();
                    continue;
                }
                // Gives back the delimiter and the token after it. Spaces between the two are
                // gone, which does not matter since textOrAction() skips them anyway.
                backup2(delim);
            }
            Node* n = textOrAction();
            // An end or else that reaches this level closes nothing, because control bodies and
            // definitions consume their own.
            if (n->type == NT::End || n->type == NT::Else) errorf("unexpected " + clipText(n->str(), kMaxInputInError));
            tree_->root->nodes.push_back(n);
        }
        add();
    }

private:
    Lexer& lex_;
    TreeSet& set_;
    const FuncMap& funcs_;
    Tree* tree_;
    // Lookahead kept as a stack: token_[peekCount_ - 1] is handed out next, and token_[0] is the
    // newest item read from the lexer.
    Item token_[3];
    int peekCount_ = 0;
    std::vector<std::string> vars_;
    int actionLine_ = 0;
    // Number of range bodies around the current position. A nested Parser starts at 0, so a break
    // inside a block cannot refer to a range outside it.
    int rangeDepth_ = 0;
    // Handed on to nested parsers, so a block or definition continues the count instead of
    // starting afresh.
    int depth_;  // nesting of parenthesised pipelines and control blocks
    static constexpr int kMaxNesting = 500;

    // Reports the line of token_[0], the newest item read, even when an older token has been put
    // back.
    [[noreturn]] void errorf(const std::string& msg) {
        throw ParseError{strprintf("template: %s:%d: %s", tree_->parseName, token_[0].line, msg)};
    }

    // Nodes live in the set's arena and are linked by plain pointers, so nothing frees them singly
    // and the arena must keep them in place as it grows.
    Node* newNode(NT t, int pos) {
        set_.arena.emplace_back();
        Node* n = &set_.arena.back();
        n->type = t;
        n->pos = pos;
        n->tree = tree_;
        return n;
    }

    Item next() {
        if (peekCount_ > 0) --peekCount_;
        else token_[0] = lex_.nextItem();
        return token_[peekCount_];
    }
    // Valid only for the token next() has just returned, which still sits in its slot.
    void backup() { ++peekCount_; }
    void backup2(const Item& t1) {
        token_[1] = t1;
        peekCount_ = 2;
    }
    // Afterwards next() yields t2, then t1, then the item still in token_[0]; the arguments are
    // thus in source order.
    void backup3(const Item& t2, const Item& t1) {
        token_[1] = t1;
        token_[2] = t2;
        peekCount_ = 3;
    }
    Item peek() {
        if (peekCount_ > 0) return token_[peekCount_ - 1];
        peekCount_ = 1;
        token_[0] = lex_.nextItem();
        return token_[0];
    }
    Item nextNonSpace() {
        Item t;
        for (;;) {
            t = next();
            if (t.typ != IT::Space) break;
        }
        return t;
    }
    // Puts back only the token found; the spaces before it are lost. Code that needs to know about
    // a space must call peek() first.
    Item peekNonSpace() {
        Item t = nextNonSpace();
        backup();
        return t;
    }
    Item expect(IT expected, const std::string& context) {
        Item t = nextNonSpace();
        if (t.typ != expected) unexpected(t, context);
        return t;
    }
    Item expectOneOf(IT e1, IT e2, const std::string& context) {
        Item t = nextNonSpace();
        if (t.typ != e1 && t.typ != e2) unexpected(t, context);
        return t;
    }
    // For an error item the lexer's message is the text, and the start of the action is added if
    // it lies on another line.
    [[noreturn]] void unexpected(const Item& token, const std::string& context) {
        if (token.typ == IT::Error) {
            std::string extra;
            if (actionLine_ != 0 && actionLine_ != token.line) {
                extra = strprintf(" in action started at %s:%d", tree_->parseName, actionLine_);
                // The message already ends in " action", so the first 10 characters, " in action",
                // are cut: "unclosed action" goes on with " started at" and the place.
                if (token.val.size() >= 7 && token.val.compare(token.val.size() - 7, 7, " action") == 0) extra = extra.substr(10);
            }
            errorf(token.str() + extra);
        }
        errorf("unexpected " + token.str() + " in " + context);
    }

    // An empty tree never replaces one with content, and content may replace an empty tree. Two
    // definitions of one name, both with content, are an error.
    void add() {
        auto it = set_.byName.find(tree_->name);
        if (it == set_.byName.end() || isEmptyTree(it->second->root)) {
            set_.byName[tree_->name] = tree_;
            return;
        }
        if (!isEmptyTree(tree_->root)) errorf("template: multiple definition of template " + quote(tree_->name));
    }

    // Starts after the define keyword. The tree's provisional name is replaced before add(), which
    // files the tree under that name.
    void parseDefinition() {
        const std::string context = "define clause";
        Item name = expectOneOf(IT::String, IT::RawString, context);
        auto s = unquote(name.val);
        if (!s) errorf(s.error().message());
        tree_->name = *s;
        expect(IT::RightDelim, context);
        auto [list, end] = itemList();
        tree_->root = list;
        if (end->type != NT::End) errorf("unexpected " + clipText(end->str(), kMaxInputInError) + " in " + context);
        add();
    }

    // Returns the list together with the End or Else node that closed it. That node is not in the
    // list; the caller decides whether it is acceptable. Running out of input is an error here,
    // since some construct is still open.
    std::pair<Node*, Node*> itemList() {
        Node* list = newNode(NT::List, peekNonSpace().pos);
        while (peekNonSpace().typ != IT::EOF_) {
            Node* n = textOrAction();
            if (n->type == NT::End || n->type == NT::Else) return {list, n};
            list->nodes.push_back(n);
        }
        errorf("unexpected EOF");
    }

    Node* textOrAction() {
        Item token = nextNonSpace();
        switch (token.typ) {
            case IT::Text: {
                Node* n = newNode(NT::Text, token.pos);
                n->text = token.val;
                return n;
            }
            case IT::LeftDelim: {
                // Remembered so that unexpected() can name the line where an action began; 0 means
                // that no action is open.
                actionLine_ = token.line;
                Node* n = action();
                actionLine_ = 0;
                return n;
            }
            default: unexpected(token, "input");
        }
    }

    Node* action() {
        Item token = nextNonSpace();
        switch (token.typ) {
            case IT::Block: return blockControl();
            case IT::Break: return breakControl(token.pos, NT::Break, "{{break}}");
            case IT::Continue: return breakControl(token.pos, NT::Continue, "{{continue}}");
            case IT::Else: return elseControl();
            case IT::End: return newNode(NT::End, expect(IT::RightDelim, "end").pos);
            case IT::If: return control(NT::If, true, "if");
            case IT::Range: return control(NT::Range, false, "range");
            case IT::Template: return templateControl();
            case IT::With: return control(NT::With, false, "with");
            default: break;
        }
        // No keyword, so the token is the first of an ordinary pipeline and goes back. Variables
        // declared by that pipeline stay in scope until the enclosing control() drops them.
        backup();
        Item t = peek();
        Node* a = newNode(NT::Action, t.pos);
        a->pipe = pipeline("command", IT::RightDelim);
        return a;
    }

    Node* breakControl(int pos, NT type, const std::string& ctx) {
        Item token = nextNonSpace();
        if (token.typ != IT::RightDelim) unexpected(token, ctx);
        if (rangeDepth_ == 0) errorf(ctx + " outside {{range}}");
        return newNode(type, pos);
    }

    // Parses up to and including the end token, which is a closing delimiter or, for a
    // parenthesised pipeline, a right paren. The depth is lowered only on the normal return; an
    // error abandons the whole parse.
    Node* pipeline(const std::string& context, IT end) {
        if (++depth_ > kMaxNesting || stackLow()) errorf("nesting too deep");
        Item token = peekNonSpace();
        Node* pipe = newNode(NT::Pipe, token.pos);
    decls:
        // A leading variable is either a declaration or the first operand, and only the token
        // after it tells. That takes a lookahead of three: the variable, a possible space and what
        // follows.
        if (Item v = peekNonSpace(); v.typ == IT::Variable) {
            next();
            Item tokenAfterVariable = peek();
            Item nx = peekNonSpace();
            if (nx.typ == IT::Assign || nx.typ == IT::Declare) {
                // On a Pipe node this flag marks an assignment with = as opposed to a declaration
                // with :=.
                pipe->boolean = nx.typ == IT::Assign;
                nextNonSpace();
                pipe->decl.push_back(newVariable(v.pos, v.val));
                vars_.push_back(v.val);
            } else if (nx.typ == IT::Char && nx.val == ",") {
                nextNonSpace();
                pipe->decl.push_back(newVariable(v.pos, v.val));
                vars_.push_back(v.val);
                // Only range takes two variables. For $i, $v := .L the first pass stores $i at the
                // comma and jumps back, and the second stores $v at the := sign. A further comma
                // finds two entries and fails.
                if (context == "range" && pipe->decl.size() < 2) {
                    switch (peekNonSpace().typ) {
                        case IT::Variable: case IT::RightDelim: case IT::RightParen: goto decls;
                        default: errorf("range can only initialize variables");
                    }
                }
                errorf("too many declarations in " + context);
            } else if (tokenAfterVariable.typ == IT::Space) {
                // The space must go back too, because command() uses it to tell separate operands
                // from joined ones.
                backup3(v, tokenAfterVariable);
            } else {
                backup2(v);
            }
        }
        for (;;) {
            Item t = nextNonSpace();
            if (t.typ == end) {
                checkPipeline(pipe, context);
                --depth_;
                return pipe;
            }
            switch (t.typ) {
                case IT::Bool: case IT::CharConstant: case IT::Complex: case IT::Dot: case IT::Field: case IT::Identifier:
                case IT::Number: case IT::Nil: case IT::RawString: case IT::String: case IT::Variable: case IT::LeftParen:
                    backup();
                    pipe->nodes.push_back(command());
                    break;
                default: unexpected(t, context);
            }
        }
    }

    // Stages after the first must be able to take the previous result, so a constant there is
    // refused: {{1 | 2}} fails at stage 2. Reading nodes[0] relies on command() never returning an
    // empty node.
    void checkPipeline(Node* pipe, const std::string& context) {
        if (pipe->nodes.empty()) errorf("missing value for " + context);
        for (size_t i = 1; i < pipe->nodes.size(); ++i) {
            switch (pipe->nodes[i]->nodes[0]->type) {
                case NT::Bool: case NT::Dot: case NT::Nil: case NT::Number: case NT::String:
                    errorf(strprintf("non executable command in pipeline stage %d", static_cast<int>(i + 1)));
                default: break;
            }
        }
    }

    // Shared by if, range and with. The header's pipeline is parsed first, then the body up to
    // else or end, then an optional else body.
    Node* control(NT type, bool allowElseIf, const std::string& context) {
        size_t mark = vars_.size();
        Node* pipe = pipeline(context, IT::RightDelim);
        if (++depth_ > kMaxNesting || stackLow()) errorf("nesting too deep");
        if (context == "range") ++rangeDepth_;
        auto [list, nx] = itemList();
        // Lowered before the else body is parsed, so a break there belongs to an outer range or is
        // refused.
        if (context == "range") --rangeDepth_;
        Node* elseList = nullptr;
        if (nx->type == NT::Else) {
            bool done = false;
            // elseControl() left the if keyword unread. The nested control() consumes the single
            // {{end}} that closes the whole chain, so no other end is expected here. For range and
            // with, the keyword is refused by itemList().
            if (allowElseIf && peek().typ == IT::If) {
                next();
                elseList = newNode(NT::List, nx->pos);
                elseList->nodes.push_back(control(NT::If, true, "if"));
                done = true;
            }
            if (!done) {
                auto [el, n2] = itemList();
                elseList = el;
                // A second else in the same construct ends up here.
                if (n2->type != NT::End) errorf("expected end; found " + clipText(n2->str(), kMaxInputInError));
            }
        }
        --depth_;
        // Drops the variables declared in the header and both bodies.
        vars_.resize(mark);
        Node* n = newNode(type, pipe->pos);
        n->pipe = pipe;
        n->list = list;
        n->elseList = elseList;
        return n;
    }

    Node* elseControl() {
        Item p = peekNonSpace();
        // The if is only peeked at, for control() to pick up; a plain else must be followed by the
        // closing delimiter.
        if (p.typ == IT::If) return newNode(NT::Else, p.pos);
        Item token = expect(IT::RightDelim, "else");
        return newNode(NT::Else, token.pos);
    }

    std::string parseTemplateName(const Item& token, const std::string& context) {
        if (token.typ == IT::String || token.typ == IT::RawString) {
            auto s = unquote(token.val);
            if (!s) errorf(s.error().message());
            return *s;
        }
        unexpected(token, context);
    }

    // Defines a template and calls it in the same place: the body becomes a tree of its own and a
    // Template node is returned.
    Node* blockControl() {
        const std::string context = "block clause";
        Item token = nextNonSpace();
        std::string name = parseTemplateName(token, context);
        // Parsed by this parser, so the argument may use the surrounding variables, while the
        // body, parsed by the nested one, may not.
        Node* pipe = pipeline(context, IT::RightDelim);
        Parser block(name, lex_, set_, funcs_, tree_->text, tree_->parseName, depth_);
        auto [list, end] = block.itemList();
        block.tree_->root = list;
        if (end->type != NT::End) errorf("unexpected " + clipText(end->str(), kMaxInputInError) + " in " + context);
        block.add();
        Node* n = newNode(NT::Template, token.pos);
        n->text = name;
        n->pipe = pipe;
        return n;
    }

    Node* templateControl() {
        const std::string context = "template clause";
        Item token = nextNonSpace();
        std::string name = parseTemplateName(token, context);
        Node* pipe = nullptr;
        // Without an argument the node's pipe stays null, and writeTo() then prints the name
        // alone.
        if (nextNonSpace().typ != IT::RightDelim) {
            backup();
            pipe = pipeline(context, IT::RightDelim);
        }
        Node* n = newNode(NT::Template, token.pos);
        n->text = name;
        n->pipe = pipe;
        return n;
    }

    // Collects operands separated by spaces. A closing delimiter or paren is put back for
    // pipeline() to see, while a | is consumed, so that pipeline() goes on with the next command.
    Node* command() {
        Node* cmd = newNode(NT::Command, peekNonSpace().pos);
        for (;;) {
            peekNonSpace();
            // Null when only spaces preceded the end of the command, as in {{.X }}; the token that
            // ended it is then read again by next().
            Node* operand = this->operand();
            if (operand) cmd->nodes.push_back(operand);
            Item token = next();
            if (token.typ == IT::Space) continue;
            if (token.typ == IT::RightDelim || token.typ == IT::RightParen) backup();
            else if (token.typ == IT::Pipe) {
            } else {
                unexpected(token, "operand");
            }
            break;
        }
        if (cmd->nodes.empty()) errorf("empty command");
        return cmd;
    }

    Node* operand() {
        Node* node = term();
        if (!node) return nullptr;
        // Uses peek(), which does not skip spaces: .X.Y is one operand, .X .Y are two.
        if (peek().typ == IT::Field) {
            Node* chain = newNode(NT::Chain, peek().pos);
            chain->node = node;
            while (peek().typ == IT::Field) chain->ident.push_back(next().val.substr(1));
            switch (node->type) {
                case NT::Field: {
                    Node* f = newNode(NT::Field, chain->pos);
                    // Field and variable chains are flattened by printing and splitting again: .X
                    // followed by .Y prints as .X.Y and gives the names X and Y. Other bases, such
                    // as a parenthesised pipeline, remain a Chain.
                    std::string s = chain->str();
                    f->ident = splitDot(s.substr(1));
                    return f;
                }
                case NT::Variable: {
                    Node* v = newVariable(chain->pos, chain->str());
                    return v;
                }
                case NT::Bool: case NT::String: case NT::Number: case NT::Nil: case NT::Dot:
                    errorf("unexpected . after term " + quoteShort(node->str(), kMaxInputInError));
                default: return chain;
            }
        }
        return node;
    }

    // The result has at least one element, even for an empty string, so callers may read the first
    // one.
    static std::vector<std::string> splitDot(const std::string& s) {
        std::vector<std::string> out;
        size_t start = 0;
        for (;;) {
            size_t d = s.find('.', start);
            if (d == std::string::npos) {
                out.push_back(s.substr(start));
                return out;
            }
            out.push_back(s.substr(start, d - start));
            start = d + 1;
        }
    }

    Node* newVariable(int pos, const std::string& name) {
        Node* v = newNode(NT::Variable, pos);
        v->ident = splitDot(name);
        return v;
    }

    // Checked while parsing, so an unknown name fails before anything runs. A built-in that is not
    // in this list is refused unless funcs_ holds its name.
    bool hasFunction(std::string_view name) const {
        static const char* builtins[] = {"and", "call", "html", "index", "slice", "js", "len", "not", "or", "print",
                                         "printf", "println", "urlquery", "eq", "ge", "gt", "le", "lt", "ne"};
        if (funcs_.count(name)) return true;
        for (auto b : builtins)
            if (name == b) return true;
        return false;
    }

    // Parses one operand without the field names joined to it. A token that cannot start an
    // operand is put back and null returned, which is not an error in itself.
    Node* term() {
        Item token = nextNonSpace();
        switch (token.typ) {
            case IT::Identifier: {
                if (!hasFunction(token.val)) errorf("function " + quoteShort(token.val, kMaxInputInError) + " not defined");
                Node* n = newNode(NT::Identifier, token.pos);
                n->text = token.val;
                return n;
            }
            case IT::Dot: return newNode(NT::Dot, token.pos);
            case IT::Nil: return newNode(NT::Nil, token.pos);
            case IT::Variable: {
                Node* v = newVariable(token.pos, token.val);
                // Only the part before the first dot is a variable name; the rest are fields.
                for (auto& name : vars_)
                    if (name == v->ident[0]) return v;
                errorf("undefined variable " + quoteShort(v->ident[0], kMaxInputInError));
            }
            case IT::Field: {
                Node* f = newNode(NT::Field, token.pos);
                f->ident = splitDot(token.val.substr(1));
                return f;
            }
            case IT::Bool: {
                Node* b = newNode(NT::Bool, token.pos);
                b->boolean = token.val == "true";
                return b;
            }
            case IT::CharConstant: case IT::Complex: case IT::Number: {
                Node* n = newNode(NT::Number, token.pos);
                n->quoted = token.val;
                auto st = parseNumber(*n, token.val, token.typ == IT::CharConstant ? 1 : token.typ == IT::Complex ? 2 : 0);
                if (!st) errorf(st.error().message());
                return n;
            }
            // The recursion that kMaxNesting bounds; the call consumes the matching right paren.
            case IT::LeftParen: return pipeline("parenthesized pipeline", IT::RightParen);
            case IT::String: case IT::RawString: {
                auto s = unquote(token.val);
                if (!s) errorf(s.error().message());
                Node* n = newNode(NT::String, token.pos);
                // The source spelling is kept for printing, next to the decoded value.
                n->quoted = token.val;
                n->text = *s;
                return n;
            }
            default: break;
        }
        backup();
        return nullptr;
    }

    // Sets a flag and value for each numeric form the constant can take, leaving the choice to its
    // user. The kind is 1 for a character, 2 for a complex constant and 0 for other numbers.
    static Status parseNumber(Node& n, const std::string& text, int kind) {
        if (kind == 1) {
            auto r = unquoteChar(std::string_view(text).substr(1), '\'');
            if (!r) return fail(r.error());
            auto [rune, tail] = *r;
            // After one character only the closing quote may remain: 'ab' leaves b' and fails.
            if (tail != "'") return fail(Error("malformed character constant: " + clipText(text, kMaxInputInError)));
            n.i64 = rune;
            n.isInt = true;
            n.u64 = rune;
            n.isUint = true;
            n.f64 = rune;
            n.isFloat = true;
            return {};
        }
        if (kind == 2) {
            auto c = parseComplex(text);
            if (!c) return fail(c.error());
            n.c128 = *c;
            n.isComplex = true;
            simplifyComplex(n);
            return {};
        }
        // A purely imaginary constant: 2i becomes the complex value with parts 0 and 2.
        if (!text.empty() && text.back() == 'i') {
            auto f = parseFloat(std::string_view(text).substr(0, text.size() - 1));
            if (f) {
                n.isComplex = true;
                n.c128 = std::complex<double>(0, *f);
                simplifyComplex(n);
                return {};
            }
        }
        auto u = parseUint(text);
        if (u) {
            n.isUint = true;
            n.u64 = *u;
        }
        auto i = parseInt(text);
        if (i) {
            n.isInt = true;
            n.i64 = *i;
            // Zero has no sign, so text such as -0 gets the unsigned form as well, even if
            // parseUint refused it.
            if (*i == 0) {
                n.isUint = true;
                n.u64 = u ? *u : 0;
            }
        }
        // The float form is derived from the integer, so large values may be rounded beyond 2^53.
        if (n.isInt) {
            n.isFloat = true;
            n.f64 = static_cast<double>(n.i64);
        } else if (n.isUint) {
            n.isFloat = true;
            n.f64 = static_cast<double>(n.u64);
        } else {
            auto f = parseFloat(text);
            if (f) {
                // Plain digits that fit neither integer type but do parse as a float are too
                // large, for example 18446744073709551616, which is 2^64. They are refused rather
                // than silently turned into a rounded float.
                if (text.find_first_of(".eEpP") == std::string::npos) return fail(Error("integer overflow: " + quoteShort(text, kMaxInputInError)));
                n.isFloat = true;
                n.f64 = *f;
                // A float that is a whole number in range also counts as an integer: 1e3 is usable
                // as 1000, while 1.5 stays a float only.
                if (!n.isInt && exactInt64(*f)) {
                    n.isInt = true;
                    n.i64 = static_cast<int64_t>(*f);
                }
                if (!n.isUint && exactUint64(*f)) {
                    n.isUint = true;
                    n.u64 = static_cast<uint64_t>(*f);
                }
            }
        }
        if (!n.isInt && !n.isUint && !n.isFloat) return fail(Error("illegal number syntax: " + quoteShort(text, kMaxInputInError)));
        return {};
    }

    // With a zero imaginary part the real part is offered in the simpler forms too: 1+0i is also
    // the float, int and uint 1, while 2i stays complex only.
    static void simplifyComplex(Node& n) {
        n.isFloat = n.c128.imag() == 0;
        if (n.isFloat) {
            n.f64 = n.c128.real();
            double f = n.f64;
            n.isInt = exactInt64(f);
            if (n.isInt) n.i64 = static_cast<int64_t>(f);
            n.isUint = exactUint64(f);
            if (n.isUint) n.u64 = static_cast<uint64_t>(f);
        }
    }
};

}  // namespace

// Blank text does not count as content, and definitions leave no node in the tree around them. A
// text made only of definitions and whitespace is therefore empty to add().
bool isEmptyTree(const Node* n) {
    if (!n) return true;
    switch (n->type) {
        case NT::Comment: return true;
        case NT::List:
            for (auto* c : n->nodes)
                if (!isEmptyTree(c)) return false;
            return true;
        case NT::Text: return trimSpace(n->text).empty();
        default: return false;
    }
}

// Rebuilds template source from the tree. Besides serving error messages, it is used by operand(),
// which splits the printed form of a chain at its dots, so the output for fields and variables
// must keep that shape.
void Node::writeTo(std::string& sb) const {
    switch (type) {
        case NT::Text: sb += text; return;
        case NT::Comment: sb += "{{" + text + "}}"; return;
        case NT::List:
            for (auto* n : nodes) n->writeTo(sb);
            return;
        case NT::Pipe:
            if (!decl.empty()) {
                for (size_t i = 0; i < decl.size(); ++i) {
                    if (i > 0) sb += ", ";
                    decl[i]->writeTo(sb);
                }
                sb += " := ";
            }
            for (size_t i = 0; i < nodes.size(); ++i) {
                if (i > 0) sb += " | ";
                nodes[i]->writeTo(sb);
            }
            return;
        case NT::Action:
            sb += "{{";
            pipe->writeTo(sb);
            sb += "}}";
            return;
        case NT::Command:
            for (size_t i = 0; i < nodes.size(); ++i) {
                if (i > 0) sb += ' ';
                // Parentheses are not stored in the tree; a pipeline used as an operand shows that
                // they were there, so they are added again.
                if (nodes[i]->type == NT::Pipe) {
                    sb += '(';
                    nodes[i]->writeTo(sb);
                    sb += ')';
                    continue;
                }
                nodes[i]->writeTo(sb);
            }
            return;
        case NT::Identifier: sb += text; return;
        case NT::Variable:
            // The first name already includes the $, so dots go only between names, whereas a
            // field has one before each name.
            for (size_t i = 0; i < ident.size(); ++i) {
                if (i > 0) sb += '.';
                sb += ident[i];
            }
            return;
        case NT::Dot: sb += "."; return;
        case NT::Nil: sb += "nil"; return;
        case NT::Field:
            for (auto& id : ident) {
                sb += '.';
                sb += id;
            }
            return;
        case NT::Chain:
            if (node->type == NT::Pipe) {
                sb += '(';
                node->writeTo(sb);
                sb += ')';
            } else {
                node->writeTo(sb);
            }
            for (auto& f : ident) {
                sb += '.';
                sb += f;
            }
            return;
        case NT::Bool: sb += boolean ? "true" : "false"; return;
        case NT::Number: sb += quoted; return;
        case NT::String: sb += quoted; return;
        case NT::End: sb += "{{end}}"; return;
        case NT::Else: sb += "{{else}}"; return;
        case NT::If: case NT::Range: case NT::With:
            sb += type == NT::If ? "{{if " : type == NT::Range ? "{{range " : "{{with ";
            pipe->writeTo(sb);
            sb += "}}";
            list->writeTo(sb);
            // An else if was stored as an If node inside the else list, so it prints as a nested
            // if with its own {{end}}.
            if (elseList) {
                sb += "{{else}}";
                elseList->writeTo(sb);
            }
            sb += "{{end}}";
            return;
        case NT::Break: sb += "{{break}}"; return;
        case NT::Continue: sb += "{{continue}}"; return;
        case NT::Template:
            sb += "{{template ";
            sb += quote(text);
            if (pipe) {
                sb += ' ';
                pipe->writeTo(sb);
            }
            sb += "}}";
            return;
    }
}

std::string Node::str() const {
    std::string s;
    writeTo(s);
    return s;
}

// Parses one text into a set of trees, one for the text itself and one for each define or block.
// On failure only the message is returned and the unfinished set is dropped.
Result<std::shared_ptr<TreeSet>> parseTrees(const std::string& name, std::string_view text, const FuncMap& funcs) {
    auto set = std::make_shared<TreeSet>();
    // The lexer only views the text, so it reads this copy, which the trees also share and keep
    // alive after the call.
    auto shared = std::make_shared<const std::string>(text);
    // A function named break or continue takes the word away from the language, so the lexer must
    // know this before the first item.
    bool breakOK = !funcs.count("break");
    bool continueOK = !funcs.count("continue");
    Lexer lex(*shared, breakOK, continueOK);
    try {
        Parser p(name, lex, *set, funcs, shared, name, 0);
        p.parseTop();
    } catch (ParseError& e) {
        // The message already has its template name and line from errorf().
        return fail(Error(std::move(e.msg)));
    } catch (const std::exception& e) {
        // Other exceptions, such as a failed allocation, become errors too, with the template's
        // name but no line.
        return fail(Error(strprintf("template: %s: %s", name, e.what())));
    }
    return set;
}

}  // namespace tavro::tmpl
