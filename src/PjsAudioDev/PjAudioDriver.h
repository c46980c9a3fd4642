#pragma once

// The engine's own pjmedia audio device: a factory registered after the system's sound
// factory whose devices stand for one capture and one playback device of that factory (or a
// dummy capture device when the engine runs without a microphone). Every stream opened on
// them runs the voice chain around the wrapped device's stream.

#include <cstdint>
#include <memory>

#include <boost/filesystem/path.hpp>

#include "CvLogV2/CvLogNodeV2.h"
#include "ESS/Exceptions.h"
#include "PjsAudioDev/PjDrvCtrlProfileImpl.h"
#include "Pjsua/IAudioLevelCtrl.h"
#include "Utils/IBasicInterface.h"
#include "Utils/ThreadContext.h"
#include "Utils/WeakRef.h"

namespace PjsAudioDev
{
    class IVoiceChainFactory;

    struct DriverInit
    {
        CvLogV2::Log& m_log;                                   // the driver logs under "ProxyDrv"
        Utils::WeakRef<Pjsua::IAudioLevelCtrl*> m_audioLevelCtrl;
        Utils::ThreadContext& m_threadContext;
        boost::filesystem::path m_dataPath;                    // application data folder; empty: none
        std::int32_t m_devInputId;                             // global id, -1 default, -3 none
        std::int32_t m_devOutputId;                            // global id, -2 default
        PjDrvCtrlProfile m_profile;
        bool m_unregisterFactory = true;
        // Null: the engine's own voice-processing modules.
        IVoiceChainFactory* m_voiceChain = nullptr;
        // Period of the streams' flow log in milliseconds; 0: off.
        std::int32_t m_flowLogPeriodMs = 0;
    };

    struct DriverInformation
    {
        std::uint32_t m_captureDevId;     // pjmedia global index of our capture device
        std::uint32_t m_playbackDevId;    // ... and of our playback device
    };

    class IDriver : public Utils::IBasicInterface
    {
    public:
        virtual DriverInformation Info() const = 0;
        // Engine thread, before the level control's weak-reference host goes: once it returns
        // no audio thread calls the control again (they log "Lost IAudioLevelCtrl" instead).
        virtual void DetachLevelCtrl() = 0;
    };

    class DrvErr : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };

    // Registers the factory with pjmedia (whose audio subsystem must be up, with the wrapped
    // factory registered). Raises DrvErr when pjmedia refuses it.
    std::unique_ptr<IDriver> CreateDriver(const DriverInit& init);
}
