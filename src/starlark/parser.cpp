// Scanner and recursive-descent parser of the Starlark grammar.
#include <cmath>
#include <cstring>

#include "common/stack.hpp"
#include "common/utf8.hpp"
#include "starlark/ast.hpp"

namespace starlark {

namespace {

// Indexed directly by int(Tok) in tokName() and tokGoString(), so the entries must stay in the
// order of the Tok enumerators. Adding a token means adding its name at the matching place.
const char* kTokNames[] = {
    "illegal token", "end of file", "newline", "indent", "outdent", "identifier", "int literal", "float literal",
    "string literal", "bytes literal",
    "+", "-", "*", "/", "//", "%", "&", "|", "^", "<<", ">>", "~",
    ".", ",", "=", ";", ":", "(", ")", "[", "]", "{", "}",
    "<", ">", ">=", "<=", "==", "!=",
    "+=", "-=", "*=", "/=", "//=", "%=", "&=", "|=", "^=", "<<=", ">>=",
    "**",
    "and", "break", "continue", "def", "elif", "else", "for", "if", "in", "lambda", "load", "not", "not in", "or",
    "pass", "return", "while",
};

// Maps a spelling to its token. The scanner reads a whole identifier first and then compares it
// with these entries, so "format" is never split into "for" and "mat".
struct Keyword {
    const char* s;
    Tok t;
};
const Keyword kKeywords[] = {
    {"and", Tok::And}, {"break", Tok::Break}, {"continue", Tok::Continue}, {"def", Tok::Def}, {"elif", Tok::Elif},
    {"else", Tok::Else}, {"for", Tok::For}, {"if", Tok::If}, {"in", Tok::In}, {"lambda", Tok::Lambda},
    {"load", Tok::Load}, {"not", Tok::Not}, {"or", Tok::Or}, {"pass", Tok::Pass}, {"return", Tok::Return},
    {"while", Tok::While},
};
// Reserved words of Python that Starlark refuses as identifiers.
const char* kReserved[] = {"as", "assert", "async", "await", "class", "del", "except", "finally", "from", "global",
                           "import", "is", "nonlocal", "raise", "try", "with", "yield"};

// Ends the parse at the first error: there is no recovery, and the exception carries one position
// and one message out of both scanner and parser. Being noreturn, it may close a switch case or a
// non-void function without a break or return.
[[noreturn]] void syntaxError(Pos p, std::string msg) { throw SyntaxError{p, std::move(msg)}; }

// One lexeme as handed from Scanner to Parser. The scanner sets tok and pos and, where they apply,
// text and val; end is filled in by Parser::advance(), because only then has the scanner moved
// past the token.
struct Token {
    Tok tok = Tok::Illegal;
    Pos pos;
    Pos end;           // position just after the token
    std::string text;  // identifier name or raw literal
    Value val;         // literal value
};

// Turns source text into tokens on demand, one per next() call. Besides the visible lexemes it
// makes up Newline, Indent and Outdent tokens from the layout, using a stack of indentation
// columns and a count of block tokens still owed. Inside brackets layout is ignored, so an
// expression can span lines freely.
class Scanner {
public:
    // The 0 at the bottom of the stack stands for top-level code. A measured column is never below
    // 0, so this entry is not popped by an unindent, and a stack size above 1 means that a block
    // is open.
    explicit Scanner(const std::string& src) : s_(src) { indents_.push_back(0); }

