// Parse trees of the text-template language (internal to the templating module).
#pragma once

#include <complex>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "templating/text_template.hpp"

namespace tavro::tmpl {

enum class NT : uint8_t {
    Text, Action, Bool, Chain, Command, Dot, Else, End, Field, Identifier, If, List, Nil, Number, Pipe, Range,
    String, Template, Variable, With, Comment, Break, Continue
};

struct Tree;

struct Node {
    NT type;
    int pos = 0;
    Tree* tree = nullptr;
    // Text, String (unquoted text), Identifier, Template (name), Comment.
    std::string text;
    // String: the quoted original; Number: the literal.
    std::string quoted;
    bool boolean = false;       // Bool; Pipe: IsAssign
    std::vector<std::string> ident;  // Field, Variable, Chain (fields)
    Node* node = nullptr;       // Chain: the term
    std::vector<Node*> nodes;   // List: nodes; Command: args; Pipe: commands
    std::vector<Node*> decl;    // Pipe: declared variables
    Node* pipe = nullptr;       // Action, If, Range, With, Template
    Node* list = nullptr;       // If, Range, With
    Node* elseList = nullptr;
    // Number.
    bool isInt = false, isUint = false, isFloat = false, isComplex = false;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    double f64 = 0;
    std::complex<double> c128;

    std::string str() const;
    void writeTo(std::string& sb) const;
};

struct Tree {
    std::string name;
    std::string parseName;
    Node* root = nullptr;
    std::shared_ptr<const std::string> text;
};

// Everything one Parse produced: the trees by name and the nodes they own.
struct TreeSet {
    std::deque<Node> arena;
    std::deque<Tree> trees;
    std::map<std::string, Tree*, std::less<>> byName;
};

bool isEmptyTree(const Node* n);

}  // namespace tavro::tmpl
