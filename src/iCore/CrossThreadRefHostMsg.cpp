/*
 * Turns calls made through cross-thread references into messages of the owner object. The body
 * made in the constructor passes its calls to Post, which wraps the functor in a message and puts
 * it on the owner's thread. Making references and destroying the host are asserted to happen on
 * the thread that constructed it.
 */
#include "iCore/CrossThreadRefHostMsg.h"

#include <exception>
#include <memory>

#include "ESS/Assert.h"
#include "iCore/MsgTemplates.h"

namespace Utils
{
    namespace CtRefImpl
    {
        namespace
        {
            using Fn = boost::function<void()>;

            void Post(iCore::MsgObject* pOwner, const Fn& fn)
            {
                ESS_ASSERT(fn);
                using Msg = iCore::MsgParam<iCore::MsgObject*, void (iCore::MsgObject::*)(const Fn&), Fn>;
                std::unique_ptr<Msg> msg(new Msg(pOwner, &iCore::MsgObject::CallFunctor<Fn>, fn, true));
                try
                {
                    // An owner already going away refuses it: the call is dropped, as after
                    // the host's end.
                    pOwner->PutMsgToThread(msg.get(), true);
                    msg.release();
                }
                catch (const std::exception&)
                {
                }
            }
        }

        CrossThreadRefHostMsg::CrossThreadRefHostMsg(iCore::MsgObject& owner)
            : m_threadId(Platform::CurrentThreadId()),
              m_body(CrossThreadRefHostEx::Create([pOwner = &owner](const Fn& fn) { Post(pOwner, fn); }))
        {
        }

        CrossThreadRefHostMsg::~CrossThreadRefHostMsg()
        {
            ESS_ASSERT(Current());
            if (m_body) DoDestroy();
        }

        CrossThreadRef CrossThreadRefHostMsg::MakeRef(const boost::function<void()>& fn,
                                                      const boost::function<void()>& releaseFn)
        {
            ESS_ASSERT(Current());
            ESS_ASSERT(!Destroyed());
            return m_body->MakeRef(fn, releaseFn);
        }

        void CrossThreadRefHostMsg::DoDestroy(const AnyValueHolder& result)
        {
            ESS_ASSERT(m_body);
            ESS_ASSERT(Current());
            m_body->Destroy(result);
            // Dropped only after Destroy has delivered the result. An empty body is what
            // Destroyed() reports, and it keeps the destructor from destroying a second time.
            m_body.reset();
        }
    }
}