    // Works in a fixed order: deliver owed block tokens, measure indentation at a line start, skip
    // blanks and comments, handle end of input and newlines, then scan a real token. The jumps
    // back to start repeat that order whenever a step has changed the state without producing a
    // token.
    Token next() {
        Token t;
    start:
        // A positive count owes Indent tokens and a negative one Outdent tokens. One is delivered
        // per call, before any more input is read, so the parser sees block boundaries ahead of
        // the line's first token.
        if (dents_ > 0) {
            dents_--;
            t.tok = Tok::Indent;
            t.pos = pos();
            return t;
        }
        if (dents_ < 0) {
            dents_++;
            t.tok = Tok::Outdent;
            t.pos = pos();
            return t;
        }
        // Cleared at once so that a line is measured a single time, even when control jumps back
        // to start to deliver the block tokens.
        if (lineStart_) {
            lineStart_ = false;
            int col = 0;
            for (;;) {
                char c = peek();
                if (c == ' ') {
                    col++;
                    read();
                } else if (c == '\t') {
                    col += 8 - (col_ - 1) % 8;
                    read();
                } else {
                    break;
                }
            }
            char c = peek();
            // Lines holding only blanks or a comment must not open or close blocks, whatever their
            // indentation. End of input counts as blank too, because the blocks still open then
            // are closed further down.
            bool blank = c == '#' || c == '\n' || c == '\r' || atEof();
            // Within brackets the indentation of a continuation line means nothing, so the stack
            // is left alone while depth_ is above 0.
            if (!blank && depth_ == 0) {
                int cur = indents_.back();
                if (col > cur) {
                    dents_++;
                    indents_.push_back(col);
                } else if (col < cur) {
                    // One line can close several blocks. With the stack at 0, 4, 8 and a line at
                    // column 0, both 8 and 4 are popped and dents_ becomes -2, giving two Outdent
                    // tokens.
                    while (!indents_.empty() && col < indents_.back()) {
                        dents_--;
                        indents_.pop_back();
                    }
                    // An unindent must land exactly on an enclosing level. With the stack at 0, 4
                    // and a line at column 2, the 4 is popped, 0 remains, and 2 does not match it.
                    if (indents_.empty() || col != indents_.back())
                        syntaxError(pos(), "unindent does not match any outer indentation level");
                }
                if (dents_ != 0) goto start;
            }
        }
        // Skip spaces and comments.
        for (;;) {
            char c = peek();
            if (c == ' ' || c == '\t' || c == '\r') {
                // A carriage return counts as a blank, so in a CRLF file the line feed alone ends
                // the line.
                read();
            } else if (c == '\\' && peekAt(1) == '\n') {
                // A backslash before a line break joins the lines. The break is consumed here
                // without setting lineStart_, so no Newline is produced and the indentation of the
                // next line is not measured.
                read();
                read();
            } else if (c == '\\' && peekAt(1) == '\r' && peekAt(2) == '\n') {
                read();
                read();
                read();
            } else if (c == '#') {
                while (!atEof() && peek() != '\n') read();
            } else {
                break;
            }
        }
        t.pos = pos();
        if (atEof()) {
            // Input may stop inside a block. If the last line had no line break, a Newline is
            // supplied first, since a simple statement in a block expects one, and then each call
            // closes one block until only the base level is left. Eof follows after that.
            if (indents_.size() > 1) {
                if (!lastNewline_) {
                    lastNewline_ = true;
                    t.tok = Tok::Newline;
                    return t;
                }
                indents_.pop_back();
                t.tok = Tok::Outdent;
                return t;
            }
            t.tok = Tok::Eof;
            return t;
        }
        char c = peek();
        if (c == '\n') {
            read();
            lineStart_ = true;
            // Line breaks inside brackets, after another Newline token or before the first real
            // token yield nothing. The parser therefore gets one Newline per logical line, however
            // many blank lines follow it.
            if (depth_ > 0 || lastNewline_ || !sawToken_) goto start;
            lastNewline_ = true;
            t.tok = Tok::Newline;
            return t;
        }
        // Reached only when a real token starts here, so the next line break outside brackets is
        // significant again.
        lastNewline_ = false;
        sawToken_ = true;
        // Identifiers and keywords, string prefixes.
        if (isIdentStart(c)) {
            // A prefix letter counts only when a quote follows directly; otherwise it starts an
            // ordinary name such as "result". The prefix is read here, and scanString() moves the
            // token position back over it.
            if ((c == 'r' || c == 'R' || c == 'b' || c == 'B') && (peekAt(1) == '"' || peekAt(1) == '\'')) {
                bool bytes = c == 'b' || c == 'B';
                read();
                scanString(t, c == 'r' || c == 'R', bytes);
                return t;
            }
            // Accepts r and b in either order and either case, but the two letters must differ:
            // rb"x" is a raw bytes literal, while rr"x" is scanned as the identifier rr followed
            // by a string.
            if ((c == 'r' || c == 'R' || c == 'b' || c == 'B') && (peekAt(1) == 'r' || peekAt(1) == 'R' || peekAt(1) == 'b' || peekAt(1) == 'B') &&
                (peekAt(2) == '"' || peekAt(2) == '\'') && tolower(c) != tolower(peekAt(1))) {
                read();
                read();
                scanString(t, true, true);
                return t;
            }
            size_t b = i_;
            while (!atEof() && isIdentCont(peek())) read();
            t.text = s_.substr(b, i_ - b);
            for (auto& k : kKeywords)
                if (t.text == k.s) {
                    t.tok = k.t;
                    return t;
                }
            for (auto* r : kReserved)
                if (t.text == r) {
                    // Refused through the token kind instead of an exception. No grammar rule
                    // accepts Illegal, so the parser reports it as "illegal token" wherever the
                    // word turns up.
                    t.tok = Tok::Illegal;
                    return t;
                }
            t.tok = Tok::Ident;
            return t;
        }
        if (c >= '0' && c <= '9') {
            scanNumber(t);
            return t;
        }
        // A dot directly before a digit starts a float such as .5; any other dot becomes the Dot
        // token further down.
        if (c == '.' && peekAt(1) >= '0' && peekAt(1) <= '9') {
            scanNumber(t);
            return t;
        }
        if (c == '"' || c == '\'') {
            scanString(t, false, false);
            return t;
        }
        read();
        // Takes the longer operator when the next character is n. Callers have already read the
        // operator's first part, so for "<<=" the case below reads both '<' characters and this
        // picks LtLtEq over LtLt.
        auto two = [&](char n, Tok yes, Tok no) {
            if (peek() == n) {
                read();
                return yes;
            }
            return no;
        };
        switch (c) {
        // Opening brackets raise depth_ and closing ones lower it, whatever their kind. Whether
        // the kinds match is left to the parser, which asks for a specific closing token.
        case '(': depth_++; t.tok = Tok::LParen; break;
        case '[': depth_++; t.tok = Tok::LBrack; break;
        case '{': depth_++; t.tok = Tok::LBrace; break;
        case ')': depth_--; t.tok = Tok::RParen; break;
        case ']': depth_--; t.tok = Tok::RBrack; break;
        case '}': depth_--; t.tok = Tok::RBrace; break;
        case ',': t.tok = Tok::Comma; break;
        case ';': t.tok = Tok::Semi; break;
        case ':': t.tok = Tok::Colon; break;
        case '.': t.tok = Tok::Dot; break;
        case '~': t.tok = Tok::Tilde; break;
        case '+': t.tok = two('=', Tok::PlusEq, Tok::Plus); break;
        case '-': t.tok = two('=', Tok::MinusEq, Tok::Minus); break;
        case '%': t.tok = two('=', Tok::PercentEq, Tok::Percent); break;
        case '&': t.tok = two('=', Tok::AmpEq, Tok::Amp); break;
        case '|': t.tok = two('=', Tok::PipeEq, Tok::Pipe); break;
        case '^': t.tok = two('=', Tok::CaretEq, Tok::Caret); break;
        case '=': t.tok = two('=', Tok::Eql, Tok::Eq); break;
        case '!':
            if (peek() == '=') {
                read();
                t.tok = Tok::Neq;
                break;
            }
            // A lone '!' is no operator. The call does not return, so control cannot fall into the
            // next case.
            syntaxError(t.pos, "unexpected input character '!'");
        case '*':
            if (peek() == '*') {
                read();
                t.tok = Tok::StarStar;
            } else {
                t.tok = two('=', Tok::StarEq, Tok::Star);
            }
            break;
        case '/':
            if (peek() == '/') {
                read();
                t.tok = two('=', Tok::SlashSlashEq, Tok::SlashSlash);
            } else {
                t.tok = two('=', Tok::SlashEq, Tok::Slash);
            }
            break;
        case '<':
            if (peek() == '<') {
                read();
                t.tok = two('=', Tok::LtLtEq, Tok::LtLt);
            } else {
                t.tok = two('=', Tok::Le, Tok::Lt);
            }
            break;
        case '>':
            if (peek() == '>') {
                read();
                t.tok = two('=', Tok::GtGtEq, Tok::GtGt);
            } else {
                t.tok = two('=', Tok::Ge, Tok::Gt);
            }
            break;
        default: {
            // The offending character has already been read, so decoding starts one byte back.
            auto [r, w] = tavro::utf8::decode(std::string_view(s_).substr(i_ - 1));
            (void)w;
            std::string q = "'" + tavro::utf8::encode(r) + "'";
            if (r == '\'') q = "'\\''";
            syntaxError(t.pos, "unexpected input character " + q);
        }
        }
        return t;
    }

private:
    // Bytes from 0x80 up belong to UTF-8 sequences outside ASCII. They are all let through as
    // identifier characters, without checking which code point they form.
    static bool isIdentStart(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (unsigned char)c >= 0x80;
    }
    static bool isIdentCont(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }
    bool atEof() const { return i_ >= s_.size(); }
    // Gives 0 at end of input, and a zero byte in the source gives 0 as well. Loops that must tell
    // the two apart ask atEof() instead.
    char peek() const { return i_ < s_.size() ? s_[i_] : 0; }
    char peekAt(size_t k) const { return i_ + k < s_.size() ? s_[i_ + k] : 0; }
    Pos pos() const { return Pos{line_, col_}; }

public:
    // Lets Parser::advance() record where the token it has just fetched stops.
    Pos position() const { return pos(); }

private:
    // The one place where the input index moves, which keeps line and column in step with it. It
    // does no bounds check: callers must know that a character is left, through atEof() or a
    // successful peek.
    char read() {
        char c = s_[i_++];
        if (c == '\n') {
            line_++;
            col_ = 1;
        } else if (((unsigned char)c & 0xC0) != 0x80) {
            col_++;
        }
        return c;
    }

