// Syntax tree of a Starlark file, annotated by the resolver with slots.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "starlark/value.hpp"

namespace starlark {

struct Pos {
    uint32_t line = 0, col = 0;
};

enum class Tok : uint8_t {
    Illegal, Eof, Newline, Indent, Outdent, Ident, Int, Float, String, Bytes,
    // punctuation
    Plus, Minus, Star, Slash, SlashSlash, Percent, Amp, Pipe, Caret, LtLt, GtGt, Tilde,
    Dot, Comma, Eq, Semi, Colon, LParen, RParen, LBrack, RBrack, LBrace, RBrace,
    Lt, Gt, Ge, Le, Eql, Neq,
    PlusEq, MinusEq, StarEq, SlashEq, SlashSlashEq, PercentEq, AmpEq, PipeEq, CaretEq, LtLtEq, GtGtEq,
    StarStar,
    // keywords
    And, Break, Continue, Def, Elif, Else, For, If, In, Lambda, Load, Not, NotIn, Or, Pass, Return, While,
};
const char* tokName(Tok t);
std::string tokGoString(Tok t);

enum class Scope : uint8_t { Undefined, Local, Cell, Free, Global, Predeclared, Universal };

struct FuncInfo;

enum class EK : uint8_t {
    Ident, Literal, Unary, Binary, Cond, Call, Dot, Index, Slice, List, Tuple, Dict, Comp, Lambda, Paren,
};

struct Expr {
    EK kind;
    Pos pos;
    explicit Expr(EK k, Pos p) : kind(k), pos(p) {}
    virtual ~Expr() = default;
};
using ExprP = std::unique_ptr<Expr>;

struct IdentExpr : Expr {
    std::string name;
    Scope scope = Scope::Undefined;
    int index = -1;
    Value constant;  // universal / predeclared value
    IdentExpr(Pos p, std::string n) : Expr(EK::Ident, p), name(std::move(n)) {}
};
struct LiteralExpr : Expr {
    Value v;
    std::string raw;
    LiteralExpr(Pos p, Value val) : Expr(EK::Literal, p), v(std::move(val)) {}
};
struct UnaryExpr : Expr {
    Tok op;
    ExprP x;  // may be null for bare '*' parameter
    UnaryExpr(Pos p, Tok o, ExprP e) : Expr(EK::Unary, p), op(o), x(std::move(e)) {}
};
struct BinaryExpr : Expr {
    Tok op;
    ExprP x, y;
    BinaryExpr(Pos p, Tok o, ExprP a, ExprP b) : Expr(EK::Binary, p), op(o), x(std::move(a)), y(std::move(b)) {}
};
struct CondExpr : Expr {
    ExprP cond, t, f;
    CondExpr(Pos p) : Expr(EK::Cond, p) {}
};
struct CallExpr : Expr {
    ExprP fn;
    std::vector<ExprP> args;
    Pos rparen;
    // Filled by the resolver.
    int npos = 0;
    bool simple = true;  // positional arguments only
    CallExpr(Pos p) : Expr(EK::Call, p) {}
};
struct DotExpr : Expr {
    ExprP x;
    std::string name;
    Value nameStr;
    Pos namePos;
    // Method of a built-in type last called through this expression.
    Tag cachedTag = Tag::None;
    BuiltinObj::Fn cachedFn = nullptr;
    DotExpr(Pos p) : Expr(EK::Dot, p) {}
};
struct IndexExpr : Expr {
    ExprP x, idx;
    IndexExpr(Pos p) : Expr(EK::Index, p) {}
};
struct SliceExpr : Expr {
    ExprP x, lo, hi, step;
    SliceExpr(Pos p) : Expr(EK::Slice, p) {}
};
struct ListExpr : Expr {
    std::vector<ExprP> elems;
    ListExpr(Pos p, EK k = EK::List) : Expr(k, p) {}
};
struct DictExpr : Expr {
    std::vector<std::pair<ExprP, ExprP>> entries;
    std::vector<Pos> colons;
    DictExpr(Pos p) : Expr(EK::Dict, p) {}
};
struct CompClause {
    bool isFor;
    Pos pos;
    ExprP vars;  // for
    ExprP x;     // iterable or condition
};
struct CompExpr : Expr {
    bool curly = false;  // dict comprehension
    ExprP body;          // for dict: a DictEntry-like BinaryExpr(Colon, k, v)
    std::vector<CompClause> clauses;
    CompExpr(Pos p) : Expr(EK::Comp, p) {}
};
// Complete before FuncInfo, whose implicit destructor destroys statements.
enum class SK : uint8_t { Expr, Assign, Def, If, For, While, Break, Continue, Pass, Return, Load };

struct Stmt {
    SK kind;
    Pos pos;
    Stmt(SK k, Pos p) : kind(k), pos(p) {}
    virtual ~Stmt() = default;
};
using StmtP = std::unique_ptr<Stmt>;

struct Param {
    enum Kind { Plain, Default, Star, StarStar } kind;
    Pos pos;
    std::unique_ptr<IdentExpr> id;  // null for bare '*'
    ExprP dflt;
};

struct FuncInfo {
    std::string name;
    Pos pos;
    std::vector<Param> params;
    std::vector<StmtP> body;  // for lambda: a single return
    // Resolver results.
    int nparams = 0;     // ordinary parameters (sans *args, **kwargs)
    int nkwonly = 0;
    bool hasVarargs = false, hasKwargs = false;
    int nlocals = 0;
    std::vector<std::string> localNames;
    std::vector<int> cellLocals;  // local slots that hold cells
    // Free variables: for each, where to find it in the enclosing function
    // (scope Local/Cell -> enclosing local index, Free -> enclosing free index).
    struct FreeVar {
        std::string name;
        Scope outerScope;
        int outerIndex;
    };
    std::vector<FreeVar> freevars;
    std::vector<Value> paramNames;  // interned names of ordinary params
};

struct LambdaExpr : Expr {
    std::unique_ptr<FuncInfo> fn;
    LambdaExpr(Pos p) : Expr(EK::Lambda, p) {}
};
struct ParenExpr : Expr {
    ExprP x;
    ParenExpr(Pos p, ExprP e) : Expr(EK::Paren, p), x(std::move(e)) {}
};

struct ExprStmt : Stmt {
    ExprP x;
    ExprStmt(Pos p, ExprP e) : Stmt(SK::Expr, p), x(std::move(e)) {}
};
struct AssignStmt : Stmt {
    Tok op;  // Eq or an augmented operator
    ExprP lhs, rhs;
    AssignStmt(Pos p) : Stmt(SK::Assign, p) {}
};
struct DefStmt : Stmt {
    std::unique_ptr<IdentExpr> name;
    std::unique_ptr<FuncInfo> fn;
    DefStmt(Pos p) : Stmt(SK::Def, p) {}
};
struct IfStmt : Stmt {
    ExprP cond;
    std::vector<StmtP> then, els;
    IfStmt(Pos p) : Stmt(SK::If, p) {}
};
struct ForStmt : Stmt {
    ExprP vars, x;
    std::vector<StmtP> body;
    ForStmt(Pos p) : Stmt(SK::For, p) {}
};
struct WhileStmt : Stmt {
    ExprP cond;
    std::vector<StmtP> body;
    WhileStmt(Pos p) : Stmt(SK::While, p) {}
};
struct ReturnStmt : Stmt {
    ExprP x;
    ReturnStmt(Pos p) : Stmt(SK::Return, p) {}
};
struct LoadStmt : Stmt {
    LoadStmt(Pos p) : Stmt(SK::Load, p) {}
};
struct BranchStmt : Stmt {
    BranchStmt(SK k, Pos p) : Stmt(k, p) {}
};

struct File {
    std::unique_ptr<FuncInfo> top;  // module body as a function
    std::vector<std::string> globals;
    std::vector<Pos> globalPos;
};

// Syntax and resolve errors.
struct SyntaxError {
    Pos pos;
    std::string msg;
};

// Parses `src`; throws SyntaxError.
File parse(const std::string& src);
// Resolves names; throws SyntaxError. `isPredeclared` answers for names
// given by the host; universal names come from the built-in table.
void resolve(File& f, const std::vector<std::string>& predeclared, const std::string& filename = "eval.sky");

}  // namespace starlark
