#include "Utils/ThreadRunFn.h"

#include "ESS/Assert.h"
#include "Platform/Thread.h"
#include "Utils/ThreadSync.h"

namespace Utils
{
    namespace
    {
        class Runner : public IVirtualDestroy, public Platform::Thread
        {
        public:
            Runner(const boost::function<void()>& fn, const std::string& name, const boost::function<void()>& exitFn)
                : Platform::Thread(name.empty() ? std::string("ThreadRunFn") : name), m_fn(fn), m_exitFn(exitFn)
            {
                ESS_ASSERT(fn);
                m_startEvent = ThreadSyncEvent::Create(true);
                Start(Platform::InheritPriority);
                m_startEvent->Wait(c_infiniteTimeout);
            }

            ~Runner() override
            {
                // The body uses the members below: wait before they go.
                Wait();
            }

        private:
            void run() override
            {
                struct ExitCall
                {
                    const boost::function<void()>& fn;
                    ~ExitCall()
                    {
                        if (!fn.empty()) fn();
                    }
                } exitCall{m_exitFn};
                m_startEvent->Ready();
                m_fn();
            }

            boost::function<void()> m_fn;
            boost::function<void()> m_exitFn;
            boost::shared_ptr<ThreadSyncEvent> m_startEvent;
        };
    }

    std::unique_ptr<IVirtualDestroy> ThreadRunFn(const boost::function<void()>& fn, const std::string& name,
                                                 const boost::function<void()>& exitFn)
    {
        return std::make_unique<Runner>(fn, name, exitFn);
    }
}