    // Scans an int or float literal whose first character next() has seen but not consumed. t.pos
    // must be set already, because the error paths use it. A sign is never part of the literal;
    // the parser handles it as a unary operator.
    void scanNumber(Token& t) {
        size_t b = i_;
        bool isFloat = false;
        char c = peek();
        auto digits = [&](auto pred) {
            while (!atEof() && pred(peek())) read();
        };
        auto isdec = [](char ch) { return ch >= '0' && ch <= '9'; };
        if (c == '0' && (peekAt(1) == 'x' || peekAt(1) == 'X' || peekAt(1) == 'o' || peekAt(1) == 'O' ||
                         peekAt(1) == 'b' || peekAt(1) == 'B')) {
            read();
            char k = tolower(read());
            int base = k == 'x' ? 16 : k == 'o' ? 8 : 2;
            auto ok = [base](char ch) {
                if (base == 16) return isxdigit((unsigned char)ch) != 0;
                return ch >= '0' && ch < '0' + base;
            };
            // At least one digit must follow the prefix. A bare "0x" is reported at the start of
            // the literal, a bare "0o" or "0b" at the place where the digit was expected.
            if (!ok(peek())) {
                if (base == 16) syntaxError(t.pos, "invalid hex literal");
                syntaxError(pos(), base == 8 ? "invalid octal literal" : "invalid binary literal");
            }
            digits(ok);
            std::string txt = s_.substr(b, i_ - b);
            std::string body;
            // Starts at 2 to drop the base prefix, as the base is passed to set_str() separately.
            for (size_t j = 2; j < txt.size(); j++)
                if (txt[j] != '_') body += txt[j];
            // Integers are parsed into GMP's arbitrary-precision type, so a long literal cannot
            // overflow at this point.
            mpz_class z;
            if (body.empty() || z.set_str(body, base) != 0) syntaxError(pos(), "invalid int literal");
            t.tok = Tok::Int;
            t.text = txt;
            t.val = mkint(z);
            return;
        }
        digits(isdec);
        // A dot makes the literal a float even with no digits after it, so "1." is a float. For
        // ".5" the digit run before this is empty.
        if (peek() == '.') {
            isFloat = true;
            read();
            digits(isdec);
        }
        if (peek() == 'e' || peek() == 'E') {
            isFloat = true;
            read();
            if (peek() == '+' || peek() == '-') read();
            // An exponent needs a digit after its optional sign: "1e5" and "1e-5" pass, "1e" and
            // "1e+" do not.
            if (!isdec(peek())) syntaxError(pos(), "invalid float literal");
            digits(isdec);
        }
        std::string txt = s_.substr(b, i_ - b);
        t.text = txt;
        if (isFloat) {
            t.tok = Tok::Float;
            std::string clean;
            for (char ch : txt)
                if (ch != '_') clean += ch;
            double d = strtod(clean.c_str(), nullptr);
            // A literal too large for a double, such as 1e400, comes back from strtod as infinity
            // and is refused. One that is too small is not caught by this check.
            if (std::isinf(d)) syntaxError(pos(), "invalid float literal");
            t.val = Value::floating(d);
            return;
        }
        t.tok = Tok::Int;
        std::string clean;
        for (char ch : txt)
            if (ch != '_') clean += ch;
        // A leading zero is refused unless all digits are zero: "0" and "00" are fine, while "012"
        // fails with the hint "use 0o12". Floats have returned before this, so "01.5" is not
        // affected.
        if (clean.size() > 1 && clean[0] == '0') {
            bool allZero = clean.find_first_not_of('0') == std::string::npos;
            if (!allZero) syntaxError(pos(), "obsolete form of octal literal; use 0o" + clean.substr(1));
        }
        mpz_class z;
        if (z.set_str(clean, 10) != 0) syntaxError(pos(), "invalid int literal");
        t.val = mkint(z);
    }

