#pragma once

// A stand-in for the media engine's message thread in tests: a worker thread
// with a FIFO queue that owns a Utils::CtRefImpl::CrossThreadRefHostEx (created on the worker
// thread, so AliveSafe is asked there).

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Platform/ThreadId.h"
#include "Utils/CrossThreadRefHost.h"

namespace TestSupport
{
    class CtRefTestHost
    {
    public:
        CtRefTestHost()
        {
            std::promise<void> started;
            auto ready = started.get_future();
            m_thread = std::thread([this, &started] {
                m_threadId = Platform::CurrentThreadId();
                m_host = Utils::CtRefImpl::CrossThreadRefHostEx::Create(
                    [this](const boost::function<void()>& f) { Post(f); });
                started.set_value();
                Loop();
            });
            ready.wait();
        }

        ~CtRefTestHost()
        {
            KillHost();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_stop = true;
            }
            m_cv.notify_all();
            m_thread.join();
            m_queue.clear();   // functions queued after the stop are destroyed without running
        }

        CtRefTestHost(const CtRefTestHost&) = delete;
        CtRefTestHost& operator=(const CtRefTestHost&) = delete;

        const boost::shared_ptr<Utils::CtRefImpl::CrossThreadRefHostEx>& Host() const { return m_host; }
        Platform::ThreadId ThreadId() const { return m_threadId; }

        // The host is dead from now on: PutMsg refuses, queued calls are dropped. Runs on the
        // worker, as the host may only be destroyed there.
        void KillHost(const Utils::AnyValueHolder& result = Utils::AnyValueHolder())
        {
            RunSync([this, result] {
                if (m_host && m_host->Alive()) m_host->Destroy(result);
            });
        }

        void Post(const std::function<void()>& f)
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_queue.push_back(f);
            }
            m_cv.notify_all();
        }

        // Runs f on the worker and waits for it; also drains everything queued before.
        void RunSync(const std::function<void()>& f)
        {
            std::promise<void> done;
            auto fut = done.get_future();
            Post([&] {
                f();
                done.set_value();
            });
            fut.wait();
        }

        void Drain()
        {
            RunSync([] {});
        }

    private:
        void Loop()
        {
            for (;;)
            {
                std::function<void()> f;
                {
                    std::unique_lock<std::mutex> lock(m_mutex);
                    m_cv.wait(lock, [this] { return m_stop || !m_queue.empty(); });
                    if (m_stop) return;
                    f = std::move(m_queue.front());
                    m_queue.pop_front();
                }
                f();
            }
        }

        std::mutex m_mutex;
        std::condition_variable m_cv;
        std::deque<std::function<void()>> m_queue;
        bool m_stop = false;
        Platform::ThreadId m_threadId = 0;
        boost::shared_ptr<Utils::CtRefImpl::CrossThreadRefHostEx> m_host;
        std::thread m_thread;
    };
}
