/*
 * Gates work for one thread behind a posting function that is held from construction until
 * Destroy; whether m_fn is set is the whole alive state. PutMsg, AddDestroyNotify and
 * RemoveByParent may come from any thread and are ordered by the mutex, while Destroy and
 * AliveSafe must run on the creating thread. The mutex has to be recursive, as listeners and the
 * posting function run while it is held and may call back into the host.
 */
#include "Utils/CrossThreadRefHost.h"

#include <algorithm>

#include "ESS/Assert.h"

namespace Utils
{
    namespace CtRefImpl
    {
        CrossThreadRefHostEx::CrossThreadRefHostEx(const PostFn& post) : m_threadId(Platform::CurrentThreadId())
        {
            const PostFn& fn = post;
            ESS_ASSERT(fn);
            m_fn = fn;
        }

        CrossThreadRefHostEx::~CrossThreadRefHostEx()
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            ESS_ASSERT(!m_fn);
            // Destroy does not empty the list; items leave it only through RemoveByParent.
            ESS_ASSERT(m_notifyList.empty());
        }

        boost::shared_ptr<CrossThreadRefHostEx> CrossThreadRefHostEx::Create(const PostFn& post)
        {
            return boost::shared_ptr<CrossThreadRefHostEx>(new CrossThreadRefHostEx(post));
        }

        void CrossThreadRefHostEx::CheckThread() const
        {
            if (m_threadId != Platform::CurrentThreadId()) ESS_HALT("m_threadId == Thread::GetCurrentThreadID()");
        }

        bool CrossThreadRefHostEx::PutMsg(const boost::function<void()>& f)
        {
            ESS_ASSERT(f);
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            if (m_fn.empty()) return false;
            // The lock stays held here so that Destroy cannot take the posting function away
            // between the check and the call.
            m_fn(f);
            return true;
        }

        bool CrossThreadRefHostEx::Alive()
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            return !m_fn.empty();
        }

        bool CrossThreadRefHostEx::AliveSafe()
        {
            CheckThread();
            return !m_fn.empty();
        }

        LockGuard CrossThreadRefHostEx::Lock()
        {
            return LockGuard(m_mutex);
        }

        AnyValueHolder CrossThreadRefHostEx::DestroyResult()
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            ESS_ASSERT(!Alive());
            return m_destroyResult;
        }

        void CrossThreadRefHostEx::AddDestroyNotify(const DestroyNotify& item)
        {
            ESS_ASSERT(item.fn);
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            if (!m_fn.empty())
            {
                m_notifyList.push_back(item);
                return;
            }
            // A late listener is told at once, on the calling thread and with the lock still held.
            item.fn(m_destroyResult);
        }

        void CrossThreadRefHostEx::RemoveByParent(const IBasicInterface* pParent)
        {
            ESS_ASSERT(pParent);
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            m_notifyList.remove_if([pParent](const DestroyNotify& n) { return n.pParent == pParent; });
        }

        void CrossThreadRefHostEx::Destroy(const AnyValueHolder& result)
        {
            CheckThread();
            PostFn old;
            {
                std::lock_guard<std::recursive_mutex> lock(m_mutex);
                ESS_ASSERT(m_fn);
                // From here on a listener that calls PutMsg is refused, and one added during the
                // loop is told directly from m_destroyResult, which is why the result is stored
                // before the loop.
                old.swap(m_fn);
                m_destroyResult = result;
                // A listener may take back items (its own or others') while it is told: walk a
                // copy, and skip the ones taken back meanwhile.
                const std::list<DestroyNotify> items = m_notifyList;
                for (const DestroyNotify& item : items)
                {
                    // Matching is by parent, not by item: once a listener removes another parent,
                    // all copied items of that parent are skipped. The lock held throughout makes
                    // a RemoveByParent on another thread wait until the loop ends.
                    const bool stillListed = std::any_of(m_notifyList.begin(), m_notifyList.end(),
                        [&item](const DestroyNotify& n) { return n.pParent == item.pParent; });
                    if (stillListed) item.fn(m_destroyResult);
                }
            }
            // The posting function is destroyed outside the lock.
        }

        CrossThreadRef CrossThreadRefHostEx::MakeRef(const boost::function<void()>& fn,
                                                     const boost::function<void()>& releaseFn)
        {
            return CrossThreadRef(shared_from_this(), fn, nullptr, releaseFn);
        }
    }
}
