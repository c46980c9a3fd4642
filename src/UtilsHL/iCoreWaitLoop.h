#pragma once

// Turns the end of outside things (the parent process, a requested exit) into the end of the
// calling message thread: each waitable is watched on a thread of its own, and its end comes
// back as a message to the loop's thread.

#include <memory>
#include <string>
#include <vector>

#include <boost/function.hpp>

#include "CvMeta/CvMetaEnum.h"
#include "Platform/Waitable.h"
#include "Utils/IBasicInterface.h"
#include "iCore/CrossThreadRefHostMsg.h"
#include "iCore/MsgObject.h"

namespace UtilsHL
{
    CVMETA_SMART_ENUM(WaitEventType, Keyboard, Mutex, Parent, RequestExit);

    struct WaitItem
    {
        WaitEventType m_type;
        std::unique_ptr<Platform::IBreakingWaitable> m_wait;
    };

    class iCoreWaitLoop : public iCore::MsgObject
    {
    public:
        using PrintFn = boost::function<void(const std::string&)>;
        using EventFn = boost::function<void(const WaitEventType&)>;

        // On the message thread it watches for; owned by its creator.
        iCoreWaitLoop(const PrintFn& printFn, bool breakThread, const EventFn& eventFn);
        ~iCoreWaitLoop() override;

        // Takes the items' waitables over; an item without one is fatal "item.m_wait != 0".
        void Wait(std::vector<WaitItem> items);
        // On the loop's thread: reports the event and, with breakThread, stops the thread.
        void Break(const WaitEventType& type);

    private:
        std::vector<std::unique_ptr<Utils::IVirtualDestroy>> m_waiters;
        PrintFn m_printFn;
        bool m_breakThread;
        EventFn m_eventFn;
        Utils::CtRefImpl::CrossThreadRefHostMsg m_refHost;
    };
}
