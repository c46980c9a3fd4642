#pragma once

// Gives a component its own message thread for a bounded lifetime: a host thread builds the
// message thread, runs the start function on it and waits for the join request; joining
// stops the message thread (unless it is to keep running until it stops itself) and waits
// for its end.

#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Platform/Thread.h"
#include "Utils/ThreadSync.h"

namespace iCore
{
    class MsgThread;

    struct ThreadRunnerFuncProfile
    {
        int keepRunning = 0;            // 0: joining stops the thread; 1: it stops by itself
        std::string threadName;
        int threadPriority = Platform::LowPriority;
        int creationTimeoutMs = 0;      // 0: no limit
        int runTimeoutMs = 0;           // 0: no limit
        bool unboundEvents = false;     // true: any thread may join
    };

    class ThreadRunnerFunc : public Platform::Thread
    {
    public:
        template <class F>
        ThreadRunnerFunc(const ThreadRunnerFuncProfile& profile, const F& fn, bool* pCreationTimedOut = nullptr)
            : Platform::Thread("Host" + profile.threadName), m_runFn(fn)
        {
            Init(profile, pCreationTimedOut);
        }

        ~ThreadRunnerFunc() override;

        // Requests the end and waits for it; true when it came within the run time-out.
        bool JoinThread();

        static unsigned Timeout(int value, unsigned def);

    private:
        void Init(const ThreadRunnerFuncProfile& profile, bool* pCreationTimedOut);
        void run() override;

        int m_keepRunning = 0;
        std::string m_name;
        Platform::ThreadPriority m_priority = Platform::LowPriority;
        int m_creationTimeoutMs = 0;
        int m_runTimeoutMs = 0;
        bool m_unboundEvents = false;
        boost::function<void(MsgThread&)> m_runFn;
        boost::shared_ptr<Utils::ThreadSyncEvent> m_created;
        boost::shared_ptr<Utils::ThreadSyncEvent> m_joinRequest;
        boost::shared_ptr<Utils::ThreadSyncEvent> m_finished;
        bool m_threadJoined = false;
    };
}
