// The slots of template evaluations: a bounded number run (or wait for a
// thread) at once, and one user holds at most half of them, rounded up, so
// that one user's looping scripts cannot keep every other user's
// evaluations out until their time limit ends them.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tavro::api {

class EvaluationSlots {
public:
    // A slot, given back when the ticket goes.
    class Ticket {
    public:
        Ticket(Ticket&& o) noexcept : slots_(o.slots_), user_(std::move(o.user_)) { o.slots_ = nullptr; }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket();

    private:
        friend class EvaluationSlots;
        Ticket(EvaluationSlots* slots, std::string user) : slots_(slots), user_(std::move(user)) {}
        EvaluationSlots* slots_;
        std::string user_;
    };

    // The most slots one user may hold out of `total`.
    static int share(int total) { return total <= 0 ? 0 : (total + 1) / 2; }

    // A slot for `user` out of `total`, or nothing when all are taken or the
    // user holds their share.
    std::optional<Ticket> take(const std::string& user, int total);

private:
    void give(const std::string& user);

    std::mutex mu_;
    int held_ = 0;
    std::map<std::string, int> byUser_;
};

}  // namespace tavro::api
