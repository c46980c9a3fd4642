#pragma once

// The host of cross-thread references,
// bound to one thread. It hands posted functions to a posting function given by its owner
// (for example: "queue this on my message thread") until the owner shuts it down; after that
// PutMsg answers false and AliveSafe (asked on the host's thread) answers false, so calls
// already queued are dropped when they reach the thread.
//
// Life cycle: create with Create on the owner thread; the owner calls Shutdown on its thread
// before the thread (and its queue) goes away. References keep the object alive, so it is
// always held by boost::shared_ptr.

#include <mutex>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Platform/ThreadId.h"
#include "Utils/CrossThreadRef.h"

namespace Utils
{
    namespace CtRefImpl
    {
        class CrossThreadRefHostEx : public IHost, public boost::enable_shared_from_this<CrossThreadRefHostEx>
        {
        public:
            using PostFn = boost::function<void(const boost::function<void()>&)>;

            // The host belongs to the calling thread; post queues a function on it.
            // An empty post fails "post".
            static boost::shared_ptr<CrossThreadRefHostEx> Create(const PostFn& post);

            // Under the host's lock: an empty f fails "f"; while the posting function is held,
            // post f and return true; after Shutdown return false and post nothing.
            bool PutMsg(const boost::function<void()>& f) override;

            // On the host's thread only ("m_threadId == Thread::GetCurrentThreadID()").
            bool AliveSafe() override;

            // Drops the posting function: the host is dead from now on. Idempotent; any thread.
            void Shutdown();

            // A reference bound to this host.
            CrossThreadRef MakeRef(const boost::function<void()>& fn);

            Platform::ThreadId ThreadId() const { return m_threadId; }

        private:
            explicit CrossThreadRefHostEx(const PostFn& post);

            const Platform::ThreadId m_threadId;
            std::mutex m_mutex;
            PostFn m_post;
        };
    }
}
