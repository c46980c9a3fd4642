#include "Utils/AsyncPlatformWaitable.h"

#include <pthread.h>

#include <atomic>

#include "ESS/Assert.h"
#include "Platform/Thread.h"

namespace
{
    // The system's thread entry runs the wait: it registers the name, reports to the thread
    // tracker and ends the process on an escaping exception.
    class Impl : public Utils::IVirtualDestroy, private Platform::Thread
    {
    public:
        Impl(std::unique_ptr<Platform::IBreakingWaitable> waitable, const Utils::AsyncWaitableSetup& setup)
            : Platform::Thread(setup.name.empty() ? std::string("AsyncWaitable") : setup.name),
              m_waitable(std::move(waitable)),
              m_reference(setup.reference),
              m_keepWaiting(setup.keepWaitingOnDestruction != 0),
              m_pollInterval(setup.pollIntervalMs < 1 ? 1 : setup.pollIntervalMs),
              m_osName(setup.name.empty() ? std::string("AsyncWaitable") : setup.name)
        {
            ESS_ASSERT(m_waitable);
            Start();
        }

        ~Impl() override
        {
            m_destroying.exchange(1);
            if (!m_keepWaiting)
            {
                if (m_waitable->IsBreakable()) m_waitable->Break();
                else m_stop.exchange(1);
            }
            Wait();   // without limit
            // Then the reference and the waitable (members, in reverse order).
        }

    private:
        void run() override
        {
            // The kernel's name of the thread, as ps and debuggers show it.
            ::pthread_setname_np(::pthread_self(), m_osName.substr(0, 15).c_str());
            if (m_waitable->IsBreakable())
            {
                const std::int32_t infinite = -1;
                m_waitable->Wait(infinite);
            }
            else
            {
                while (m_stop.load() == 0)
                {
                    const std::int32_t slice = m_pollInterval;
                    if (m_waitable->Wait(slice)) break;
                }
            }
            if (m_destroying.load() == 0) m_reference();
        }

        std::unique_ptr<Platform::IBreakingWaitable> m_waitable;
        Utils::CtRefImpl::CrossThreadRef m_reference;
        const bool m_keepWaiting;
        const int m_pollInterval;
        const std::string m_osName;
        std::atomic<char> m_stop{0};
        std::atomic<char> m_destroying{0};
    };
}

namespace Utils
{
    namespace AsyncWaitableImpl
    {
        std::unique_ptr<IVirtualDestroy> Create(std::unique_ptr<Platform::IBreakingWaitable> waitable,
                                                const AsyncWaitableSetup& setup)
        {
            return std::make_unique<Impl>(std::move(waitable), setup);
        }
    }
}
