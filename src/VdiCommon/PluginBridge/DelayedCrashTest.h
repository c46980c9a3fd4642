#pragma once

// The developer setting m_doCrashJSON of "config.ini": the plug-in crashes, in the way and on
// the thread it names, a given time after the bridge starts, so that crash reporting can be
// tried on a real client. Empty or not JSON: nothing at all.

#include <string>

#include "iCore/MsgTimerEx.h"

namespace VdiCommon::PluginBridge
{
    class DelayedCrashTest
    {
    public:
        // On the bridge's message thread; the text is the setting's value.
        explicit DelayedCrashTest(const std::wstring& json);
        DelayedCrashTest(const DelayedCrashTest&) = delete;
        DelayedCrashTest& operator=(const DelayedCrashTest&) = delete;

        bool Armed() const { return m_armed; }

    private:
        iCore::MsgTimerEx m_timer;
        bool m_armed = false;
    };
}
