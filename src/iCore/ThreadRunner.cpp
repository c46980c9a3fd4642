/*
 * Hosts a MsgThread on the stack of a second thread. Init starts the host and waits until the
 * start function has been run on the message thread; the host then sleeps until JoinThread asks it
 * to finish. Three events order the two sides: created, join request and finished.
 */
#include "iCore/ThreadRunner.h"

#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "Utils/FuncRAII.h"

namespace iCore
{
    unsigned ThreadRunnerFunc::Timeout(int value, unsigned def)
    {
        ESS_ASSERT(value >= 0);
        // Zero selects the default: 0 gives def, 500 gives 500.
        return value > 0 ? static_cast<unsigned>(value) : def;
    }

    void ThreadRunnerFunc::Init(const ThreadRunnerFuncProfile& profile, bool* pCreationTimedOut)
    {
        m_keepRunning = profile.keepRunning;
        m_name = profile.threadName;
        m_priority = static_cast<Platform::ThreadPriority>(profile.threadPriority);
        m_creationTimeoutMs = profile.creationTimeoutMs;
        m_runTimeoutMs = profile.runTimeoutMs;
        m_unboundEvents = profile.unboundEvents;
        ESS_ASSERT(m_runFn);
        const unsigned creationWait = Timeout(m_creationTimeoutMs, Utils::c_infiniteTimeout);
        // Called only for its assertion, so a negative run time-out shows up here and not at the
        // join.
        Timeout(m_runTimeoutMs, Utils::c_infiniteTimeout);
        m_threadJoined = false;
        if (pCreationTimedOut != nullptr) *pCreationTimedOut = false;

        m_created = Utils::ThreadSyncEvent::Create(!m_unboundEvents);
        m_finished = Utils::ThreadSyncEvent::Create(!m_unboundEvents);
        // Made here rather than by the host, so that a join after a creation time-out always
        // finds it.
        m_joinRequest = Utils::ThreadSyncEvent::Create(false);

        // The events must exist by now, because run() uses them at once.
        Start(m_priority);

        if (m_created->Wait(creationWait)) return;
        if (pCreationTimedOut != nullptr)
        {
            *pCreationTimedOut = true;
            // The host thread is still running and must still be joined.
            return;
        }
        ESS_HALT("Creation timeout");
    }

    ThreadRunnerFunc::~ThreadRunnerFunc()
    {
        if (!m_threadJoined) ESS_ASSERT(JoinThread() && "Run timeout");
        // The finished event comes before run() has destroyed its MsgThread, so the host itself
        // must be waited for too.
        Wait();
    }

    bool ThreadRunnerFunc::JoinThread()
    {
        ESS_ASSERT(!m_threadJoined);
        m_joinRequest->Ready();
        const bool ok = m_finished->Wait(Timeout(m_runTimeoutMs, Utils::c_infiniteTimeout));
        // Set after a time-out as well; a join is attempted only once.
        m_threadJoined = true;
        return ok;
    }

    void ThreadRunnerFunc::run()
    {
        MsgThread thread(m_name, m_priority, true, false, 0);
        MsgThreadFnBlocked(thread, [this, &thread] { m_runFn(thread); });
        m_created->Ready();
        m_joinRequest->Wait(Utils::c_infiniteTimeout);
        // Declared after thread, so it runs before thread is destroyed, and after the stop request
        // below.
        Utils::FuncRAII finish([this, &thread] {
            thread.Wait(-1, false);
            m_finished->Ready();
        });
        // With keepRunning set, no stop is requested here and the unlimited wait above lasts until
        // the thread is ended elsewhere.
        if (thread.IsRunning() && m_keepRunning == 0) thread.RequestStop();
    }
}
