#pragma once

// A callback timer for code on one message thread: restartable and stoppable at any moment,
// also from inside its own callback. Every start gets its own entry; old entries are marked
// dead at once and deleted later by a clean-up message, so a firing of an earlier start is
// never delivered.

#include <boost/function.hpp>
#include <boost/ptr_container/ptr_vector.hpp>

#include "iCore/MsgObject.h"

namespace iCore
{
    class MsgTimerEx : public MsgObject
    {
    public:
        class Impl : public MsgObject
        {
        public:
            Impl(MsgThread& thread, const boost::function<void(Impl*)>& fn, int intervalMs, bool periodic);
            void MarkAsDead();
            bool Alive() const { return m_alive; }
            bool Periodic() const { return m_periodic; }
            void OnTimer(MsgTimerT<int>* timer);

        private:
            MsgTimerT<int> m_timer;
            boost::function<void(Impl*)> m_fn;
            bool m_periodic;
            bool m_alive = true;
        };

        explicit MsgTimerEx(MsgThread& thread);
        ~MsgTimerEx() override;

        // Retires the running start and starts anew; a bad interval throws
        // "Bad iCore::MsgTimer interval: " (the interval read as unsigned) and leaves it idle.
        void Start(const boost::function<void()>& fn, int intervalMs, bool periodic);
        void Stop();

    private:
        void AssertContext() const;
        void Retire();
        void DoCallback(Impl* t, const boost::function<void()>& fn);
        void PostCleanup();
        void Cleanup();

        boost::ptr_vector<Impl> m_timers;
    };
}
