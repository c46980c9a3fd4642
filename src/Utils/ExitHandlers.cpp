#include "Utils/ExitHandlers.h"

namespace Platform
{
    namespace
    {
        using ExitNotification = Utils::NotificationThreadUnsafe<ExitInformation>;

        ExitNotification& ExitHandlers()
        {
            // Never destroyed: an abort may come while static objects are being destroyed.
            static ExitNotification* const p = new ExitNotification();
            return *p;
        }

        // Handlers can only be registered through this file, so it is linked wherever one is.
        [[maybe_unused]] const bool g_observerInstalled = (SetExitObserver(&NotifyExitHandlers), true);
    }

    Utils::NotificationHandle AddExitHandler(const boost::function<void(ExitInformation)>& fn)
    {
        return ExitHandlers().CreateHandle(fn);
    }

    void NotifyExitHandlers(const ExitInformation& info)
    {
        ExitHandlers().Notify(info);
    }
}
