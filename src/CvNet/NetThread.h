#pragma once

// The one network thread of the process: it runs the process's single io_context, on which
// every socket of the process does its work.

#include <exception>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "CvLogV2/CvLogNodeV2.h"
#include "ESS/Assert.h"
#include "Platform/Mutex.h"
#include "Platform/Thread.h"
#include "Utils/SafeRef.h"
#include "Utils/ThreadSync.h"

namespace CvNet
{
    class NetThread : public Platform::Thread, public virtual Utils::SafeRefServer
    {
    public:
        // Created on the first call; the caller waits until its io_context runs.
        static Utils::SafeRef<NetThread> Instance();

        NetThread();
        ~NetThread() override;

        boost::asio::io_context& GetIoService();
        CvLogV2::Log& Log() { return m_log; }

    private:
        void run() override;

        boost::asio::io_context* m_pIoService = nullptr;
        Platform::Mutex m_mutex;
        boost::shared_ptr<Utils::ThreadSyncEvent> m_startEvent;
        CvLogV2::Log m_log;
    };

    // Runs fn on the net thread and waits for it without time-out. Never from the net thread.
    // What fn throws is thrown again here: it is the caller's failure, and on the net thread
    // it would end the process (and this wait would never return).
    template <class R>
    R CallOnNetThread(const Utils::SafeRef<NetThread>& thread, const boost::function<R()>& fn)
    {
        boost::shared_ptr<Utils::ThreadSyncEvent> done = Utils::ThreadSyncEvent::Create(true);
        R result{};
        std::exception_ptr error;
        R* pResult = &result;
        std::exception_ptr* pError = &error;
        boost::asio::post(thread->GetIoService(), [fn, done, pResult, pError] {
            try
            {
                *pResult = fn();
            }
            catch (...)
            {
                *pError = std::current_exception();
            }
            done->Ready();
        });
        done->Wait(Utils::c_infiniteTimeout);
        if (error) std::rethrow_exception(error);
        return result;
    }

    void RunOnNetThread(const Utils::SafeRef<NetThread>& thread, const boost::function<void()>& fn);
}
