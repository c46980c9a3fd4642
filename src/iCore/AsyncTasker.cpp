/*
 * Carries tasks to the tasker's own thread by wrapping each one in a message whose handler
 * executes it.
 */
#include "iCore/AsyncTasker.h"

#include <memory>

namespace iCore
{
    void AsyncTasker::PostTask(const boost::shared_ptr<MsgThread::AsyncTask>& task)
    {
        using Msg = MsgParam<AsyncTasker*, void (AsyncTasker::*)(boost::shared_ptr<MsgThread::AsyncTask>),
                             boost::shared_ptr<MsgThread::AsyncTask>>;
        std::unique_ptr<MsgBase> p(new Msg(this, &AsyncTasker::ExecuteTask, task, false));
        PutMsgToThread(p.get(), false);
        // The queue owns the message only once the post has succeeded; until then a throw frees it
        // here.
        p.release();
    }

    void AsyncTasker::ExecuteTask(boost::shared_ptr<MsgThread::AsyncTask> task)
    {
        task->Execute();
    }
}
