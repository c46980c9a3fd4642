/*
 * Maps the id of an operating system thread to the MsgThread whose loop runs on it. Registering,
 * removing and looking up all use the caller's own id, so a thread can reach only its own entry.
 * One mutex guards the map because many threads share it.
 */
#include "iCore/MsgThreadRegistry.h"

#include <map>
#include <mutex>

#include "ESS/Assert.h"
#include "Platform/Thread.h"
#include "Utils/LockGuard.h"

namespace iCore
{
    namespace
    {
        class Reg
        {
        public:
            static Reg& Instance()
            {
                static Reg* p = new Reg;   // never destroyed: threads may end during exit
                return *p;
            }

            void Register(MsgThread& thread)
            {
                Utils::LockGuard lock(m_mutex);
                const Platform::ThreadId id = Platform::Thread::GetCurrentThreadID();
                // Indexing creates a null entry for a new id, so the check fails only if this
                // thread is already registered.
                ESS_ASSERT(m_map[id] == 0);
                m_map[id] = &thread;
            }

            void Unregister()
            {
                Utils::LockGuard lock(m_mutex);
                auto i = m_map.find(Platform::Thread::GetCurrentThreadID());
                ESS_ASSERT(i != m_map.end());
                // Thread ids can be reused, so a stale entry would trip the check in Register for
                // a later thread.
                m_map.erase(i);
            }

            MsgThread* Find()
            {
                Utils::LockGuard lock(m_mutex);
                auto i = m_map.find(Platform::Thread::GetCurrentThreadID());
                return i == m_map.end() ? nullptr : i->second;
            }

        private:
            std::mutex m_mutex;
            std::map<Platform::ThreadId, MsgThread*> m_map;
        };
    }

    MsgThread& CurrentMsgThread()
    {
        MsgThread* p = Reg::Instance().Find();
        ESS_ASSERT(p);
        // Used after the lock is released; only this same thread can remove the entry.
        return *p;
    }

    namespace detail
    {
        void RegisterMsgThread(MsgThread& thread) { Reg::Instance().Register(thread); }
        void UnregisterMsgThread() { Reg::Instance().Unregister(); }
    }
}
