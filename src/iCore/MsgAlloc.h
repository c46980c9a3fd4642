#pragma once

// Storage of messages. A message is made on one thread and freed on another; with the
// general heap that costs an arena lock on each side for most messages. Small messages are
// recycled here instead: each thread keeps its own free blocks, and blocks freed on a
// consumer thread travel back to producers in batches, one lock per batch.
// Builds with a sanitizer use the general heap, so that message lifetimes stay checked.

#include <cstddef>

namespace iCore
{
    namespace detail
    {
        void* MsgAlloc(std::size_t size);
        void MsgFree(void* p, std::size_t size) noexcept;
    }
}