    // Scans from the opening quote, with prefix letters already consumed by next(), and stores the
    // decoded contents in t.val. raw keeps backslashes as written; bytes changes only the token
    // kind and the reported position.
    void scanString(Token& t, bool raw, bool bytes) {
        t.pos = pos();
        if (raw || bytes) {
            // Position of the prefix.
            t.pos.col -= (raw && bytes) ? 2 : 1;
        }
        char q = read();
        // Two more quotes are needed for a triple-quoted string. In the empty string "" the first
        // test holds but the second usually does not, so the loop below meets the closing quote at
        // once.
        bool triple = peek() == q && peekAt(1) == q;
        if (triple) {
            read();
            read();
        }
        std::string out;
        for (;;) {
            if (atEof()) syntaxError(t.pos, "unexpected EOF in string");
            char c = read();
            if (c == q) {
                if (!triple) break;
                // A triple-quoted string ends only at three quotes in a row; one or two of them
                // are kept as content.
                if (peek() == q && peekAt(1) == q) {
                    read();
                    read();
                    break;
                }
                out += c;
                continue;
            }
            if (c == '\n' && !triple) syntaxError(t.pos, "unexpected newline in string");
            // Drops the carriage return of a CRLF pair so that the value holds plain line feeds. A
            // carriage return on its own is kept.
            if (c == '\r' && peek() == '\n') continue;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (atEof()) syntaxError(t.pos, "unexpected EOF in string");
            char e = read();
            // In a raw string the backslash and the character after it are both kept, yet that
            // character is still consumed here. This is why a quote after a backslash does not end
            // the string.
            if (raw) {
                if (e == '\n') {
                    out += "\\\n";
                    continue;
                }
                out += '\\';
                out += e;
                continue;
            }
            switch (e) {
            // A backslash at the end of a line joins the lines and adds nothing to the value, in
            // single-quoted strings too.
            case '\n': break;
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'v': out += '\v'; break;
            case '\\': out += '\\'; break;
            case '\'': out += '\''; break;
            case '"': out += '"'; break;
            case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
                int v = e - '0';
                // Takes up to two more octal digits. For \101, v goes 1, 8, 65, which is 'A'.
                // Three digits can reach 511, so values above 255, from \400 on, are refused as
                // not fitting a byte.
                for (int k = 0; k < 2 && peek() >= '0' && peek() <= '7'; k++) v = v * 8 + (read() - '0');
                if (v > 255) {
                    char buf[64];
                    snprintf(buf, sizeof buf, "invalid escape sequence \\%03o", v);
                    syntaxError(t.pos, buf);
                }
                out += char(v);
                break;
            }
            case 'x': {
                std::string h;
                for (int k = 0; k < 2 && isxdigit((unsigned char)peek()); k++) h += read();
                // Exactly two hex digits are needed: \x41 gives 65, 'A', while \x4 followed by
                // another character is reported as truncated.
                if (h.size() < 2) syntaxError(t.pos, "truncated escape sequence \\x" + h);
                int v = std::stoi(h, nullptr, 16);

                out += char(v);
                break;
            }
            case 'u': case 'U':
                syntaxError(t.pos, std::string("invalid escape sequence \\") + e);
            case '\x01': {
                int n = e == 'u' ? 4 : 8;
                std::string h;
                for (int k = 0; k < n && isxdigit((unsigned char)peek()); k++) h += read();
                if ((int)h.size() < n) syntaxError(t.pos, std::string("truncated escape sequence \\") + e + h);
                unsigned long v = std::stoul(h, nullptr, 16);
                if (v > 0x10FFFF) syntaxError(t.pos, std::string("code point out of range: \\") + e + h + " (max \\U0010ffff)");
                if (v >= 0xD800 && v < 0xE000) syntaxError(t.pos, std::string("invalid Unicode code point \\") + e + h);
                tavro::utf8::append(out, uint32_t(v));
                break;
            }
            default:
                syntaxError(t.pos, std::string("invalid escape sequence \\") + e);
            }
        }
        t.tok = bytes ? Tok::Bytes : Tok::String;
        t.val = mkstr(std::move(out));
    }

    // A reference, not a copy: the source text must outlive the scanner.
    const std::string& s_;
    size_t i_ = 0;
    uint32_t line_ = 1, col_ = 1;
    // Number of brackets open at this point.
    int depth_ = 0;
    // Block tokens still to be delivered: positive for Indent, negative for Outdent.
    int dents_ = 0;
    // Columns of the enclosing blocks, strictly increasing from the 0 at the bottom, since a
    // column is pushed only when it is larger than the top.
    std::vector<int> indents_;
    bool lineStart_ = true;
    // Whether a further line break would be redundant. It starts true so that blank lines at the
    // top produce no Newline.
    bool lastNewline_ = true;
    bool sawToken_ = false;
};


// Recursive-descent parser with one token of lookahead in tok_. Each grammar method expects tok_
// to be the first token of its construct and leaves it on the first token after it. Statement
// methods append to a body passed in, while expression methods return an owned subtree. depth_ is
// shared by all of them to limit how deep the resulting tree can become.
class Parser {
public:
    // Loads the first token, so a scanning error at the very start of the source is thrown from
    // the constructor.
    explicit Parser(const std::string& src) : sc_(src) { advance(); }

    // Gathers the top-level statements as the body of a function named "<toplevel>", so module
    // code takes the same form as a def body.
    File file() {
        File f;
        f.top = std::make_unique<FuncInfo>();
        f.top->name = "<toplevel>";
        while (tok_.tok != Tok::Eof) {
            if (tok_.tok == Tok::Newline) {
                advance();
                continue;
            }
            stmt(f.top->body);
        }
        return f;
    }

private:
    void advance() {
        tok_ = sc_.next();
        tok_.end = sc_.position();
    }
    Pos consume(Tok t) {
        // Reported at the end of the unexpected token rather than at its start.
        if (tok_.tok != t) syntaxError(tok_.end, "got " + tokGoString(tok_.tok) + ", want " + tokGoString(t));
        Pos p = tok_.pos;
        advance();
        return p;
    }

