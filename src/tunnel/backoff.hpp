// The agent's pause before its next try after a hold that failed or was
// closed before it was used: 1 s, doubling up to 60 s, each stretched or
// shrunk by up to 20 % at random so that agents that failed together do not
// come back together. Without it, a server that answers the hold and closes
// (or a second agent for the same device taking the hold over) had the agent
// reconnect tens of thousands of times a minute, a full TLS handshake each.
#pragma once

#include <algorithm>
#include <chrono>
#include <random>

namespace tavro::tunnel {

class Backoff {
public:
    using duration = std::chrono::milliseconds;
    static constexpr duration kFirst{1000};
    static constexpr duration kMax{60000};
    static constexpr double kJitter = 0.2;

    // The next pause; each call doubles the one after, up to kMax.
    duration next() {
        duration base = next_;
        next_ = std::min(next_ * 2, kMax);
        std::uniform_real_distribution<double> f(1 - kJitter, 1 + kJitter);
        return duration(static_cast<duration::rep>(double(base.count()) * f(rng_)));
    }
    // After a hold that served or lasted: the next trouble starts afresh.
    void reset() { next_ = kFirst; }

private:
    duration next_ = kFirst;
    std::minstd_rand rng_{std::random_device{}()};
};

}  // namespace tavro::tunnel
