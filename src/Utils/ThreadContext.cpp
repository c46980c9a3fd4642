#include "Utils/ThreadContext.h"

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "ESS/Assert.h"
#include "Platform/Thread.h"
#include "Utils/ThreadNames.h"
#include "Utils/ThreadSync.h"

namespace Utils
{
    // ---- deadlock detector

    namespace
    {
        struct Blocks
        {
            std::mutex mutex;
            std::vector<std::pair<Platform::ThreadId, Platform::ThreadId>> list;
        };

        Blocks& TheBlocks()
        {
            // Never destroyed: a thread may still release a block during process exit.
            static auto* p = new Blocks;
            return *p;
        }

        [[noreturn]] void Fail(const char* reason, Platform::ThreadId waiter, Platform::ThreadId awaited)
        {
            std::wstring msg = ESS::MakeMessage(reason) + L"; " + ThreadText(waiter) + L" -> " + ThreadText(awaited);
            ESS::AssertionFailed(msg, ESS_HERE, true);
        }

        void ReleaseBlock(Platform::ThreadId waiter, Platform::ThreadId awaited)
        {
            Blocks& b = TheBlocks();
            std::lock_guard lock(b.mutex);
            int i = -1;
            for (std::size_t k = 0; k < b.list.size(); ++k)
            {
                if (b.list[k].first == waiter && b.list[k].second == awaited)
                {
                    i = static_cast<int>(k);
                    break;
                }
            }
            ESS_ASSERT(i >= 0);
            b.list.erase(b.list.begin() + i);
        }
    }

    namespace DeadlockDetector
    {
        boost::function<void()> RegisterBlock(Platform::ThreadId waiter, Platform::ThreadId awaited)
        {
            Blocks& b = TheBlocks();
            {
                std::unique_lock lock(b.mutex);
                for (const auto& p : b.list)
                {
                    // The failure path names threads, which takes other locks: leave ours first.
                    if (p.first == waiter && p.second == awaited)
                    {
                        lock.unlock();
                        Fail("duplicate", waiter, awaited);
                    }
                    if (p.first == awaited && p.second == waiter)
                    {
                        lock.unlock();
                        Fail("Deadlock detected", waiter, awaited);
                    }
                }
                b.list.emplace_back(waiter, awaited);
            }
            return [waiter, awaited] { ReleaseBlock(waiter, awaited); };
        }
    }

    // ---- alive flags and posted work

    namespace detail
    {
        struct AliveSlot
        {
            std::atomic<std::uint64_t> generation{1};
            AliveSlot* nextFree = nullptr;
        };
    }

    namespace
    {
        // Slots are recycled, never freed, so posted work may keep a plain pointer to one; the
        // generation (64 bits, never reused) tells whether the context it was posted through is alive.
        class AliveSlots
        {
        public:
            static AliveSlots& Instance()
            {
                static auto* p = new AliveSlots;
                return *p;
            }

            detail::AliveSlot* Take(std::uint64_t& generation)
            {
                detail::AliveSlot* s;
                {
                    std::lock_guard lock(m_mutex);
                    s = m_free;
                    if (s != nullptr) m_free = s->nextFree;
                }
                if (s == nullptr) s = new detail::AliveSlot;
                generation = s->generation.load(std::memory_order_relaxed);
                return s;
            }

            // Ends the slot's current generation: work posted with it is skipped from now on.
            void Give(detail::AliveSlot* s)
            {
                s->generation.fetch_add(1, std::memory_order_release);
                std::lock_guard lock(m_mutex);
                s->nextFree = m_free;
                m_free = s;
            }

        private:
            std::mutex m_mutex;
            detail::AliveSlot* m_free = nullptr;
        };

        // Memory for posted calls. A block is taken by the posting thread without a lock and
        // given back by the thread that ran the call through a lock-free stack, which the owner
        // takes over whole when its own list is empty: unlike the heap, the posting and the
        // running thread share no lock. Blocks are 128 bytes, aligned to cache lines, so that
        // two threads never write into one line.
        struct alignas(64) Block
        {
            static constexpr std::size_t c_size = 128;
            static constexpr std::size_t c_header = 16;
            struct Pool* owner;
            Block* next;
            unsigned char payload[c_size - c_header];
        };
        static_assert(sizeof(Block) == Block::c_size && offsetof(Block, payload) == Block::c_header);

        struct Pool
        {
            static constexpr int c_maxLocal = 4096;
            Block* local = nullptr;
            int localCount = 0;
            std::atomic<Block*> remote{nullptr};

            Block* Take()
            {
                if (local == nullptr) local = remote.exchange(nullptr, std::memory_order_acquire);
                Block* b = local;
                if (b == nullptr) return nullptr;
                local = b->next;
                if (localCount > 0) --localCount;
                return b;
            }

            bool GiveLocal(Block* b)
            {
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
            b->owner = t_pool;
            return b->payload;
        }

