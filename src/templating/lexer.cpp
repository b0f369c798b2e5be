/*
 * Cuts template text into items with a state machine: each state scans one construct, queues zero
 * or more items and picks the state that follows. nextItem runs steps until the queue holds
 * something, so scanning keeps pace with the caller. The span from start_ to pos_ is the item
 * being built; emit turns it into an item and ignore drops it. For example, a{{.X}} comes out as
 * Text a, LeftDelim, Field .X, RightDelim and EOF. An error item ends the run. The input is
 * viewed, not copied, so it must outlive the lexer.
 */
#include "templating/lexer.hpp"

#include <map>
#include <vector>

#include "common/format.hpp"
#include "common/utf8.hpp"
#include "templating/strconv.hpp"

namespace tavro::tmpl {

// EOF and errors carry their own wording, and a type past the IT::Keyword marker prints in angle
// brackets, as in <end>. Other text is cut once it exceeds 10 runes, counted in runes rather than
// bytes.
std::string Item::str() const {
    if (typ == IT::EOF_) return "EOF";
    if (typ == IT::Error) return val;
    if (typ > IT::Keyword) return "<" + val + ">";
    if (utf8::runeCount(val) > 10) return strprintf("%.10q...", val);
    return quote(val);
}

namespace {

// A word that is no keyword gives IT::Error, which sorts below IT::Keyword. The caller tests for >
// IT::Keyword, so keyword types must stay after that marker in the enum.
IT keyword(std::string_view w) {
    static const std::map<std::string, IT, std::less<>> k = {
        {".", IT::Dot}, {"block", IT::Block}, {"break", IT::Break}, {"continue", IT::Continue},
        {"define", IT::Define}, {"else", IT::Else}, {"end", IT::End}, {"if", IT::If}, {"range", IT::Range},
        {"nil", IT::Nil}, {"template", IT::Template}, {"with", IT::With}};
    auto it = k.find(w);
    return it == k.end() ? IT::Error : it->second;
}

constexpr int32_t kEOF = -1;

bool isSpace(int32_t r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }

std::string runeDesc(int32_t r) {
    // %#U
    std::string s = strprintf("U+%04X", static_cast<int64_t>(r));
    // kEOF is negative; the sign test keeps it from being cast to a huge unsigned rune.
    if (r >= 0 && utf8::isPrint(static_cast<uint32_t>(r))) s += " '" + utf8::encode(static_cast<uint32_t>(r)) + "'";
    return s;
}

// The space after the minus is required: {{- 3}} trims, while {{-3}} holds the number -3.
bool hasLeftTrimMarker(std::string_view s) { return s.size() >= 2 && s[0] == '-' && isSpace(static_cast<unsigned char>(s[1])); }
bool hasRightTrimMarker(std::string_view s) { return s.size() >= 2 && isSpace(static_cast<unsigned char>(s[0])) && s[1] == '-'; }

}  // namespace

class Lexer::Impl {
public:
    Impl(std::string_view input, bool breakOK, bool continueOK) : in_(input), breakOK_(breakOK), continueOK_(continueOK) {}

    Item nextItem() {
        // A step may only change the state and queue nothing, or it may queue two items, such as
        // the last Text and EOF.
        while (queue_.empty()) {
            if (state_ == S::Done) return Item{};
            step();
        }
        Item it = std::move(queue_.front());
        queue_.erase(queue_.begin());
        return it;
    }

private:
    enum class S { Text, LeftDelim, Comment, RightDelim, InsideAction, Space, Identifier, Field, Variable, Char, Number, Quote, RawQuote, Done };
    std::string_view in_;
    bool breakOK_, continueOK_;
    int pos_ = 0, start_ = 0;
    // Set once next() finds no more input. That call did not move pos_, so the backup() paired
    // with it must not move it either.
    bool atEOF_ = false;
    int parenDepth_ = 0;
    // line_ belongs to pos_ and startLine_ to start_. Items report startLine_, so a raw string
    // over several lines gets the line of its opening quote.
    int line_ = 1, startLine_ = 1;
    S state_ = S::Text;
    std::vector<Item> queue_;
    static constexpr std::string_view kLeft = "{{", kRight = "}}";

