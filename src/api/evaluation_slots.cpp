/*
 * Counts slots in total and per user, changing both under one mutex so that held_ stays the sum of
 * byUser_.
 */
#include "api/evaluation_slots.hpp"

namespace tavro::api {

EvaluationSlots::Ticket::~Ticket() {
    if (slots_) slots_->give(user_);
}

std::optional<EvaluationSlots::Ticket> EvaluationSlots::take(const std::string& user, int total) {
    std::lock_guard lk(mu_);
    int& mine = byUser_[user];
    if (held_ >= total || mine >= share(total)) {
        // The lookup above may have inserted a zero; users without slots are not kept.
        if (mine == 0) byUser_.erase(user);
        return std::nullopt;
    }
    ++held_;
    ++mine;
    return Ticket(this, user);
}

void EvaluationSlots::give(const std::string& user) {
    std::lock_guard lk(mu_);
    --held_;
    auto it = byUser_.find(user);
    if (it != byUser_.end() && --it->second == 0) byUser_.erase(it);
}

}  // namespace tavro::api
