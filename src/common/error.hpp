// Errors as values: a message, an optional wrapped cause and an identity for
// sentinel errors, tested through any depth of wrapping.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tavro {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : d_(std::make_shared<Data>(Data{std::move(message), {}, nullptr})) {}

    // A sentinel has an identity of its own; wrapped copies keep pointing at it.
    static Error sentinel(std::string message) {
        Error e(std::move(message));
        e.d_->id = e.d_.get();
        return e;
    }
    // A new error with the given message that wraps `cause`.
    static Error wrap(std::string message, const Error& cause) {
        Error e(std::move(message));
        e.d_->cause = cause.d_;
        return e;
    }

    const std::string& message() const {
        static const std::string empty;
        return d_ ? d_->message : empty;
    }
    const std::string& what() const { return message(); }
    explicit operator bool() const { return d_ != nullptr; }

    // The wrapped error, or an empty Error.
    Error unwrap() const {
        Error e;
        if (d_) e.d_ = d_->cause;
        return e;
    }
    // True when this error or any error it wraps is `target` (a sentinel) or the same object.
    bool is(const Error& target) const {
        if (!target.d_) return !d_;
        const void* want = target.d_->id ? target.d_->id : target.d_.get();
        for (auto p = d_; p; p = p->cause) {
            if (p.get() == want || (p->id && p->id == want)) return true;
        }
        return false;
    }

private:
    struct Data {
        std::string message;
        std::shared_ptr<Data> cause;
        const void* id;
    };
    std::shared_ptr<Data> d_;
};

inline bool is(const Error& err, const Error& target) { return err.is(target); }

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string msg) { return std::unexpected<Error>(Error(std::move(msg))); }

// Shared sentinels.
inline const Error errNotFound = Error::sentinel("not found");

}  // namespace tavro
