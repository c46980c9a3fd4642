#pragma once

// The handlers told of a fatal end of the process (Platform::Abort and the crash hook).
// The OS layer only knows one observer; this list is it.

#include <boost/function.hpp>

#include "Platform/Abort.h"
#include "Utils/Notification.h"

namespace Platform
{
    // Registers a handler for fatal ends; it stays registered while the handle lives.
    // Handlers are registered at start-up; the list is not locked.
    Utils::NotificationHandle AddExitHandler(const boost::function<void(ExitInformation)>& fn);

    // Calls every registered handler with a copy of the record, in registration order.
    void NotifyExitHandlers(const ExitInformation& info);
}
