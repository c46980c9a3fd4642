#pragma once

// The sound side as the rest of the engine reaches it: one conference bridge whose master
// port is the sound device.

#include <memory>

#include <pjmedia/port.h>

#include "CvLogV2/CvLogNodeV2.h"
#include "PjShared/PjPortConnectionRule.h"
#include "Utils/IBasicInterface.h"
#include "Utils/SafeRef.h"

namespace VdiSonorel
{
    class IAudioBridge : public Utils::IBasicInterface
    {
    public:
        // 1.0 leaves the microphone as it is, 0.0 silences it.
        virtual void SetMicLevel(float level) = 0;
        // Joins the port and wires it by the rule; returns its conference slot.
        virtual int AddPort(pjmedia_port& port, PjShared::PjPortConnectionRule rule) = 0;
        virtual void RemovePort(int slot) = 0;
        // Held while a port of the holder is in the bridge.
        virtual Utils::SafeRef<IAudioBridge> GetSafeRef() = 0;
    };

    struct AudioBridgeParams
    {
        CvLogV2::Log& m_log;
        pjmedia_endpt* m_endpt;
        int m_playbackDevId;
        int m_captureDevId;
    };

    // Opens the sound port on the two devices and the conference on it; raises
    // PjShared::PjMediaException when pjmedia refuses.
    std::unique_ptr<IAudioBridge> CreateAudioBridge(const AudioBridgeParams& params);

    // The total of capture channels over all pjmedia audio devices.
    unsigned MicCount();
}
