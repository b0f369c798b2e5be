// An immutable text kept compressed (raw deflate) and shared between its
// copies: a copy costs a reference, reading it back inflates it. For large
// texts that are held long and read seldom, such as a device's configuration
// in its stages ("polled", "generated", "pushed" are often the same text):
// the indented JSON of a configuration deflates to a fifth of its size or
// less.
//
// Texts are compressed behind a reference: the first text of 1 KiB or more
// that compresses well, so that the similar texts after it (the
// configurations of one fleet) compress to what sets them apart from it.
//
// The compressed form is a function of the text alone (the same compressor,
// settings and reference every time), so two compact texts hold equal texts
// exactly when their forms are equal: equality needs no inflating. Texts too
// short to gain, or that do not shrink, are kept as they are.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace tavro {

class CompactText {
public:
    CompactText() = default;
    CompactText(std::string_view s);
    CompactText(const std::string& s) : CompactText(std::string_view(s)) {}
    CompactText(const char* s) : CompactText(std::string_view(s)) {}

    // The text, byte for byte as given.
    std::string str() const;
    size_t size() const { return p_ ? p_->size : 0; }
    bool empty() const { return size() == 0; }
    // Bytes held for the text (the compressed form, or the text itself).
    size_t storedSize() const { return p_ ? p_->bytes.size() : 0; }
    // Whether both hold the very same bytes (not only equal ones).
    bool sameAs(const CompactText& o) const { return p_ == o.p_; }

    friend bool operator==(const CompactText& a, const CompactText& b);
    friend bool operator==(const CompactText& a, std::string_view b) { return a.size() == b.size() && a.str() == b; }
    friend bool operator==(const CompactText& a, const std::string& b) { return a == std::string_view(b); }
    friend bool operator==(const CompactText& a, const char* b) { return a == std::string_view(b); }
    friend std::ostream& operator<<(std::ostream& os, const CompactText& t) { return os << t.str(); }

private:
    struct Rep {
        size_t size : 63 = 0;      // length of the text
        bool deflated : 1 = false;  // `bytes` is raw deflate of the text, else the text
        const std::string* reference = nullptr;  // the history it was compressed behind, if any (never freed)
        std::string bytes;
    };
    std::shared_ptr<const Rep> p_;
};

}  // namespace tavro
