#include "Utils/CrossThreadRefHost.h"

#include "ESS/Assert.h"

namespace Utils
{
    namespace CtRefImpl
    {
        CrossThreadRefHostEx::CrossThreadRefHostEx(const PostFn& post)
            : m_threadId(Platform::CurrentThreadId()), m_post(post)
        {
            ESS_ASSERT(post);
        }

        boost::shared_ptr<CrossThreadRefHostEx> CrossThreadRefHostEx::Create(const PostFn& post)
        {
            return boost::shared_ptr<CrossThreadRefHostEx>(new CrossThreadRefHostEx(post));
        }

        bool CrossThreadRefHostEx::PutMsg(const boost::function<void()>& f)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ESS_ASSERT(f);
            if (m_post.empty()) return false;
            m_post(f);
            return true;
        }

        bool CrossThreadRefHostEx::AliveSafe()
        {
            if (m_threadId != Platform::CurrentThreadId())
                ESS_HALT("m_threadId == Thread::GetCurrentThreadID()");
            std::lock_guard<std::mutex> lock(m_mutex);
            return !m_post.empty();
        }

        void CrossThreadRefHostEx::Shutdown()
        {
            PostFn old;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                old.swap(m_post);
            }
            // The posting function is destroyed outside the lock.
        }

        CrossThreadRef CrossThreadRefHostEx::MakeRef(const boost::function<void()>& fn)
        {
            return CrossThreadRef(shared_from_this(), fn);
        }
    }
}