        void FreeBlock(void* p, std::size_t bytes)
        {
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
            T* allocate(std::size_t n) { return static_cast<T*>(AllocBlock(n * sizeof(T))); }
            void deallocate(T* p, std::size_t n) { FreeBlock(p, n * sizeof(T)); }
            bool operator==(const PostAllocator&) const { return true; }
            bool operator!=(const PostAllocator&) const { return false; }
        };

        // A posted call: the work and the alive flag it was posted with. Kept by boost::function
        // on the heap (through PostAllocator), so moving it along queues is a pointer's move.
        struct PostedWork
        {
            ThreadContext::Fn fn;
            detail::AliveSlot* slot;
            std::uint64_t generation;

            void operator()() const
            {
                if (slot->generation.load(std::memory_order_acquire) == generation) fn();
            }
        };
    }

    // ---- ThreadContextChecker

    ThreadContextChecker::ThreadContextChecker(bool checkOnDestroy)
        : m_empty(false), m_threadId(Platform::Thread::GetCurrentThreadID()), m_checkOnDestroy(checkOnDestroy)
    {
    }

    ThreadContextChecker::ThreadContextChecker(Platform::ThreadId id, bool checkOnDestroy)
        : m_empty(false), m_threadId(id), m_checkOnDestroy(checkOnDestroy)
    {
    }

    ThreadContextChecker::ThreadContextChecker(EmptyTag) : m_empty(true), m_threadId(0), m_checkOnDestroy(false) {}

    ThreadContextChecker::~ThreadContextChecker()
    {
        if (m_checkOnDestroy) Assert();
    }

    bool ThreadContextChecker::Current() const
    {
        ESS_ASSERT(!m_empty);
        return Platform::Thread::GetCurrentThreadID() == m_threadId;
    }

    void ThreadContextChecker::Assert() const
    {
        if (m_empty) return;
        ESS_ASSERT(Current());
    }

    // ---- ThreadContext

    ThreadContext::ThreadContext(const RunInThreadFn& runInThreadFn, bool callerIsThatThread,
                                 const boost::optional<Platform::ThreadId>& id)
    {
        ESS_ASSERT(runInThreadFn);
        m_aliveSlot = AliveSlots::Instance().Take(m_aliveGen);
        m_runInThread = runInThreadFn;
        if (id)
        {
            m_id = id;
        }
        else if (callerIsThatThread)
        {
            m_id = Platform::Thread::GetCurrentThreadID();
        }
        else
        {
            Platform::ThreadId learned = 0;
            RunSyncImpl([&learned] { learned = Platform::Thread::GetCurrentThreadID(); }, c_infiniteTimeout, false);
            m_id = learned;
        }
    }

    ThreadContext::ThreadContext(const ThreadContext& other)
        : m_aliveSlot(AliveSlots::Instance().Take(m_aliveGen)), m_runInThread(other.m_runInThread), m_id(other.m_id)
    {
    }

    ThreadContext& ThreadContext::operator=(const ThreadContext& other)
    {
        if (this == &other) return *this;
        // A fresh flag. The old one ends as if this object had been destroyed: work posted
        // through it and not yet run is skipped (otherwise the old flag would stay true for ever).
        m_runInThread = other.m_runInThread;
        m_id = other.m_id;
        AliveSlots::Instance().Give(m_aliveSlot);
        m_aliveSlot = AliveSlots::Instance().Take(m_aliveGen);
        return *this;
    }

    ThreadContext::~ThreadContext()
    {
        AliveSlots::Instance().Give(m_aliveSlot);
    }

    bool ThreadContext::IsCurrent() const
    {
        ESS_ASSERT(m_id);
        return Platform::Thread::GetCurrentThreadID() == *m_id;
    }

    void ThreadContext::RunAsync(const Fn& fn, int n) const
    {
        ESS_ASSERT(fn);
        Fn posted;
        posted.assign(PostedWork{fn, m_aliveSlot, m_aliveGen}, PostAllocator<char>());
        m_runInThread(std::move(posted), n);
    }

    void ThreadContext::RunSync(const Fn& fn, unsigned timeoutMs) const
    {
        ESS_ASSERT(fn);
        if (IsCurrent())
        {
            fn();
            return;
        }
        RunSyncImpl(fn, timeoutMs, true);
    }

    void ThreadContext::RunSyncImpl(const Fn& fn, unsigned timeout, bool registerBlock) const
    {
        boost::function<void()> release;
        if (registerBlock && m_id)
            release = DeadlockDetector::RegisterBlock(Platform::Thread::GetCurrentThreadID(), *m_id);
        struct Release
        {
            boost::function<void()>& fn;
            ~Release()
            {
                if (!fn.empty()) fn();
            }
        } releaseAtEnd{release};

        boost::shared_ptr<ThreadSyncEvent> event = ThreadSyncEvent::Create(true);
        RunAsync(
            [fn, event] {
                struct Signal
                {
                    ThreadSyncEvent& e;
                    ~Signal() { e.Ready(); }
                } signal{*event};
                fn();
            },
            0);
        // A synchronous call that times out is never reported as a result: it ends the process.
        ESS_ASSERT(event->Wait(timeout));
    }
}