    // Appends one compound statement, or a whole line of simple ones, to out. That is why it takes
    // a list instead of returning a node: "a; b" adds two entries.
    void stmt(std::vector<StmtP>& out) {
        Nest nest(*this);
        switch (tok_.tok) {
        case Tok::Def: {
            auto d = std::make_unique<DefStmt>(tok_.pos);
            advance();
            Pos idp = tok_.pos;
            if (tok_.tok != Tok::Ident) syntaxError(tok_.pos, "not an identifier");
            d->name = std::make_unique<IdentExpr>(idp, tok_.text);
            advance();
            d->fn = std::make_unique<FuncInfo>();
            d->fn->name = d->name->name;
            d->fn->pos = d->pos;
            consume(Tok::LParen);
            params(d->fn->params, Tok::RParen);
            consume(Tok::RParen);
            consume(Tok::Colon);
            suite(d->fn->body);
            out.push_back(std::move(d));
            return;
        }
        case Tok::If: {
            Pos p = tok_.pos;
            advance();
            auto s = std::make_unique<IfStmt>(p);
            s->cond = test();
            consume(Tok::Colon);
            suite(s->then);
            // Each elif becomes an IfStmt placed in the els list of the one before it, and tail
            // points at the innermost. For if a / elif b / else, a.els holds the b node and b.els
            // holds the else body. The raw pointer stays valid because moving a unique_ptr does
            // not move the node.
            IfStmt* tail = s.get();
            Chain chain(*this);
            while (tok_.tok == Tok::Elif) {
                // The loop does not recurse, but the tree it builds gets one level deeper per
                // elif, so each one is charged against the nesting limit.
                chain.link();
                Pos ep = tok_.pos;
                advance();
                auto e = std::make_unique<IfStmt>(ep);
                e->cond = test();
                consume(Tok::Colon);
                suite(e->then);
                IfStmt* next = e.get();
                tail->els.push_back(std::move(e));
                tail = next;
            }
            if (tok_.tok == Tok::Else) {
                advance();
                consume(Tok::Colon);
                suite(tail->els);
            }
            out.push_back(std::move(s));
            return;
        }
        case Tok::For: {
            auto s = std::make_unique<ForStmt>(tok_.pos);
            advance();
            // Targets are parsed below operator level; a full expression here would take the "in"
            // as a membership operator.
            s->vars = loopVars();
            consume(Tok::In);
            s->x = expr(false);
            consume(Tok::Colon);
            suite(s->body);
            out.push_back(std::move(s));
            return;
        }
        case Tok::While: {
            auto s = std::make_unique<WhileStmt>(tok_.pos);
            advance();
            s->cond = test();
            consume(Tok::Colon);
            suite(s->body);
            out.push_back(std::move(s));
            return;
        }
        default:
            simpleStmt(out);
        }
    }

    // Parses small statements separated by semicolons up to the end of the line. A semicolon may
    // also come last, as in "a; b;".
    void simpleStmt(std::vector<StmtP>& out) {
        for (;;) {
            out.push_back(smallStmt());
            if (tok_.tok != Tok::Semi) break;
            advance();
            if (tok_.tok == Tok::Newline || tok_.tok == Tok::Eof) break;
        }
        // The last line of the source may lack a line break, in which case the scanner can go
        // straight to Eof.
        if (tok_.tok != Tok::Eof) consume(Tok::Newline);
    }

    StmtP smallStmt() {
        Pos p = tok_.pos;
        switch (tok_.tok) {
        case Tok::Return: {
            advance();
            auto r = std::make_unique<ReturnStmt>(p);
            // A bare return leaves x null.
            if (tok_.tok != Tok::Eof && tok_.tok != Tok::Newline && tok_.tok != Tok::Semi) r->x = expr(false);
            return r;
        }
        case Tok::Break: advance(); return std::make_unique<BranchStmt>(SK::Break, p);
        case Tok::Continue: advance(); return std::make_unique<BranchStmt>(SK::Continue, p);
        case Tok::Pass: advance(); return std::make_unique<BranchStmt>(SK::Pass, p);
        case Tok::Load: return loadStmt();
        default: break;
        }
        // An assignment starts like an expression statement, so the left side is parsed first and
        // the token after it decides. Any expression is accepted as a target at this stage.
        ExprP x = expr(false);
        switch (tok_.tok) {
        case Tok::Eq: case Tok::PlusEq: case Tok::MinusEq: case Tok::StarEq: case Tok::SlashEq:
        case Tok::SlashSlashEq: case Tok::PercentEq: case Tok::AmpEq: case Tok::PipeEq: case Tok::CaretEq:
        case Tok::LtLtEq: case Tok::GtGtEq: {
            auto a = std::make_unique<AssignStmt>(tok_.pos);
            a->op = tok_.tok;
            advance();
            a->lhs = std::move(x);
            // The right side stops at a second '=', which the caller then refuses because it wants
            // a newline. Chained assignment such as a = b = c is thus a syntax error.
            a->rhs = expr(false);
            return a;
        }
        default:
            return std::make_unique<ExprStmt>(p, std::move(x));
        }
    }

    StmtP loadStmt() {
        Pos p = tok_.pos;
        advance();
        Pos lp = consume(Tok::LParen);
        if (tok_.tok != Tok::String) syntaxError(tok_.pos, "first operand of load statement must be a string literal");
        advance();
        int n = 0;
        while (tok_.tok != Tok::RParen) {
            consume(Tok::Comma);
            // Allows a comma before the closing parenthesis. It adds nothing to n, so load("m",)
            // still fails for naming no symbol.
            if (tok_.tok == Tok::RParen) break;
            if (tok_.tok == Tok::String) {
                advance();
            } else if (tok_.tok == Tok::Ident) {
                advance();
                consume(Tok::Eq);
                if (tok_.tok != Tok::String) syntaxError(tok_.pos, "load operand must be \"name\" or localname=\"name\" (got " + tokGoString(tok_.tok) + ")");
                advance();
            } else {
                syntaxError(tok_.pos, "load operand must be \"name\" or localname=\"name\" (got " + tokGoString(tok_.tok) + ")");
            }
            n++;
        }
        advance();
        if (n == 0) syntaxError(lp, "load statement must import at least 1 symbol");
        return std::make_unique<LoadStmt>(p);
    }

    // Parses the body after a colon: either an indented block on the following lines or simple
    // statements on the same line. In the second form smallStmt() accepts no compound statement,
    // so "if a: if b: pass" is refused.
    void suite(std::vector<StmtP>& body) {
        if (tok_.tok == Tok::Newline) {
            advance();
            consume(Tok::Indent);
            while (tok_.tok != Tok::Outdent && tok_.tok != Tok::Eof) stmt(body);
            if (tok_.tok == Tok::Outdent) advance();
            return;
        }
        simpleStmt(body);
    }