    int32_t next() {
        if (pos_ >= static_cast<int>(in_.size())) {
            atEOF_ = true;
            return kEOF;
        }
        auto [r, w] = utf8::decode(in_.substr(pos_));
        pos_ += static_cast<int>(w);
        if (r == '\n') ++line_;
        return static_cast<int32_t>(r);
    }
    int32_t peek() {
        int32_t r = next();
        backup();
        return r;
    }
    // Undoes one next(), including its line count. It finds the start of the rune by walking back
    // over UTF-8 continuation bytes, four bytes at most in all.
    void backup() {
        if (!atEOF_ && pos_ > 0) {
            // step back over one rune
            int p = pos_ - 1;
            while (p > 0 && (static_cast<unsigned char>(in_[p]) & 0xC0) == 0x80 && pos_ - p < 4) --p;
            auto [r, w] = utf8::decode(in_.substr(p, pos_ - p));
            // If the decoded rune does not fill the distance walked, the bytes were not one rune
            // and just the last byte is given back. With a stray 0x80 after an a, the walk reaches
            // the a, whose width 1 is not 2.
            if (static_cast<int>(w) != pos_ - p) {
                p = pos_ - 1;
                r = utf8::kError;
            }
            pos_ = p;
            if (r == '\n') --line_;
        }
    }
    // Newlines inside the item must already be in line_, through next() or an explicit countNL,
    // because the next item's startLine_ is taken from it.
    void emit(IT t) {
        queue_.push_back(Item{t, start_, std::string(in_.substr(start_, pos_ - start_)), startLine_});
        start_ = pos_;
        startLine_ = line_;
    }
    int countNL(int a, int b) const {
        int n = 0;
        for (int i = a; i < b; ++i) n += in_[i] == '\n';
        return n;
    }
    // Counts the newlines of the dropped span itself, so use it for spans skipped by moving pos_
    // directly. Characters read through next() would be counted twice.
    void ignore() {
        line_ += countNL(start_, pos_);
        start_ = pos_;
        startLine_ = line_;
    }
    bool accept(std::string_view valid) {
        int32_t r = next();
        // The range test precedes the cast to char, so a wide rune cannot match by its low byte.
        if (r >= 0 && r < 0x80 && valid.find(static_cast<char>(r)) != std::string_view::npos) return true;
        backup();
        return false;
    }
    void acceptRun(std::string_view valid) {
        for (;;) {
            int32_t r = next();
            if (!(r >= 0 && r < 0x80 && valid.find(static_cast<char>(r)) != std::string_view::npos)) break;
        }
        backup();
    }
    // Places the error at the start of the unfinished item and stops the machine; callers must
    // return at once, without setting another state.
    void errorf(std::string msg) {
        queue_.push_back(Item{IT::Error, start_, std::move(msg), startLine_});
        state_ = S::Done;
    }
    // Gives an empty view past the end, where substr would throw; callers rely on this when they
    // look a few bytes ahead.
    std::string_view rest(int at) const { return at >= static_cast<int>(in_.size()) ? std::string_view() : in_.substr(at); }
    static bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

    // Only looks, without consuming. When trim is set, the caller must also skip the two bytes of
    // the space and minus before the delimiter.
    bool atRightDelim(bool& trim) {
        trim = false;
        if (hasRightTrimMarker(rest(pos_)) && startsWith(rest(pos_ + 2), kRight)) {
            trim = true;
            return true;
        }
        return startsWith(rest(pos_), kRight);
    }
    // Tells whether an operand may end here. Without this check, .X"a" would pass as two operands
    // with nothing between them.
    bool atTerminator() {
        int32_t r = peek();
        if (isSpace(r)) return true;
        switch (r) {
            case kEOF: case '.': case ',': case '|': case ':': case ')': case '(': return true;
            default: break;
        }
        return startsWith(rest(pos_), kRight);
    }
    static bool isAlphaNumeric(int32_t r) {
        if (r == '_') return true;
        if (r < 0) return false;
        if (r < 0x80) return std::isalnum(r);
        return isLetterOrDigit(static_cast<uint32_t>(r));
    }

