#pragma once

// Guards the completion handlers of one object: a handler wrapped here runs only while the
// generation it was wrapped in is alive. Destroying the guard, or renewing it, drops every
// handler wrapped before. Handlers run on the thread that built the guard.

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "ESS/Assert.h"
#include "Platform/Mutex.h"
#include "Utils/ThreadContext.h"

namespace Utils
{
    namespace details
    {
        // The alive flag is read and written on the guard's thread only.
        struct AliveCallbackStrategyThreadUnsafe {};
    }

    template <class Strategy = details::AliveCallbackStrategyThreadUnsafe>
    class AliveCallback
    {
    public:
        class Proxy
        {
        public:
            explicit Proxy(const boost::shared_ptr<ThreadContextChecker>& checker) : m_checker(checker) {}

            template <class... Args>
            boost::function<void(Args...)> MakeCallback(boost::shared_ptr<Proxy> ptr,
                                                        const boost::function<void(Args...)>& fn)
            {
                ESS_ASSERT(ptr.get() == this);
                return [ptr, fn](Args... args) { ptr->Execute([&] { fn(args...); }); };
            }

            template <class F>
            void Execute(const F& fn)
            {
                m_checker->Assert();
                if (m_alive) fn();
            }

            void Kill() { m_alive = false; }

        private:
            bool m_alive = true;
            boost::shared_ptr<ThreadContextChecker> m_checker;
        };

        // Wrapped handlers may be the last holders of the checker, on any thread: it does not
        // check on destruction.
        AliveCallback() : m_checker(boost::make_shared<ThreadContextChecker>(false))
        {
            m_proxy = boost::make_shared<Proxy>(m_checker);
        }

        ~AliveCallback()
        {
            m_checker->Assert();
            std::lock_guard lock(m_mutex);
            m_proxy->Kill();
            m_proxy.reset();
        }

        AliveCallback(const AliveCallback&) = delete;
        AliveCallback& operator=(const AliveCallback&) = delete;

        // From any thread.
        template <class... Args>
        boost::function<void(Args...)> MakeCallback(const boost::function<void(Args...)>& fn)
        {
            std::lock_guard lock(m_mutex);
            ESS_ASSERT(m_proxy);
            return m_proxy->MakeCallback(m_proxy, fn);
        }

        // A wrapped function taking nothing.
        boost::function<void()> Wrap(const boost::function<void()>& fn) { return MakeCallback<>(fn); }

        void Renew()
        {
            std::lock_guard lock(m_mutex);
            m_checker->Assert();
            m_proxy->Kill();
            m_proxy = boost::make_shared<Proxy>(m_checker);
        }

    private:
        boost::shared_ptr<ThreadContextChecker> m_checker;
        boost::shared_ptr<Proxy> m_proxy;
        Platform::Mutex m_mutex;
    };
}
