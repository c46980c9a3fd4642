/*
 * Recycles small blocks by size class on two levels: a cache per thread, and shared lists of
 * batches with one mutex per class. Taking a block tries the local cache, then a shared batch,
 * then the heap; freeing fills the local cache and hands a batch on when the cache grows too long.
 * Blocks carry no header, so the size given on freeing must lead to the same class as the size
 * allocated.
 */
#include "iCore/MsgAlloc.h"

#include <array>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace iCore
{
    namespace detail
    {
        namespace
        {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
            constexpr bool c_pooled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
            constexpr bool c_pooled = false;
#else
            constexpr bool c_pooled = true;
#endif
#else
            constexpr bool c_pooled = true;
#endif

            constexpr std::size_t c_step = 32;
            constexpr std::size_t c_classes = 8;            // blocks of up to 256 bytes
            constexpr std::size_t c_batch = 32;             // blocks per transfer
            constexpr std::size_t c_maxSharedBatches = 64;  // per class; the rest goes to the heap

            using Batch = std::vector<void*>;

            struct SharedClass
            {
                std::mutex mutex;
                std::vector<Batch> batches;
            };

            std::array<SharedClass, c_classes>& Shared()
            {
                static auto* p = new std::array<SharedClass, c_classes>;   // outlives every thread
                return *p;
            }

            // Rounds up to whole steps and counts from zero: 32 bytes give class 0, 33 give (33 +
            // 31) / 32 - 1 = 1, and 256 give 7. A size of 0 would wrap around, so callers filter
            // it out first.
            std::size_t ClassOf(std::size_t size) { return (size + c_step - 1) / c_step - 1; }
            std::size_t BlockSize(std::size_t cls) { return (cls + 1) * c_step; }

            void Release(std::size_t cls, Batch&& batch)
            {
                SharedClass& s = Shared()[cls];
                {
                    std::lock_guard lock(s.mutex);
                    if (s.batches.size() < c_maxSharedBatches)
                    {
                        s.batches.push_back(std::move(batch));
                        return;
                    }
                }
                // Reached only when the shared list is full. The lock is already released, so the
                // heap calls do not hold up other threads.
                for (void* p : batch) ::operator delete(p);
            }

            struct LocalCache
            {
                std::array<Batch, c_classes> free;

                ~LocalCache()
                {
                    // At thread exit the remaining blocks go to the shared lists, where other
                    // threads can still use them.
                    for (std::size_t cls = 0; cls < c_classes; ++cls)
                        if (!free[cls].empty()) Release(cls, std::move(free[cls]));
                }

                void* Take(std::size_t cls)
                {
                    Batch& local = free[cls];
                    if (local.empty())
                    {
                        SharedClass& s = Shared()[cls];
                        std::lock_guard lock(s.mutex);
                        if (!s.batches.empty())
                        {
                            // The swap takes over a whole batch in constant time, which keeps the
                            // lock short; the empty local vector goes back in its place and is
                            // popped.
                            local.swap(s.batches.back());
                            s.batches.pop_back();
                        }
                    }
                    // Allocates the full size of the class, not the size asked for, so that the
                    // block fits later requests of the same class.
                    if (local.empty()) return ::operator new(BlockSize(cls));
                    void* p = local.back();
                    local.pop_back();
                    return p;
                }

                void Put(std::size_t cls, void* p)
                {
                    Batch& local = free[cls];
                    local.push_back(p);
                    // The 64th block triggers a transfer: 32 go out and 32 stay. Keeping half
                    // means that a thread which alternates between freeing and taking does not
                    // lock each time.
                    if (local.size() < 2 * c_batch) return;
                    Batch out(local.end() - c_batch, local.end());
                    local.resize(local.size() - c_batch);
                    Release(cls, std::move(out));
                }
            };

            thread_local LocalCache t_cache;
        }

        void* MsgAlloc(std::size_t size)
        {
            if (!c_pooled || size == 0 || size > c_classes * c_step) return ::operator new(size);
            return t_cache.Take(ClassOf(size));
        }

        void MsgFree(void* p, std::size_t size) noexcept
        {
            if (p == nullptr) return;
            // Must be the same test as in MsgAlloc, so that a block returns to where it came from.
            if (!c_pooled || size == 0 || size > c_classes * c_step)
            {
                ::operator delete(p);
                return;
            }
            t_cache.Put(ClassOf(size), p);
        }
    }
}
