/*
 * Serves small memory requests from per-thread lists of fixed-size blocks, and goes to the heap
 * for large requests or when a list is empty. Each block names its owning pool in a header before
 * the payload, so whichever thread frees it can find that pool. The owning thread uses a plain
 * list; other threads push onto an atomic stack that the owner empties in one exchange. A mutex is
 * taken only when a thread gets or gives up its pool.
 */
#include "Utils/PostedCallPool.h"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace Utils
{
    namespace
    {
        // Blocks are 128 bytes, aligned to cache lines, so that two threads never write into
        // one line.
        struct alignas(64) Block
        {
            static constexpr std::size_t c_size = 128;
            static constexpr std::size_t c_header = 16;
            struct Pool* owner;
            Block* next;
            unsigned char payload[c_size - c_header];
        };
        // FreeBlock steps back c_header bytes from the payload to reach the block, so this offset
        // must hold. It leaves 128 - 16 = 112 bytes of payload.
        static_assert(sizeof(Block) == Block::c_size && offsetof(Block, payload) == Block::c_header);

        struct Pool
        {
            static constexpr int c_maxLocal = 4096;
            Block* local = nullptr;
            int localCount = 0;
            std::atomic<Block*> remote{nullptr};

            Block* Take()
            {
                // Taking the whole stack avoids popping single nodes, which could go wrong if a
                // node left and came back between the read and the exchange. Acquire pairs with
                // the release in GiveRemote, making the links written there visible.
                if (local == nullptr) local = remote.exchange(nullptr, std::memory_order_acquire);
                Block* b = local;
                if (b == nullptr) return nullptr;
                local = b->next;
                // Blocks taken over from remote were not counted, so the count may be below the
                // list's length and must not go negative.
                if (localCount > 0) --localCount;
                return b;
            }

            bool GiveLocal(Block* b)
            {
                // 4096 counted blocks of 128 bytes are 512 KiB. On false the caller still owns the
                // block.
                if (localCount >= c_maxLocal) return false;
                b->next = local;
                local = b;
                ++localCount;
                return true;
            }

            void GiveRemote(Block* b)
            {
                Block* head = remote.load(std::memory_order_relaxed);
                do
                {
                    // A failed exchange reloads head, so the link is set again on each try.
                    b->next = head;
                } while (!remote.compare_exchange_weak(head, b, std::memory_order_release, std::memory_order_relaxed));
            }
        };

        // Pools of ended threads are taken over by new ones; pools are never freed, since other
        // threads may still give blocks back to them.
        std::mutex g_orphanMutex;
        std::vector<Pool*>* g_orphans = nullptr;

        thread_local Pool* t_pool = nullptr;
        thread_local bool t_poolMade = false;

        struct PoolHolder
        {
            PoolHolder()
            {
                std::lock_guard lock(g_orphanMutex);
                if (g_orphans != nullptr && !g_orphans->empty())
                {
                    // The mutex also makes the ended thread's plain writes to the pool visible
                    // here.
                    t_pool = g_orphans->back();
                    g_orphans->pop_back();
                }
                else
                {
                    t_pool = new Pool;
                }
            }
            ~PoolHolder()
            {
                std::lock_guard lock(g_orphanMutex);
                if (g_orphans == nullptr) g_orphans = new std::vector<Pool*>;
                g_orphans->push_back(t_pool);
                t_pool = nullptr;   // blocks freed later on this thread go back as remote ones
            }
        };
        thread_local PoolHolder t_poolHolder;

        void* AllocBlock(std::size_t bytes)
        {
            if (bytes > sizeof(Block::payload)) return ::operator new(bytes);
            if (t_pool == nullptr && !t_poolMade)
            {
                t_poolMade = true;
                (void)t_poolHolder;   // makes the thread's pool (once; after its end t_pool stays null)
            }
            Block* b = t_pool != nullptr ? t_pool->Take() : nullptr;
            if (b == nullptr) b = new Block;
            // Null once the thread's pool is given up; FreeBlock then deletes the block.
            b->owner = t_pool;
            return b->payload;
        }

        void FreeBlock(void* p, std::size_t bytes)
        {
            // The size alone picks the path: 112 bytes came from a block, 113 straight from the
            // heap.
            if (bytes > sizeof(Block::payload))
            {
                ::operator delete(p);
                return;
            }
            Block* b = reinterpret_cast<Block*>(static_cast<unsigned char*>(p) - Block::c_header);
            Pool* owner = b->owner;
            if (owner == nullptr)
                delete b;
            else if (owner == t_pool)
            {
                if (!owner->GiveLocal(b)) delete b;
            }
            else
                owner->GiveRemote(b);
        }
    }

    namespace PostedCallPool
    {
        std::size_t MaxPooledSize()
        {
            return sizeof(Block::payload);
        }

        void* Alloc(std::size_t bytes)
        {
            return AllocBlock(bytes);
        }

        void Free(void* p, std::size_t bytes)
        {
            FreeBlock(p, bytes);
        }
    }
}
