#pragma once

// Running a function on a message thread, between its other messages.

#include <boost/function.hpp>

namespace iCore
{
    class MsgThread;

    // Queues fn on the thread (from any thread, the target included: fn then runs later).
    void MsgThreadFn(MsgThread& thread, const boost::function<void()>& fn);
    // Runs fn on the thread and returns after it has run (at once on the thread itself).
    // Also returns when the thread ends without having run fn.
    void MsgThreadFnBlocked(MsgThread& thread, const boost::function<void()>& fn);
    // Runs fn once on the thread about delayMs later; must be called on that thread.
    void MsgThreadFnDelayed(MsgThread& thread, const boost::function<void()>& fn, int delayMs);
}
