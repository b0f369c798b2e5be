// An immutable text shared between its copies: a copy costs a reference, not
// the bytes. For large texts held several times, such as a device's
// configuration in its stages ("polled", "generated", "pushed" are often the
// same text) and the copies that readers of the database take.
#pragma once

#include <compare>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace tavro {

class SharedText {
public:
    SharedText() = default;
    SharedText(std::string s) : p_(s.empty() ? nullptr : std::make_shared<const std::string>(std::move(s))) {}
    SharedText(std::string_view s) : SharedText(std::string(s)) {}
    SharedText(const char* s) : SharedText(std::string(s)) {}

    const std::string& str() const { return p_ ? *p_ : empty_(); }
    operator const std::string&() const { return str(); }
    operator std::string_view() const { return str(); }
    const char* data() const { return str().data(); }
    const char* c_str() const { return str().c_str(); }
    size_t size() const { return p_ ? p_->size() : 0; }
    bool empty() const { return size() == 0; }
    // Whether both hold the very same bytes (not only equal ones).
    bool sameAs(const SharedText& o) const { return p_ == o.p_; }

    friend bool operator==(const SharedText& a, const SharedText& b) { return a.p_ == b.p_ || a.str() == b.str(); }
    friend bool operator==(const SharedText& a, std::string_view b) { return std::string_view(a.str()) == b; }
    friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
    friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }
    friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) { return a.str() <=> b.str(); }
    friend std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.str(); }

private:
    static const std::string& empty_() {
        static const std::string e;
        return e;
    }
    std::shared_ptr<const std::string> p_;
};

}  // namespace tavro
