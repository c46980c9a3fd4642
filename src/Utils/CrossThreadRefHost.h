#pragma once

// The shared body of a cross-thread reference host, bound to one thread. It hands posted
// functions to a posting function given by its owner (for example: "queue this on my message
// thread") until the owner destroys it; after that PutMsg answers false and AliveSafe (asked
// on the host's thread) answers false, so calls already queued are dropped when they reach
// the thread. Listeners added with AddDestroyNotify learn the result the host ended with.
//
// Life cycle: create with Create on the owner thread; the owner calls Destroy on that thread
// before the thread (and its queue) goes away. References keep the object alive, so it is
// always held by boost::shared_ptr; when the last holder goes the host must have been
// destroyed and every listener taken back.

#include <list>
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
            // An empty post fails "fn".
            static boost::shared_ptr<CrossThreadRefHostEx> Create(const PostFn& post);

            // Freed alive ("!m_fn") or with listeners left ("m_notifyList.empty()"): fatal.
            ~CrossThreadRefHostEx() override;
            CrossThreadRefHostEx(const CrossThreadRefHostEx&) = delete;
            CrossThreadRefHostEx& operator=(const CrossThreadRefHostEx&) = delete;

            // Under the host's lock: an empty f fails "f"; while the posting function is held,
            // post f and return true; after Destroy return false and post nothing.
            bool PutMsg(const boost::function<void()>& f) override;
            bool Alive() override;
            // On the host's thread only ("m_threadId == Thread::GetCurrentThreadID()"); reads
            // without the lock, as only that thread ever ends the host.
            bool AliveSafe() override;
            LockGuard Lock() override;
            // "!Alive()" while alive.
            AnyValueHolder DestroyResult() override;
            void AddDestroyNotify(const DestroyNotify& item) override;
            // "pParent" for a null parent.
            void RemoveByParent(const IBasicInterface* pParent) override;

            // On the host's thread, once ("m_fn"): the host is dead from now on, and every
            // listener is told result, in the order they were added.
            void Destroy(const AnyValueHolder& result);

            // A reference bound to this host.
            CrossThreadRef MakeRef(const boost::function<void()>& fn,
                                   const boost::function<void()>& releaseFn = boost::function<void()>());

            Platform::ThreadId ThreadId() const { return m_threadId; }

        private:
            explicit CrossThreadRefHostEx(const PostFn& post);
            void CheckThread() const;

            std::recursive_mutex m_mutex;
            PostFn m_fn;
            std::list<DestroyNotify> m_notifyList;
            const Platform::ThreadId m_threadId;
            AnyValueHolder m_destroyResult;
        };
    }
}
