#pragma once

// The task executor of a message thread: tasks are messages to it, so tasks and messages
// share one queue and one order.

#include <boost/shared_ptr.hpp>

#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"

namespace iCore
{
    class AsyncTasker : public MsgObject
    {
    public:
        explicit AsyncTasker(MsgThread& thread) : MsgObject(thread, CreatorOwns) {}

        void PostTask(const boost::shared_ptr<MsgThread::AsyncTask>& task);
        void ExecuteTask(boost::shared_ptr<MsgThread::AsyncTask> task);
    };

    // The second half of a destruction from another thread.
    class AsyncExecuteDestroyTask : public MsgThread::AsyncTask
    {
    public:
        AsyncExecuteDestroyTask(MsgObject* pObject, const boost::shared_ptr<ThreadSyncEvent>& event)
            : m_pObject(pObject), m_event(event)
        {
        }
        void Execute() override { m_pObject->OnDestroy(m_event); }

    private:
        MsgObject* m_pObject;
        boost::shared_ptr<ThreadSyncEvent> m_event;
    };
}
