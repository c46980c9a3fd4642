#pragma once

// The engine's microphone-level control as the audio driver reaches it: the driver's capture
// thread asks for level changes and gain corrections, which run as messages on the engine
// thread.

#include <boost/function.hpp>

#include "CvLogV2/CvLogNodeV2.h"
#include "PlatformMedia/AgcLevelCtrl.h"
#include "Pjsua/IAudioLevelCtrl.h"
#include "iCore/MsgObject.h"

namespace VdiSonorel
{
    class AudioControl : public Pjsua::IAudioLevelCtrl, public iCore::MsgObject
    {
    public:
        using GetLevelFn = boost::function<int()>;
        using SetLevelFn = boost::function<void(int)>;

        // On the engine thread.
        AudioControl(CvLogV2::Log& parentLog, const GetLevelFn& getMicLevel, const SetLevelFn& setMicLevel);
        ~AudioControl() override;

        int GetPresetLevel() override { return 75; }
        void SetPresetLevel(int) override {}
        void SetSpeakerLevel(int) override {}
        // Engine thread only.
        int GetMicLevel() override;
        // Any thread.
        void SetMicLevelAsync(int level) override;
        void SetBoostLevel(int) override {}
        // Any thread.
        void OnAgcCorrection(int delta, int minLevel) override;

    private:
        CvLogV2::Log m_log;
        GetLevelFn m_getMicLevel;
        SetLevelFn m_setMicLevel;
        PlatformMedia::AgcLevelCtrl m_agcLevelCtrl;
    };
}
