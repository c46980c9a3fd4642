#pragma once

// Memory for posted calls. A block is taken by the posting thread without a lock and given
// back by the thread that ran the call through a lock-free stack, which the owner takes over
// whole when its own list is empty: unlike the heap, the posting and the running thread share
// no lock. Each thread has a pool of its own; pools of ended threads are taken over by new
// ones and never freed, since other threads may still give blocks back to them.

#include <cstddef>

namespace Utils
{
    namespace PostedCallPool
    {
        // The largest request served from the pool; larger ones go to the heap.
        std::size_t MaxPooledSize();

        // Any thread; never null.
        void* Alloc(std::size_t bytes);
        // Any thread, with the size given to Alloc.
        void Free(void* p, std::size_t bytes);
    }

    // The allocator with which boost::function keeps a posted call.
    template <class T>
    struct PostAllocator
    {
        using value_type = T;
        template <class U>
        struct rebind
        {
            using other = PostAllocator<U>;
        };
        PostAllocator() = default;
        template <class U>
        PostAllocator(const PostAllocator<U>&) {}
        T* allocate(std::size_t n) { return static_cast<T*>(PostedCallPool::Alloc(n * sizeof(T))); }
        void deallocate(T* p, std::size_t n) { PostedCallPool::Free(p, n * sizeof(T)); }
        bool operator==(const PostAllocator&) const { return true; }
        bool operator!=(const PostAllocator&) const { return false; }
    };
}