    // Reads parameters up to end but does not consume it, which lets def stop at ')' and lambda at
    // ':'. Order and duplicate names are not checked here.
    void params(std::vector<Param>& ps, Tok end) {
        while (tok_.tok != end) {
            if (!ps.empty()) {
                consume(Tok::Comma);
                if (tok_.tok == end) break;
            }
            Param prm;
            prm.pos = tok_.pos;
            if (tok_.tok == Tok::Star || tok_.tok == Tok::StarStar) {
                bool ss = tok_.tok == Tok::StarStar;
                advance();
                prm.kind = ss ? Param::StarStar : Param::Star;
                if (tok_.tok == Tok::Ident) {
                    prm.id = std::make_unique<IdentExpr>(tok_.pos, tok_.text);
                    advance();
                } else if (ss) {
                    syntaxError(tok_.end, "got " + tokGoString(tok_.tok) + ", want identifier");
                }
                ps.push_back(std::move(prm));
                continue;
            }
            // Leaves the loop without an error of its own. The caller's consume() then reports the
            // token: def f(1) gives "got int literal, want ')'".
            if (tok_.tok != Tok::Ident) break;
            prm.id = std::make_unique<IdentExpr>(tok_.pos, tok_.text);
            advance();
            prm.kind = Param::Plain;
            if (tok_.tok == Tok::Eq) {
                // A parameter with a default is located at its '=' sign, not at its name.
                prm.pos = tok_.pos;
                advance();
                prm.kind = Param::Default;
                prm.dflt = test();
            }
            ps.push_back(std::move(prm));
        }
    }

    // One target is returned as it is, several become a tuple node. After a comma another target
    // must follow, so "for a, in x" is refused.
    ExprP loopVars() {
        Pos p = tok_.pos;
        ExprP x = primaryWithSuffix();
        if (tok_.tok != Tok::Comma) return x;
        auto t = std::make_unique<ListExpr>(p, EK::Tuple);
        t->elems.push_back(std::move(x));
        while (tok_.tok == Tok::Comma) {
            advance();
            t->elems.push_back(primaryWithSuffix());
        }
        return t;
    }

    // Tokens that can directly follow a trailing comma, meaning that no further element is coming.
    static bool terminatesExprList(Tok t) {
        switch (t) {
        case Tok::Eof: case Tok::Newline: case Tok::Eq: case Tok::RBrace: case Tok::RBrack: case Tok::RParen:
        case Tok::Semi:
            return true;
        default:
            return false;
        }
    }

    // Parses one expression or a comma-separated tuple. With inParens a trailing comma is allowed,
    // so (1,) gives a one-element tuple; without it the comma is an error, as in "x = 1,".
    ExprP expr(bool inParens) {
        Pos p = tok_.pos;
        ExprP x = test();
        if (tok_.tok != Tok::Comma) return x;
        auto t = std::make_unique<ListExpr>(p, EK::Tuple);
        t->elems.push_back(std::move(x));
        while (tok_.tok == Tok::Comma) {
            Pos comma = tok_.pos;
            advance();
            if (terminatesExprList(tok_.tok)) {
                if (!inParens) syntaxError(comma, "unparenthesized tuple with trailing comma");
                break;
            }
            t->elems.push_back(test());
        }
        return t;
    }

    // Bounds the nesting of expressions so that parsing, resolving and
    // evaluating them cannot exhaust the stack.
    struct Nest {
        Parser& p;
        explicit Nest(Parser& parser) : p(parser) {
            if (++p.depth_ > kMaxNesting || tavro::stackLow()) syntaxError(p.tok_.pos, "expression nested too deeply");
        }
        ~Nest() { p.depth_--; }
    };
    // A left-leaning chain (a + b + c, x.y[0](), if/elif/elif) nests its
    // syntax tree one level per link, as brackets do: counted the same way.
    struct Chain {
        Parser& p;
        int links = 0;
        explicit Chain(Parser& parser) : p(parser) {}
        void link() {
            ++links;
            if (++p.depth_ > kMaxNesting) syntaxError(p.tok_.pos, "expression nested too deeply");
        }
        ~Chain() { p.depth_ -= links; }
    };
    // A single budget for statements, expressions and chains together: level 1000 is accepted,
    // level 1001 throws.
    static constexpr int kMaxNesting = 1000;

    ExprP test() {
        Nest nest(*this);
        if (tok_.tok == Tok::Lambda) return lambda(true);
        // What has been parsed by now turns out to be the true branch if an "if" follows, which is
        // why it is moved into the node later.
        ExprP x = testPrec(0);
        if (tok_.tok == Tok::If) {
            auto c = std::make_unique<CondExpr>(tok_.pos);
            advance();
            c->cond = testPrec(0);
            if (tok_.tok != Tok::Else) syntaxError(c->pos, "conditional expression without else clause");
            advance();
            c->t = std::move(x);
            // Recursing into test() makes conditionals group to the right: a if p else b if q else
            // c puts the second conditional in the else branch of the first.
            c->f = test();
            return c;
        }
        return x;
    }

    // Stops before an "if". Comprehension filters need this, so that in [x for x in y if a if b]
    // the second "if" starts a new filter instead of a conditional expression.
    ExprP testNoCond() {
        if (tok_.tok == Tok::Lambda) return lambda(false);
        return testPrec(0);
    }

    ExprP lambda(bool allowCond) {
        auto l = std::make_unique<LambdaExpr>(tok_.pos);
        advance();
        l->fn = std::make_unique<FuncInfo>();
        l->fn->name = "lambda";
        l->fn->pos = l->pos;
        params(l->fn->params, Tok::Colon);
        consume(Tok::Colon);
        Pos bp = tok_.pos;
        ExprP body = allowCond ? test() : testNoCond();
        // The body expression is wrapped in a return statement, so a lambda has the same FuncInfo
        // shape as a def.
        auto r = std::make_unique<ReturnStmt>(bp);
        r->x = std::move(body);
        l->fn->body.push_back(std::move(r));
        return l;
    }

