/*
 * Wraps a function in an object that the target thread can run: an async task for the immediate
 * and blocking calls, a message object with its own timer for the delayed one. The blocking call
 * builds on the immediate one and adds an event tied to the lifetime of the queued function. Each
 * wrapper holds a copy of the function, so what it captured by reference must live until the run.
 */
#include "iCore/MsgThreadFn.h"

#include <boost/make_shared.hpp>

#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "Utils/FuncRAII.h"

namespace iCore
{
    namespace
    {
        class Runner : public MsgThread::AsyncTask
        {
        public:
            explicit Runner(const boost::function<void()>& fn) : m_fn(fn) {}
            ~Runner() override { m_fn.clear(); }
            void Execute() override { m_fn(); }

        private:
            boost::function<void()> m_fn;
        };

        class DelayedRunner : public MsgObject
        {
        public:
            // Only posts a message; the timer starts when the loop handles it, so time spent in
            // the queue adds to the delay.
            DelayedRunner(MsgThread& thread, const boost::function<void()>& fn, int delayMs)
                : MsgObject(thread, ThreadOwns), m_timer(this, &DelayedRunner::OnTimer), m_func(fn)
            {
                using Msg = MsgParam<DelayedRunner*, void (DelayedRunner::*)(int), int>;
                std::unique_ptr<MsgBase> p(new Msg(this, &DelayedRunner::StartTimer, delayMs, false));
                PutMsgToThread(p.get(), false);
                // Let go only after the post has returned; if the post throws, p still frees the
                // message.
                p.release();
            }

        private:
            void StartTimer(int delayMs) { m_timer.Start(static_cast<std::uint32_t>(delayMs), false); }

            void OnTimer(MsgTimerT<int>*)
            {
                // Set up before the call so that the object also goes when m_func throws. The
                // deletion is deferred because this code still runs inside the object.
                Utils::FuncRAII deleteSelf([this] { AsyncDeleteSelf(); });
                m_func();
            }

            MsgTimerT<int> m_timer;
            boost::function<void()> m_func;
        };

        // Releases a blocked caller when the function has run, when it threw, or when the
        // function is dropped unrun because its thread ended (the last copy goes then).
        struct SignalOnce
        {
            explicit SignalOnce(const boost::shared_ptr<Utils::ThreadSyncEvent>& e) : event(e) {}
            ~SignalOnce() { Signal(); }
            void Signal()
            {
                if (event) event->Ready();
                // Makes a second call do nothing, as when the destructor follows an explicit
                // Signal.
                event.reset();
            }
            boost::shared_ptr<Utils::ThreadSyncEvent> event;
        };
    }

    void MsgThreadFn(MsgThread& thread, const boost::function<void()>& fn)
    {
        ESS_ASSERT(fn);
        thread.RunAsyncTask(boost::make_shared<Runner>(fn));
    }

    void MsgThreadFnBlocked(MsgThread& thread, const boost::function<void()>& fn)
    {
        ESS_ASSERT(fn);
        // Waiting here would block the very loop that has to run fn.
        if (thread.InCurrentThreadContext())
        {
            fn();
            return;
        }
        Utils::SafeRef<MsgThread> ref(&thread);
        // Not bound to this thread: the last holder of the signal may be either side.
        auto event = Utils::ThreadSyncEvent::Create(false);
        {
            // The inner scope drops the caller's own reference before the wait. If it lived on, a
            // function dropped unrun would not destroy the SignalOnce, and the wait would not end.
            auto signal = boost::make_shared<SignalOnce>(event);
            MsgThreadFn(thread, [fn, signal] {
                Utils::FuncRAII done([signal] { signal->Signal(); });
                fn();
            });
        }
        event->Wait(Utils::c_infiniteTimeout);
    }

    void MsgThreadFnDelayed(MsgThread& thread, const boost::function<void()>& fn, int delayMs)
    {
        ESS_ASSERT(fn && delayMs > 0);
        new DelayedRunner(thread, fn, delayMs);
    }
}