    void step() {
        switch (state_) {
            case S::Text: lexText(); break;
            case S::LeftDelim: lexLeftDelim(); break;
            case S::Comment: lexComment(); break;
            case S::RightDelim: lexRightDelim(); break;
            case S::InsideAction: lexInsideAction(); break;
            case S::Space: lexSpace(); break;
            case S::Identifier: lexIdentifier(); break;
            case S::Field: lexFieldOrVariable(IT::Field); break;
            case S::Variable:
                if (atTerminator()) {
                    emit(IT::Variable);
                    state_ = S::InsideAction;
                } else {
                    lexFieldOrVariable(IT::Variable);
                }
                break;
            case S::Char: lexChar(); break;
            case S::Number: lexNumber(); break;
            case S::Quote: lexQuote(); break;
            case S::RawQuote: lexRawQuote(); break;
            case S::Done: break;
        }
    }

    void lexText() {
        size_t x = in_.find(kLeft, pos_);
        if (x != std::string_view::npos) {
            int ldn = static_cast<int>(kLeft.size());
            pos_ = static_cast<int>(x);
            int trimLength = 0;
            if (hasLeftTrimMarker(rest(pos_ + ldn))) {
                std::string_view s = in_.substr(start_, pos_ - start_);
                size_t e = s.size();
                while (e > 0 && isSpace(static_cast<unsigned char>(s[e - 1]))) --e;
                trimLength = static_cast<int>(s.size() - e);
            }
            pos_ -= trimLength;
            if (pos_ > start_) {
                line_ += countNL(start_, pos_);
                emit(IT::Text);
            }
            pos_ += trimLength;
            ignore();
            state_ = S::LeftDelim;
            return;
        }
        pos_ = static_cast<int>(in_.size());
        if (pos_ > start_) {
            line_ += countNL(start_, pos_);
            emit(IT::Text);
        }
        emit(IT::EOF_);
        state_ = S::Done;
    }

    void lexLeftDelim() {
        pos_ += static_cast<int>(kLeft.size());
        bool trimSpace = hasLeftTrimMarker(rest(pos_));
        int afterMarker = trimSpace ? 2 : 0;
        // Tested before LeftDelim is emitted, so that a comment, with or without a trim marker,
        // produces no items at all.
        if (startsWith(rest(pos_ + afterMarker), "/*")) {
            pos_ += afterMarker;
            ignore();
            state_ = S::Comment;
            return;
        }
        emit(IT::LeftDelim);
        pos_ += afterMarker;
        ignore();
        parenDepth_ = 0;
        state_ = S::InsideAction;
    }

    void lexComment() {
        // Steps over the opening mark first, so its star cannot double as the start of the closing
        // mark.
        pos_ += 2;
        size_t i = in_.find("*/", pos_);
        if (i == std::string_view::npos) return errorf("unclosed comment");
        pos_ = static_cast<int>(i) + 2;
        bool trim;
        if (!atRightDelim(trim)) return errorf("comment ends before closing delimiter");
        if (trim) pos_ += 2;
        pos_ += static_cast<int>(kRight.size());
        if (trim) {
            while (pos_ < static_cast<int>(in_.size()) && isSpace(static_cast<unsigned char>(in_[pos_]))) ++pos_;
        }
        ignore();
        state_ = S::Text;
    }

