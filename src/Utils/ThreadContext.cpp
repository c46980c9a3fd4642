#include "Utils/ThreadContext.h"

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "ESS/Assert.h"
#include "Platform/Thread.h"
#include "Utils/PostedCallPool.h"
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
