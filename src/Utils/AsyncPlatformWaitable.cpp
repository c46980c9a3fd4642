#include "Utils/AsyncPlatformWaitable.h"

#include <atomic>
#include <pthread.h>
#include <thread>

#include "ESS/Assert.h"
#include "ESS/ExceptionInfo.h"
#include "Platform/ThreadId.h"
#include "Utils/ThreadNames.h"

namespace
{
    class Impl : public Utils::IVirtualDestroy
    {
    public:
        Impl(std::unique_ptr<Platform::IBreakingWaitable> waitable, const Utils::AsyncWaitableSetup& setup)
            : m_waitable(std::move(waitable)),
              m_reference(setup.reference),
              m_keepWaiting(setup.keepWaitingOnDestruction != 0),
              m_pollInterval(setup.pollIntervalMs < 1 ? 1 : setup.pollIntervalMs),
              m_name(setup.name.empty() ? std::string("AsyncWaitable") : setup.name),
              m_registeredName(Utils::ThreadNames::NameWithCreator(m_name))   // on the creating thread
        {
            ESS_ASSERT(m_waitable);
            // The runner (Utils::ThreadRunFn; a std::thread here).
            m_thread = std::make_unique<std::thread>([this] { ThreadBody(); });
            ESS_ASSERT(m_thread);
        }

        ~Impl() override
        {
            m_destroying.exchange(1);
            if (!m_keepWaiting)
            {
                if (m_waitable->IsBreakable()) m_waitable->Break();
                else m_stop.exchange(1);
            }
            m_thread->join();   // without limit
            m_thread.reset();
            // Then the reference and the waitable (members, in reverse order).
        }

    private:
        void ThreadBody()
        {
            const Platform::ThreadId id = Platform::CurrentThreadId();
            ::pthread_setname_np(::pthread_self(), m_name.substr(0, 15).c_str());
            Utils::ThreadNames::Instance().Register(id, m_registeredName);
            try
            {
                Run();
            }
            catch (const std::exception& e)
            {
                ESS::HaltOnUnexpected(Utils::ExceptionInfo(e), L"Platform::Thread");
            }
            catch (...)
            {
                ESS::HaltOnUnexpected(Utils::ExceptionInfo(), L"Platform::Thread");
            }
            Utils::ThreadNames::Instance().Unregister(id);
        }

        void Run()
        {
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
        const std::string m_name;
        const std::string m_registeredName;
        std::unique_ptr<std::thread> m_thread;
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