    void lexRightDelim() {
        bool trimSpace = hasRightTrimMarker(rest(pos_));
        // The marker is dropped before the delimiter is emitted, so RightDelim holds only the
        // braces and its position points at them.
        if (trimSpace) {
            pos_ += 2;
            ignore();
        }
        pos_ += static_cast<int>(kRight.size());
        emit(IT::RightDelim);
        if (trimSpace) {
            while (pos_ < static_cast<int>(in_.size()) && isSpace(static_cast<unsigned char>(in_[pos_]))) ++pos_;
            ignore();
        }
        state_ = S::Text;
    }

    void lexInsideAction() {
        bool trim;
        // Must come before the single-character cases, or the " -" of a trimming delimiter would
        // be read as a space and the start of a number.
        if (atRightDelim(trim)) {
            if (parenDepth_ == 0) {
                state_ = S::RightDelim;
                return;
            }
            return errorf("unclosed left paren");
        }
        int32_t r = next();
        if (r == kEOF) return errorf("unclosed action");
        if (isSpace(r)) {
            backup();
            state_ = S::Space;
            return;
        }
        switch (r) {
            case '=': emit(IT::Assign); return;
            case ':':
                if (next() != '=') return errorf("expected :=");
                emit(IT::Declare);
                return;
            case '|': emit(IT::Pipe); return;
            case '"': state_ = S::Quote; return;
            case '`': state_ = S::RawQuote; return;
            case '$': state_ = S::Variable; return;
            case '\'': state_ = S::Char; return;
            case '.':
                // A dot followed by a digit starts a number, as in .5; before other characters it
                // starts a field or stands alone as the dot.
                if (pos_ < static_cast<int>(in_.size())) {
                    char c = in_[pos_];
                    if (c < '0' || '9' < c) {
                        state_ = S::Field;
                        return;
                    }
                }
                backup();
                state_ = S::Number;
                return;
            case '(':
                emit(IT::LeftParen);
                ++parenDepth_;
                return;
            case ')':
                emit(IT::RightParen);
                --parenDepth_;
                // The paren item is already queued at this point, so the caller gets it first and
                // the error after it.
                if (parenDepth_ < 0) return errorf("unexpected right paren " + runeDesc(r));
                return;
            default: break;
        }
        if (r == '+' || r == '-' || ('0' <= r && r <= '9')) {
            backup();
            state_ = S::Number;
            return;
        }
        if (isAlphaNumeric(r)) {
            backup();
            state_ = S::Identifier;
            return;
        }
        if (r < 0x80 && r >= 0x20 && r < 0x7f) {
            emit(IT::Char);
            return;
        }
        errorf("unrecognized character in action: " + runeDesc(r));
    }

    void lexSpace() {
        int numSpaces = 0;
        for (;;) {
            int32_t r = peek();
            if (!isSpace(r)) break;
            next();
            ++numSpaces;
        }
        // The last space may belong to the trim marker, so it is given back. With two spaces
        // before -}} one Space item remains; with a single space nothing is left to emit and the
        // delimiter follows directly.
        if (hasRightTrimMarker(rest(pos_ - 1)) && startsWith(rest(pos_ - 1 + 2), kRight)) {
            backup();
            if (numSpaces == 1) {
                state_ = S::RightDelim;
                return;
            }
        }
        emit(IT::Space);
        state_ = S::InsideAction;
    }

    void lexIdentifier() {
        for (;;) {
            int32_t r = next();
            if (isAlphaNumeric(r)) continue;
            backup();
            std::string_view word = in_.substr(start_, pos_ - start_);
            if (!atTerminator()) return errorf("bad character " + runeDesc(r));
            IT k = keyword(word);
            if (k > IT::Keyword) {
                // When a function of that name exists, break and continue come out as plain
                // identifiers and can be called.
                if ((k == IT::Break && !breakOK_) || (k == IT::Continue && !continueOK_)) emit(IT::Identifier);
                else emit(k);
            } else if (word[0] == '.') {
                emit(IT::Field);
            } else if (word == "true" || word == "false") {
                emit(IT::Bool);
            } else {
                emit(IT::Identifier);
            }
            break;
        }
        state_ = S::InsideAction;
    }