    // A higher number binds tighter. The -1 for other tokens is below every level, which makes
    // binop() stop at them.
    static int precedence(Tok t) {
        switch (t) {
        case Tok::Or: return 0;
        case Tok::And: return 1;
        case Tok::Not: return 2;
        case Tok::Eql: case Tok::Neq: case Tok::Lt: case Tok::Gt: case Tok::Le: case Tok::Ge: case Tok::In:
        case Tok::NotIn:
            return 3;
        case Tok::Pipe: return 4;
        case Tok::Caret: return 5;
        case Tok::Amp: return 6;
        case Tok::LtLt: case Tok::GtGt: return 7;
        case Tok::Minus: case Tok::Plus: return 8;
        case Tok::Star: case Tok::Percent: case Tok::Slash: case Tok::SlashSlash: return 9;
        default: return -1;
        }
    }

    ExprP testPrec(int prec) {
        // Levels 0 to 9 belong to operators; above them only operands with their suffixes remain.
        if (prec >= 10) return primaryWithSuffix();
        if (tok_.tok == Tok::Not && prec == 2) {
            Nest nest(*this);
            Pos p = tok_.pos;
            advance();
            // Staying on the same level lets "not not x" work and makes "not a == b" mean not (a
            // == b). This recursion does not pass through test(), so it needs a Nest of its own.
            ExprP x = testPrec(prec);
            return std::make_unique<UnaryExpr>(p, Tok::Not, std::move(x));
        }
        return binop(prec);
    }

    // Precedence climbing for one level. The left operand takes everything that binds tighter,
    // then the loop folds operators of this level to the left. In 1 - 2 - 3 each right operand is
    // parsed one level up, giving (1 - 2) - 3; in 1 + 2 * 3 the right operand takes the whole
    // product.
    ExprP binop(int prec) {
        ExprP x = testPrec(prec + 1);
        Chain chain(*this);
        for (bool first = true;; first = false) {
            if (tok_.tok == Tok::Not) {
                advance();
                if (tok_.tok != Tok::In) syntaxError(tok_.end, "got " + tokGoString(tok_.tok) + ", want in");
                // The current token itself is rewritten, so enclosing calls see NotIn too. In a +
                // b not in c the call that parsed b meets "not" first, turns it into NotIn and
                // returns, and the comparison level then uses it. The node's position is that of
                // "in".
                tok_.tok = Tok::NotIn;
            }
            int opprec = precedence(tok_.tok);
            if (opprec < prec) return x;
            // Comparisons cannot be chained: a < b < c is refused. The cast is valid because after
            // the first round x is always the BinaryExpr built below.
            if (!first && opprec == 3) {
                auto* b = static_cast<BinaryExpr*>(x.get());
                syntaxError(tok_.end, std::string(tokName(b->op)) + " does not associate with " + tokName(tok_.tok) + " (use parens)");
            }
            Tok op = tok_.tok;
            Pos p = tok_.pos;
            advance();
            chain.link();
            ExprP y = testPrec(opprec + 1);
            x = std::make_unique<BinaryExpr>(p, op, std::move(x), std::move(y));
        }
    }

    // Wraps a primary in its suffixes from left to right: x.y[0]() becomes a call of an index of
    // an attribute. Every round moves the tree so far into the new node.
    ExprP primaryWithSuffix() {
        ExprP x = primary();
        Chain chain(*this);
        for (;;) {
            if (tok_.tok == Tok::Dot || tok_.tok == Tok::LBrack || tok_.tok == Tok::LParen) chain.link();
            switch (tok_.tok) {
            case Tok::Dot: {
                auto d = std::make_unique<DotExpr>(tok_.pos);
                advance();
                if (tok_.tok != Tok::Ident) syntaxError(tok_.end, "got " + tokGoString(tok_.tok) + ", want identifier");
                d->name = tok_.text;
                d->nameStr = mkstr(tok_.text);
                d->namePos = tok_.pos;
                advance();
                d->x = std::move(x);
                x = std::move(d);
                break;
            }
            case Tok::LBrack: {
                Pos p = tok_.pos;
                advance();
                ExprP lo, hi, step;
                // Tells an index from a slice. If the expression is followed by ']' it is an
                // index, which may be a bare tuple as in x[1, 2]; otherwise it becomes the lower
                // bound.
                if (tok_.tok != Tok::Colon) {
                    ExprP y = expr(false);
                    if (tok_.tok == Tok::RBrack) {
                        advance();
                        auto ix = std::make_unique<IndexExpr>(p);
                        ix->x = std::move(x);
                        ix->idx = std::move(y);
                        x = std::move(ix);
                        break;
                    }
                    lo = std::move(y);
                }
                // Omitted bounds stay null. In x[::2] lo is never parsed, hi is skipped because a
                // second colon follows, and step becomes 2.
                if (tok_.tok == Tok::Colon) {
                    advance();
                    if (tok_.tok != Tok::Colon && tok_.tok != Tok::RBrack) hi = test();
                }
                if (tok_.tok == Tok::Colon) {
                    advance();
                    if (tok_.tok != Tok::RBrack) step = test();
                }
                consume(Tok::RBrack);
                auto s = std::make_unique<SliceExpr>(p);
                s->x = std::move(x);
                s->lo = std::move(lo);
                s->hi = std::move(hi);
                s->step = std::move(step);
                x = std::move(s);
                break;
            }
            case Tok::LParen: {
                auto c = std::make_unique<CallExpr>(tok_.pos);
                advance();
                while (tok_.tok != Tok::RParen) {
                    if (!c->args.empty()) {
                        consume(Tok::Comma);
                        if (tok_.tok == Tok::RParen) break;
                    }
                    if (tok_.tok == Tok::Star || tok_.tok == Tok::StarStar) {
                        Tok op = tok_.tok;
                        Pos p = tok_.pos;
                        advance();
                        // Unpacked arguments are stored as a UnaryExpr with op Star or StarStar,
                        // which keeps them apart from plain ones in the same list.
                        c->args.push_back(std::make_unique<UnaryExpr>(p, op, test()));
                        continue;
                    }
                    ExprP a = test();
                    if (tok_.tok == Tok::Eq) {
                        // The name is first parsed as an ordinary expression, so its kind has to
                        // be checked once '=' shows up. The pair is kept as a BinaryExpr with op
                        // Eq, which ordinary operators never produce.
                        if (a->kind != EK::Ident) syntaxError(tok_.pos, "keyword argument must have form name=expr");
                        Pos p = tok_.pos;
                        advance();
                        ExprP v = test();
                        a = std::make_unique<BinaryExpr>(p, Tok::Eq, std::move(a), std::move(v));
                    }
                    c->args.push_back(std::move(a));
                }
                c->rparen = tok_.pos;
                advance();
                c->fn = std::move(x);
                x = std::move(c);
                break;
            }
            default:
                return x;
            }
        }
    }

