#pragma once

// The engine's microphone level control as the audio driver reaches it: slots 5 and 7 are
// called from the capture thread and post their work to the engine thread.

#include "Utils/IBasicInterface.h"

namespace Pjsua
{
    class IAudioLevelCtrl : public Utils::IBasicInterface
    {
    public:
        virtual int GetPresetLevel() = 0;
        virtual void SetPresetLevel(int level) = 0;      // unused by this system
        virtual void SetSpeakerLevel(int level) = 0;     // unused by this system
        // Engine thread only: the system level of the chosen microphone in percent.
        virtual int GetMicLevel() = 0;
        // Any thread: applies the level (percent) on the engine thread.
        virtual void SetMicLevelAsync(int level) = 0;
        virtual void SetBoostLevel(int level) = 0;       // unused by this system
        // Any thread: an AGC step in percent and the AGC minimum level in percent.
        virtual void OnAgcCorrection(int delta, int minLevel) = 0;
    };
}
