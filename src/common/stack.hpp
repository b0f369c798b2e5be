// How much native stack the calling thread has left, so that a recursive walk
// over data from users (a parser, a template, a script, a value printer)
// stops with an error before the stack runs out, whatever size the thread was
// given.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavro {

// The stack that recursive walks leave unused: room for the error path
// (messages, a backtrace) and for library calls below the last check.
inline constexpr std::size_t kStackReserve = 256 * 1024;

namespace detail {
// The lowest usable address of this thread's stack (0 until first asked).
extern thread_local std::uintptr_t stackLow;
std::uintptr_t findStackLow();
}  // namespace detail

// Bytes of stack left below the caller's frame.
inline std::size_t stackLeft() {
    std::uintptr_t low = detail::stackLow ? detail::stackLow : detail::findStackLow();
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return here > low ? here - low : 0;
}

// True when a walk must not go one level deeper.
inline bool stackLow() { return stackLeft() < kStackReserve; }

}  // namespace tavro
