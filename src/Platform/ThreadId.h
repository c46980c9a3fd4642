#pragma once

#include <cstdint>

namespace Platform
{
    // Threads are told apart by the kernel's thread id: small, stable for the thread's
    // life and the same number that /proc and debuggers show.
    using ThreadId = std::uint32_t;

    ThreadId CurrentThreadId();
}
