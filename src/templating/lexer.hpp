// The lexer of the text-template language: the items between and outside
// "{{" and "}}", with the reference's positions, line numbers and error items.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tavro::tmpl {

enum class IT : uint8_t {
    Error, Bool, Char, CharConstant, Comment, Complex, Assign, Declare, EOF_, Field, Identifier, LeftDelim,
    LeftParen, Number, Pipe, RawString, RightDelim, RightParen, Space, String, Text, Variable,
    Keyword, Block, Break, Continue, Dot, Define, Else, End, If, Nil, Range, Template, With
};

struct Item {
    IT typ = IT::Error;
    int pos = 0;
    std::string val;
    int line = 0;

    // The item as parse errors name it.
    std::string str() const;
};

// Items of one template text, one at a time; `breakOK` and `continueOK` say
// whether "break" and "continue" are keywords (they are not when functions
// of those names exist).
class Lexer {
public:
    Lexer(std::string_view input, bool breakOK, bool continueOK);
    ~Lexer();
    Lexer(const Lexer&) = delete;
    Lexer& operator=(const Lexer&) = delete;
    // The next item; after the end, EOF items.
    Item nextItem();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::tmpl
