#include "common/stack.hpp"

#include <pthread.h>

namespace tavro::detail {

thread_local std::uintptr_t stackLow = 0;

std::uintptr_t findStackLow() {
    void* addr = nullptr;
    std::size_t size = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstack(&attr, &addr, &size);
        std::size_t guard = 0;
        pthread_attr_getguardsize(&attr, &guard);
        pthread_attr_destroy(&attr);
        // The guard page sits at the low end of the reported range.
        stackLow = reinterpret_cast<std::uintptr_t>(addr) + guard;
    }
    if (!stackLow) {
        // Unknown: assume 1 MiB below the current frame.
        stackLow = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) - (1u << 20);
    }
    return stackLow;
}

}  // namespace tavro::detail
