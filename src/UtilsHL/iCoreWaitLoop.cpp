/*
 * Watches a set of waitables and turns the end of one into a Break on the loop's message thread.
 * Wait wraps each item in an asynchronous waiter whose callback is a reference made by m_refHost;
 * Break then reports the event and may stop the thread. The waiters stay in m_waiters until the
 * loop is destroyed, so a further Wait adds to them.
 */
#include "UtilsHL/iCoreWaitLoop.h"

#include <fmt/format.h>

#include "ESS/Assert.h"
#include "Utils/AsyncPlatformWaitable.h"
#include "iCore/MsgThread.h"

namespace UtilsHL
{
    iCoreWaitLoop::iCoreWaitLoop(const PrintFn& printFn, bool breakThread, const EventFn& eventFn)
        : iCore::MsgObject(iCore::MsgObject::CreatorOwns),
          m_printFn(printFn),
          m_breakThread(breakThread),
          m_eventFn(eventFn),
          m_refHost(*this)
    {
    }

    iCoreWaitLoop::~iCoreWaitLoop()
    {
        // The waiters go first: none of them may call into a loop that is going away.
        m_refHost.DoDestroy();
        m_waiters.clear();
    }

    void iCoreWaitLoop::Wait(std::vector<WaitItem> items)
    {
        std::string names;
        for (const WaitItem& item : items)
        {
            if (!names.empty())
                names += ",";
            names += item.m_type.ToString();
        }
        if (m_printFn)
            m_printFn(fmt::format("Start waiting iCoreWaitLoop, breakThread '{}' callback '{}', Items: {}",
                                  m_breakThread, m_eventFn ? "not empty" : "empty", names));

        for (WaitItem& item : items)
        {
            ESS_ASSERT(item.m_wait != 0);
            Utils::AsyncWaitableSetup setup;
            // Copied for the callback, which can run after `items` is gone.
            const WaitEventType type = item.m_type;
            // Made through the host, so that DoDestroy in the destructor can cut the callback off
            // from `this`.
            setup.reference = m_refHost.MakeRef([this, type] { Break(type); });
            setup.keepWaitingOnDestruction = 0;
            setup.pollIntervalMs = 300;
            m_waiters.push_back(Utils::AsyncWaitableImpl::Create(std::move(item.m_wait), setup));
        }
    }

    void iCoreWaitLoop::Break(const WaitEventType& type)
    {
        if (m_printFn)
            m_printFn(fmt::format("Break by '{}' event", type.ToString()));
        // The callback runs before the stop request, so it still finds the thread running
        // normally.
        if (m_eventFn)
            m_eventFn(type);
        if (m_breakThread)
            getMsgThread().RequestStop();
    }
}
