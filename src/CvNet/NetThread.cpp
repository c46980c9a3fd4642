/*
 * Runs the io_context on a dedicated thread and lets other threads hand work to it. The
 * constructor starts the thread and blocks until a first handler, executed by the running loop,
 * has published the context pointer; the destructor stops the loop and joins the thread. The
 * pointer is shared between threads under m_mutex and is null before that handler and after the
 * loop has ended.
 */
#include "CvNet/NetThread.h"

#include <memory>
#include <mutex>
#include <typeinfo>

#include <boost/asio/executor_work_guard.hpp>

#include "Platform/TypeName.h"

namespace CvNet
{
    namespace
    {
        // Made on first use after the log root, so that it goes before the root at exit.
        struct ServiceHolder
        {
            ServiceHolder() {}
            std::unique_ptr<NetThread> service;
            // Tells a service not made yet from one already destroyed, since the pointer is empty
            // in both cases.
            bool created = false;
        };

        std::mutex g_serviceMutex;

        ServiceHolder& Holder()
        {
            CvLogV2::GetRootLog();
            static ServiceHolder holder;
            return holder;
        }
    }

    Utils::SafeRef<NetThread> NetThread::Instance()
    {
        std::lock_guard lock(g_serviceMutex);
        ServiceHolder& h = Holder();
        if (!h.service && !h.created)
        {
            h.service = std::make_unique<NetThread>();
            h.created = true;
        }
        if (!h.service) ESS_HALT("Get NetThread instance after destroy");
        return Utils::SafeRef<NetThread>(h.service.get());
    }

    NetThread::NetThread() : Platform::Thread("NetThread"), m_log(CvLogV2::GetRootLog(), "NetThread")
    {
        m_startEvent = Utils::ThreadSyncEvent::Create(true);
        Start(Platform::InheritPriority);
        m_startEvent->Wait(Utils::c_infiniteTimeout);
        std::lock_guard lock(m_mutex);
        ESS_ASSERT(m_pIoService != 0);
    }

    NetThread::~NetThread()
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_pIoService != nullptr) m_pIoService->stop();
        }
        // The lock is released before joining: run() takes m_mutex at its end to clear the
        // pointer, so waiting with the lock held would deadlock.
        Wait();
    }

    boost::asio::io_context& NetThread::GetIoService()
    {
        std::lock_guard lock(m_mutex);
        ESS_ASSERT(m_pIoService);
        return *m_pIoService;
    }

    void NetThread::run()
    {
        boost::asio::io_context io;
        // Without the guard io.run() would return as soon as no handler or operation is pending.
        auto work = boost::asio::make_work_guard(io);
        boost::asio::post(io, [this, &io] {
            {
                std::lock_guard lock(m_mutex);
                m_pIoService = &io;
            }
            m_startEvent->Ready();
        });

        try
        {
            io.run();
        }
        catch (const std::exception& e)
        {
            ESS_HALT("Type=" + Platform::PrettyTypeName(Platform::RawTypeName(typeid(e))) + " " + e.what());
        }
        catch (...)
        {
            ESS_HALT("Unknown exception");
        }

        work.reset();
        std::lock_guard lock(m_mutex);
        m_pIoService = nullptr;
    }

    void RunOnNetThread(const Utils::SafeRef<NetThread>& thread, const boost::function<void()>& fn)
    {
        // CallOnNetThread stores a result of type R, which void cannot be, so fn is wrapped to
        // return a dummy true.
        CallOnNetThread<bool>(thread, [fn] {
            fn();
            return true;
        });
    }
}
