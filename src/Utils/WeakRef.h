#pragma once

// Weak references. A Utils::WeakRefHost hands out Utils::WeakRef<T> values and
// tells every one of them when it is destroyed, so a holder that outlives the host finds out
// that the target is gone instead of calling it.
//
// The host and its references are used on the host's creating thread only; bookkeeping from
// another thread is the fatal assertion "Current()".

#include <algorithm>
#include <list>
#include <memory>

#include "ESS/Assert.h"
#include "Platform/ThreadId.h"
#include "Utils/IBasicInterface.h"

namespace Utils
{
    class WeakRefHost;

    namespace detail
    {
        // A weak-reference body as the host sees it.
        class IWeakRef : public IBasicInterface
        {
        public:
            virtual void HostDestroyed(WeakRefHost& host) = 0;
        };

        // Binds bookkeeping to the creating thread (a reduced thread-context checker,
        // enough for weak references).
        class CreatorThreadChecker
        {
        public:
            bool Current() const { return m_id == Platform::CurrentThreadId(); }
            void Assert() const { ESS_ASSERT(Current()); }

        private:
            Platform::ThreadId m_id = Platform::CurrentThreadId();
        };
    }

    template <class T> class WeakRef;

    class WeakRefHost
    {
    public:
        WeakRefHost() = default;
        WeakRefHost(const WeakRefHost&) = delete;
        WeakRefHost& operator=(const WeakRefHost&) = delete;

        // Tells every body still bound that the host is gone.
        virtual ~WeakRefHost()
        {
            m_checker.Assert();
            std::list<detail::IWeakRef*> binds;
            binds.swap(m_binds);
            for (detail::IWeakRef* p : binds) p->HostDestroyed(*this);
        }

        template <class T>
        WeakRef<T> Create(const T& value);

        // Called by a body destroyed while the host lives.
        virtual void Delete(detail::IWeakRef* p)
        {
            m_checker.Assert();
            auto i = std::find(m_binds.begin(), m_binds.end(), p);
            ESS_ASSERT(i != m_binds.end());
            m_binds.erase(i);
        }

        std::size_t BindCount() const { return m_binds.size(); }

    private:
        detail::CreatorThreadChecker m_checker;
        std::list<detail::IWeakRef*> m_binds;
    };

    template <class T>
    class WeakRef
    {
    public:
        WeakRef() = default;

        // True while the host exists.
        bool IsAlive() const { return m_body && m_body->m_host != nullptr; }
        explicit operator bool() const { return IsAlive(); }

        // The value while the host exists, null once it is gone.
        T* Get() const { return IsAlive() ? &m_body->m_value : nullptr; }

    private:
        friend class WeakRefHost;

        class Body : public detail::IWeakRef
        {
        public:
            Body(WeakRefHost* host, const T& value) : m_host(host), m_value(value) {}
            ~Body() override
            {
                if (m_host != nullptr) m_host->Delete(this);
            }
            void HostDestroyed(WeakRefHost&) override { m_host = nullptr; }

            WeakRefHost* m_host;
            T m_value;
        };

        explicit WeakRef(std::shared_ptr<Body> body) : m_body(std::move(body)) {}

        std::shared_ptr<Body> m_body;
    };

    template <class T>
    WeakRef<T> WeakRefHost::Create(const T& value)
    {
        m_checker.Assert();
        auto body = std::make_shared<typename WeakRef<T>::Body>(this, value);
        m_binds.push_back(body.get());
        return WeakRef<T>(body);
    }
}
