#pragma once

// A list of subscribers to one kind of event. Each subscriber is held by a
// NotificationHandle; the destruction of the handle's last copy unsubscribes it.
//
// While the list is walked (ForeachItem) the notification is in read-only mode:
//  - subscribing, or walking again, is fatal ("!m_readOnlyMode");
//  - unsubscribing is fatal ("Read only mode") unless the handle was created with a flag
//    pointer: then the flag is set to true, the entry is marked released (never called again,
//    not even later in the same walk), and removed once the walk is over.
//
// Strategy details::NotificationStrategyThreadSafe takes a recursive mutex in every operation;
// details::NotificationStrategyThreadUnsafe takes none (one thread, or the owner's lock).
//
// A handle that outlives its notification is detached when the notification is destroyed; its
// later destruction then does nothing. (With the thread-safe strategy the owner must still not
// destroy the notification while another thread destroys handles.)

#include <cstddef>
#include <mutex>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "ESS/Assert.h"
#include "Utils/FuncRAII.h"
#include "Utils/IBasicInterface.h"

namespace Utils
{
    namespace details
    {
        class NotificationStrategyThreadSafe
        {
        protected:
            void NotificationLock() { m_mutex.lock(); }
            void NotificationUnlock() { m_mutex.unlock(); }

        private:
            std::recursive_mutex m_mutex;
        };

        class NotificationStrategyThreadUnsafe
        {
        protected:
            void NotificationLock() {}
            void NotificationUnlock() {}
        };
    }

    // Holds one subscription; the last copy's destruction unsubscribes.
    using NotificationHandle = boost::shared_ptr<IBasicInterface>;

    template <class T, class Strategy = details::NotificationStrategyThreadUnsafe>
    class Notification : private Strategy
    {
    public:
        using Fn = boost::function<void(T)>;
        using SizeCallback = boost::function<void(std::size_t)>;

        class HandleImpl : public IBasicInterface
        {
        public:
            // Calls the subscriber's function. It runs on a copy, so a subscriber that releases
            // its own handle from inside the call (allowed with a flag pointer) does not destroy
            // the function object that is running.
            void Call(T value)
            {
                const Fn fn = m_fn;
                fn(value);
            }
            const Fn& Func() const { return m_fn; }

            ~HandleImpl() override
            {
                if (m_owner != nullptr) m_owner->Remove(this);
            }

        private:
            friend class Notification;
            HandleImpl(const Fn& fn, Notification* owner, bool* pFlag) : m_fn(fn), m_owner(owner), m_pFlag(pFlag) {}

            Fn m_fn;
            Notification* m_owner;   // null once detached
            bool* m_pFlag;
        };

        Notification() = default;
        explicit Notification(const SizeCallback& sizeCallback) : m_sizeCallback(sizeCallback) {}
        Notification(const Notification&) = delete;
        Notification& operator=(const Notification&) = delete;

        ~Notification()
        {
            Guard lock(*this);
            for (HandleImpl* h : m_list)
                if (h != nullptr) h->m_owner = nullptr;
            m_list.clear();
        }

        // Subscribes fn. pFlag (may be null): set to true when the handle is released during a
        // walk, which is then allowed.
        NotificationHandle CreateHandle(const Fn& fn, bool* pFlag = nullptr)
        {
            Guard lock(*this);
            ESS_ASSERT(!m_readOnlyMode);
            ESS_ASSERT(fn);
            NotificationHandle handle(new HandleImpl(fn, this, pFlag));
            m_list.push_back(static_cast<HandleImpl*>(handle.get()));
            CallSize();
            return handle;
        }

        // Calls f for each live handle in subscription order, in read-only mode.
        void ForeachItem(const boost::function<void(HandleImpl*)>& f)
        {
            Guard lock(*this);
            ESS_ASSERT(!m_readOnlyMode);
            m_readOnlyMode = true;
            FuncRAII restore([this] { EndWalk(); });
            // Index walk: the list cannot grow during the walk, released entries become null.
            for (std::size_t i = 0; i < m_list.size(); ++i)
            {
                HandleImpl* h = m_list[i];
                if (h != nullptr) f(h);
            }
        }

        // Calls each subscriber with a copy of the event.
        void Notify(T value)
        {
            ForeachItem([&value](HandleImpl* h) { h->Call(value); });
        }

        void SetSizeCallback(const SizeCallback& cb)
        {
            Guard lock(*this);
            m_sizeCallback = cb;
        }

        std::size_t Size()
        {
            Guard lock(*this);
            std::size_t n = 0;
            for (HandleImpl* h : m_list)
                if (h != nullptr) ++n;
            return n;
        }

        bool IsReadOnlyMode()
        {
            Guard lock(*this);
            return m_readOnlyMode;
        }

    private:
        struct Guard
        {
            explicit Guard(Notification& n) : m_n(n) { m_n.NotificationLock(); }
            ~Guard() { m_n.NotificationUnlock(); }
            Notification& m_n;
        };

        static std::size_t RemoveAllByValue(std::vector<HandleImpl*>& list, HandleImpl* p)
        {
            std::size_t n = 0;
            for (auto i = list.begin(); i != list.end();)
            {
                if (*i == p) { i = list.erase(i); ++n; }
                else ++i;
            }
            return n;
        }

        void Remove(HandleImpl* p)
        {
            Guard lock(*this);
            if (m_readOnlyMode)
            {
                if (p->m_pFlag == nullptr) ESS_HALT("Read only mode");
                *p->m_pFlag = true;
                // The entry stays in place (the walk goes on by index) but is never called again.
                for (HandleImpl*& h : m_list)
                    if (h == p) h = nullptr;
                m_hasReleased = true;
                return;
            }
            ESS_ASSERT(RemoveAllByValue( m_list, p ) == 1);
            CallSize();
        }

        void EndWalk()
        {
            m_readOnlyMode = false;
            if (!m_hasReleased) return;
            m_hasReleased = false;
            RemoveAllByValue(m_list, nullptr);
            CallSize();
        }

        void CallSize()
        {
            if (m_sizeCallback) m_sizeCallback(m_list.size());
        }

        std::vector<HandleImpl*> m_list;
        SizeCallback m_sizeCallback;
        bool m_readOnlyMode = false;
        bool m_hasReleased = false;
    };

    template <class T>
    using NotificationThreadSafe = Notification<T, details::NotificationStrategyThreadSafe>;
    template <class T>
    using NotificationThreadUnsafe = Notification<T, details::NotificationStrategyThreadUnsafe>;
}
