#pragma once

// Applies the gain control's level steps to the system microphone, on the engine thread.
// The level read back from the system wobbles around what was set; a reading close to the
// last level we set is taken as that level, so small wobbles do not add up.

#include <cstdint>

#include <boost/function.hpp>

#include "CvLogV2/CvLogNodeV2.h"
#include "iCore/MsgObject.h"

namespace PlatformMedia
{
    class AgcLevelCtrl : public iCore::MsgObject
    {
    public:
        // Current microphone level in percent, negative when none is available.
        using GetLevelFn = boost::function<int()>;
        using SetLevelFn = boost::function<void(int)>;

        // Lives on the calling thread's message thread.
        AgcLevelCtrl(CvLogV2::Log& ownerLog, GetLevelFn getLevel, SetLevelFn setLevel);

        // From any thread: the correction runs later on this object's thread.
        void PostCorrection(int stepPerc, int minLevelPerc);
        // On this object's thread.
        void OnAgcCorrection(int stepPerc, int minLevelPerc);

        int LastSetLevel() const { return m_lastSet; }

        static constexpr int c_maxLevelPerc = 100;
        // Readings that differ from the last level set by at most this are taken as it.
        static constexpr int c_stickyRangePerc = 15;

    private:
        CvLogV2::Log& m_log;
        GetLevelFn m_getLevel;
        SetLevelFn m_setLevel;
        int m_lastSet = -1;
    };
}
