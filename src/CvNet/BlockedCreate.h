#pragma once

// Owns an object that lives on the net thread; creates and destroys it there while the
// caller waits.

#include <boost/function.hpp>

#include "CvNet/NetThread.h"

namespace CvNet
{
    template <class T>
    class BlockedCreate
    {
    public:
        BlockedCreate() : m_netThread(NetThread::Instance()) {}

        ~BlockedCreate()
        {
            Destroy();
            m_netThread.Clear();
        }

        BlockedCreate(const BlockedCreate&) = delete;
        BlockedCreate& operator=(const BlockedCreate&) = delete;

        void Reset(const boost::function<T*()>& create)
        {
            Destroy();
            m_pObj = CallOnNetThread<T*>(m_netThread, create);
            ESS_ASSERT(m_pObj != 0);
        }

        T* operator->() { return &Get(); }
        const T* operator->() const { return &Get(); }
        T& operator*() { return Get(); }
        const T& operator*() const { return Get(); }

        Utils::SafeRef<NetThread>& Thread() { return m_netThread; }

    private:
        T& Get() const
        {
            ESS_ASSERT(m_pObj != 0);
            return *m_pObj;
        }

        void Destroy()
        {
            T* p = m_pObj;
            m_pObj = nullptr;
            if (p != nullptr) RunOnNetThread(m_netThread, [p] { delete p; });
        }

        Utils::SafeRef<NetThread> m_netThread;
        T* m_pObj = nullptr;
    };
}
