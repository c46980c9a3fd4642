#pragma once

// Keeps the description of the last abnormal end of the process in a text file beside the
// executable, for developers: armed only when the developer marker "debug.mode" is present.

#include <string>

#include "Utils/ExitHandlers.h"
#include "Utils/Notification.h"

namespace AppUtils
{
    class LogAbnormalExit
    {
    public:
        // fileName: the record's name in the executable's folder. Without the developer marker
        // the object stays inert.
        explicit LogAbnormalExit(const std::wstring& fileName);
        LogAbnormalExit(const LogAbnormalExit&) = delete;
        LogAbnormalExit& operator=(const LogAbnormalExit&) = delete;

        // Empty when recording is off.
        const std::wstring& Path() const { return m_path; }

    private:
        void OnExit(const Platform::ExitInformation& info);

        std::wstring m_path;
        Utils::NotificationHandle m_handle;
    };
}
