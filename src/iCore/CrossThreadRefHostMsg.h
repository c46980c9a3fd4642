#pragma once

// The host of cross-thread references for an object on an iCore message thread: calls made
// through its references from any thread run as messages of the owner, and only while the
// host lives. Embed it in the owner; make references and destroy it on the owner's thread.

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "Platform/ThreadId.h"
#include "Utils/CrossThreadRef.h"
#include "Utils/CrossThreadRefHost.h"
#include "iCore/MsgObject.h"

namespace Utils
{
    namespace CtRefImpl
    {
        class CrossThreadRefHostMsg : boost::noncopyable
        {
        public:
            // On the owner's thread; the owner must outlive the host.
            explicit CrossThreadRefHostMsg(iCore::MsgObject& owner);
            // Destroys the host if DoDestroy was not called; on the owner's thread.
            ~CrossThreadRefHostMsg();

            // On the owner's thread, before DoDestroy. releaseFn, when set, is posted to the
            // owner when the last copy of the reference goes.
            CrossThreadRef MakeRef(const boost::function<void()>& fn,
                                   const boost::function<void()>& releaseFn = boost::function<void()>());

            // From now on calls are refused and queued ones are dropped; listeners of the
            // references learn result. Once only.
            void DoDestroy(const AnyValueHolder& result = AnyValueHolder());
            bool Destroyed() const { return !m_body; }

        private:
            bool Current() const { return m_threadId == Platform::CurrentThreadId(); }

            const Platform::ThreadId m_threadId;
            boost::shared_ptr<CrossThreadRefHostEx> m_body;
        };
    }
}
