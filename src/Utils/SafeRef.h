#pragma once

// Safe references. A target derives from Utils::SafeRefServer (which implements
// Utils::ISafeRefOwner as a virtual base); holders keep a Utils::SafeRef<T>, registered with
// the target. Destroying a target that still has references ends the process with
// "~SafeRefServer <count> TYPE {<type>} NAME <name>".

#include <atomic>
#include <string>

#include <boost/function.hpp>

#include "ESS/Assert.h"
#include "Utils/IBasicInterface.h"

namespace Utils
{
    class BaseSafeRef
    {
    public:
        // Every instance answers "<unsupported>".
        virtual std::string ToString() const { return "<unsupported>"; }
        virtual ~BaseSafeRef() = default;
    };

    class ISafeRefOwner : public IBasicInterface
    {
    public:
        virtual void IncSafeRef(const BaseSafeRef* pRef) = 0;
        virtual void DecSafeRef(const BaseSafeRef* pRef) = 0;
    };

    // What the event callback of a server is told: a registration, a release, or the leak
    // report of the destructor (then ref is null and leakReport is set).
    struct SafeRefServerEvent
    {
        const BaseSafeRef* ref = nullptr;
        bool registered = false;
        std::string leakReport;
    };

    class SafeRefServer : public virtual ISafeRefOwner
    {
    public:
        using EventCallback = boost::function<void(const SafeRefServerEvent&)>;

        // pLeakFlag: when given, set to true here; the destructor then clears it instead of
        // failing when references remain.
        explicit SafeRefServer(bool* pLeakFlag = nullptr);
        ~SafeRefServer() override;
        SafeRefServer(const SafeRefServer&) = delete;
        SafeRefServer& operator=(const SafeRefServer&) = delete;

        void IncSafeRef(const BaseSafeRef* pRef) override;
        void DecSafeRef(const BaseSafeRef* pRef) override;

        int SafeRefCount() const { return m_count.load(); }

        // The optional name shown in the leak report. Set before the target is shared.
        void SetSafeRefName(const std::string& name) { m_name = name; }
        const std::string& SafeRefName() const { return m_name; }
        const std::string& SafeRefTypeName() const { return m_type; }
        // Told about every registration, release and leak report. Set before the target is
        // shared; it is called on whichever thread registers or releases.
        void SetSafeRefEventCallback(const EventCallback& cb) { m_callback = cb; }

        // The leak report for the current state (what the destructor would report).
        std::string SafeRefLeakReport() const;

    private:
        std::atomic<int> m_count{0};
        std::string m_type;
        std::string m_name;
        bool* m_pLeakFlag;
        EventCallback m_callback;
    };

    template <class T>
    class SafeRef : public BaseSafeRef
    {
    public:
        SafeRef() = default;

        // Registers with the target; a null target gives an empty reference.
        explicit SafeRef(T* p) : m_pOwner(p), m_pIntf(p) { Register(); }

        SafeRef(const SafeRef& other) : BaseSafeRef(), m_pOwner(other.m_pOwner), m_pIntf(other.m_pIntf) { Register(); }

        SafeRef(SafeRef&& other) noexcept : BaseSafeRef(), m_pOwner(other.m_pOwner), m_pIntf(other.m_pIntf)
        {
            // Registration records are per reference object: register this one, release the old.
            Register();
            other.Clear();
        }

        template <class U>
        SafeRef(const SafeRef<U>& other) : m_pOwner(other.Owner()), m_pIntf(other.Get()) { Register(); }

        // The new target is registered before the old one is released.
        SafeRef& operator=(const SafeRef& other)
        {
            if (this != &other) Assign(other.m_pOwner, other.m_pIntf);
            return *this;
        }

        SafeRef& operator=(SafeRef&& other) noexcept
        {
            if (this != &other)
            {
                Assign(other.m_pOwner, other.m_pIntf);
                other.Clear();
            }
            return *this;
        }

        ~SafeRef() override { Clear(); }

        // Releases the target; the reference becomes empty.
        void Clear()
        {
            if (m_pOwner != nullptr)
            {
                ISafeRefOwner* p = m_pOwner;
                m_pOwner = nullptr;
                m_pIntf = nullptr;
                p->DecSafeRef(this);
            }
        }

        T* operator->() const
        {
            ESS_ASSERT(m_pIntf);
            return m_pIntf;
        }

        T& operator*() const
        {
            ESS_ASSERT(m_pIntf);
            return *m_pIntf;
        }

        T* Get() const { return m_pIntf; }
        ISafeRefOwner* Owner() const { return m_pOwner; }
        bool IsEmpty() const { return m_pIntf == nullptr; }
        explicit operator bool() const { return m_pIntf != nullptr; }

        bool operator==(const SafeRef& other) const { return m_pIntf == other.m_pIntf; }

    private:
        void Register()
        {
            if (m_pOwner != nullptr) m_pOwner->IncSafeRef(this);
        }

        void Assign(ISafeRefOwner* owner, T* intf)
        {
            ISafeRefOwner* old = m_pOwner;
            m_pOwner = owner;
            m_pIntf = intf;
            Register();
            if (old != nullptr) old->DecSafeRef(this);
        }

        ISafeRefOwner* m_pOwner = nullptr;
        T* m_pIntf = nullptr;
    };
}