    // The leading dot or dollar sign is already consumed. A dot is itself a terminator, so .X.Y
    // becomes two Field items, which the parser joins.
    void lexFieldOrVariable(IT typ) {
        state_ = S::InsideAction;
        if (atTerminator()) {
            emit(typ == IT::Variable ? IT::Variable : IT::Dot);
            return;
        }
        int32_t r;
        for (;;) {
            r = next();
            if (!isAlphaNumeric(r)) {
                backup();
                break;
            }
        }
        if (!atTerminator()) return errorf("bad character " + runeDesc(r));
        emit(typ);
    }

    // Finds only the closing quote, skipping escaped characters; whether exactly one character is
    // inside is checked by parseNumber in the parser.
    void lexChar() {
        for (;;) {
            int32_t r = next();
            if (r == '\\') {
                int32_t r2 = next();
                if (r2 != kEOF && r2 != '\n') continue;
                return errorf("unterminated character constant");
            }
            if (r == kEOF || r == '\n') return errorf("unterminated character constant");
            if (r == '\'') break;
        }
        emit(IT::CharConstant);
        state_ = S::InsideAction;
    }

    // Accepts the shape of a number, not its value; conversion is left to the parser. The sizes 11
    // and 23 tell the decimal and hexadecimal digit sets apart: 1e3 takes an e exponent, 0x1p4 a p
    // exponent.
    bool scanNumber() {
        accept("+-");
        std::string_view digits = "0123456789_";
        if (accept("0")) {
            if (accept("xX")) digits = "0123456789abcdefABCDEF_";
            else if (accept("oO")) digits = "01234567_";
            else if (accept("bB")) digits = "01_";
        }
        acceptRun(digits);
        if (accept(".")) acceptRun(digits);
        if (digits.size() == 11 && accept("eE")) {
            accept("+-");
            acceptRun("0123456789_");
        }
        if (digits.size() == 23 && accept("pP")) {
            accept("+-");
            acceptRun("0123456789_");
        }
        accept("i");
        if (isAlphaNumeric(peek())) {
            // Takes in the offending character so that the error message shows it, as in 3k.
            next();
            return false;
        }
        return true;
    }

    void lexNumber() {
        if (!scanNumber()) return errorf("bad number syntax: " + quoteShort(in_.substr(start_, pos_ - start_), kMaxInputInError));
        int32_t sign = peek();
        // A sign directly after a number can only continue a complex constant: 1+2i is accepted,
        // while 1+2 fails because the second part lacks the i.
        if (sign == '+' || sign == '-') {
            if (!scanNumber() || in_[pos_ - 1] != 'i') return errorf("bad number syntax: " + quoteShort(in_.substr(start_, pos_ - start_), kMaxInputInError));
            emit(IT::Complex);
        } else {
            emit(IT::Number);
        }
        state_ = S::InsideAction;
    }

    void lexQuote() {
        for (;;) {
            int32_t r = next();
            if (r == '\\') {
                int32_t r2 = next();
                if (r2 != kEOF && r2 != '\n') continue;
                return errorf("unterminated quoted string");
            }
            if (r == kEOF || r == '\n') return errorf("unterminated quoted string");
            if (r == '"') break;
        }
        // The value keeps its quotes and escapes; the parser decodes them.
        emit(IT::String);
        state_ = S::InsideAction;
    }

    // Newlines are allowed here, unlike in a quoted string, and a backslash has no special
    // meaning.
    void lexRawQuote() {
        for (;;) {
            int32_t r = next();
            if (r == kEOF) return errorf("unterminated raw quoted string");
            if (r == '`') break;
        }
        emit(IT::RawString);
        state_ = S::InsideAction;
    }
};

Lexer::Lexer(std::string_view input, bool breakOK, bool continueOK) : impl_(std::make_unique<Impl>(input, breakOK, continueOK)) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that class.
Lexer::~Lexer() = default;
Item Lexer::nextItem() { return impl_->nextItem(); }

}  // namespace tavro::tmpl