    ExprP primary() {
        Nest nest(*this);
        Pos p = tok_.pos;
        switch (tok_.tok) {
        case Tok::Ident: {
            auto id = std::make_unique<IdentExpr>(p, tok_.text);
            advance();
            return id;
        }
        // Takes a single literal. Adjacent strings are not joined, so "a" "b" on one line is an
        // error for the caller.
        case Tok::Int: case Tok::Float: case Tok::String: {
            auto l = std::make_unique<LiteralExpr>(p, tok_.val);
            l->raw = tok_.text;
            advance();
            return l;
        }
        case Tok::Bytes:
            syntaxError(p, "bytes literals are not supported");
        case Tok::LBrack: {
            advance();
            if (tok_.tok == Tok::RBrack) {
                advance();
                return std::make_unique<ListExpr>(p);
            }
            ExprP x = test();
            // A list and a comprehension start alike; the token after the first element decides.
            if (tok_.tok == Tok::For) return comprehension(p, false, std::move(x), Tok::RBrack);
            auto l = std::make_unique<ListExpr>(p);
            l->elems.push_back(std::move(x));
            while (tok_.tok == Tok::Comma) {
                advance();
                if (tok_.tok == Tok::RBrack) break;
                l->elems.push_back(test());
            }
            consume(Tok::RBrack);
            return l;
        }
        case Tok::LBrace: {
            advance();
            auto d = std::make_unique<DictExpr>(p);
            if (tok_.tok == Tok::RBrace) {
                advance();
                return d;
            }
            ExprP k = test();
            // The colon is required after the first key, so a set such as {1} is refused.
            Pos cp = consume(Tok::Colon);
            ExprP v = test();
            if (tok_.tok == Tok::For) {
                // A dict comprehension has one body node, so key and value travel together as a
                // BinaryExpr with op Colon.
                auto kv = std::make_unique<BinaryExpr>(cp, Tok::Colon, std::move(k), std::move(v));
                return comprehension(p, true, std::move(kv), Tok::RBrace);
            }
            d->entries.emplace_back(std::move(k), std::move(v));
            // Kept parallel to entries: the colon at index i belongs to the entry at index i.
            d->colons.push_back(cp);
            while (tok_.tok == Tok::Comma) {
                advance();
                if (tok_.tok == Tok::RBrace) break;
                ExprP k2 = test();
                Pos cp2 = consume(Tok::Colon);
                ExprP v2 = test();
                d->entries.emplace_back(std::move(k2), std::move(v2));
                d->colons.push_back(cp2);
            }
            consume(Tok::RBrace);
            return d;
        }
        case Tok::LParen: {
            advance();
            if (tok_.tok == Tok::RParen) {
                advance();
                return std::make_unique<ListExpr>(p, EK::Tuple);
            }
            ExprP x = expr(true);
            consume(Tok::RParen);
            // Parentheses stay visible in the tree as a ParenExpr, also around a tuple. Only the
            // empty tuple above is returned without one.
            return std::make_unique<ParenExpr>(p, std::move(x));
        }
        case Tok::Minus: case Tok::Plus: case Tok::Tilde: {
            Tok op = tok_.tok;
            advance();
            // The operand includes its suffixes but no binary operators: -x.y negates x.y, while
            // -x * y is (-x) * y.
            ExprP x = primaryWithSuffix();
            return std::make_unique<UnaryExpr>(p, op, std::move(x));
        }
        default:
            syntaxError(tok_.end, "got " + tokGoString(tok_.tok) + ", want primary expression");
        }
    }

    // Parses the clauses after the body, in source order, and consumes the closing token. Callers
    // enter with tok_ on "for", so the first clause is always a loop.
    ExprP comprehension(Pos p, bool curly, ExprP body, Tok end) {
        auto c = std::make_unique<CompExpr>(p);
        c->curly = curly;
        c->body = std::move(body);
        for (;;) {
            if (tok_.tok == Tok::For) {
                CompClause cl;
                cl.isFor = true;
                cl.pos = tok_.pos;
                advance();
                cl.vars = loopVars();
                consume(Tok::In);
                // No conditional is parsed here, so an "if" after the iterable starts a filter
                // clause.
                cl.x = testPrec(0);
                c->clauses.push_back(std::move(cl));
            } else if (tok_.tok == Tok::If) {
                CompClause cl;
                cl.isFor = false;
                cl.pos = tok_.pos;
                advance();
                cl.x = testNoCond();
                c->clauses.push_back(std::move(cl));
            } else if (tok_.tok == end) {
                advance();
                return c;
            } else {
                syntaxError(tok_.end, "got " + tokGoString(tok_.tok) + ", want '" + tokName(end) + "', for, or if");
            }
        }
    }

    Scanner sc_;
    Token tok_;
    // Levels in use by Nest and Chain; separate from the scanner's bracket count of the same name.
    int depth_ = 0;
};

}  // namespace

const char* tokName(Tok t) { return kTokNames[int(t)]; }

std::string tokGoString(Tok t) {
    // Punctuation is quoted, while keywords and descriptive names such as "newline" are not. The
    // range test relies on the operator tokens lying together in the enum, from Plus to StarStar.
    if (t >= Tok::Plus && t <= Tok::StarStar) return std::string("'") + kTokNames[int(t)] + "'";
    return kTokNames[int(t)];
}

// The parser is a temporary that reads src by reference and is gone once the File is returned.
// Malformed source leaves through a SyntaxError, never as a partial File.
File parse(const std::string& src) { return Parser(src).file(); }

}  // namespace starlark
