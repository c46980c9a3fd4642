#pragma once

// The engine's side of its audio driver: builds the driver control profile from the
// configuration, finds the pjmedia devices named by the controller and creates the driver.

#include <memory>
#include <string>
#include <vector>

#include <pjmedia-audiodev/audiodev.h>

#include "CvLogV2/CvLogNodeV2.h"
#include "PjsAudioDev/PjAudioDriver.h"
#include "PjsAudioDev/PjDrvCtrlProfileImpl.h"
#include "Pjsua/IAudioLevelCtrl.h"

namespace VdiSonorel
{
    class IProxyDriver : public PjsAudioDev::IDriver
    {
    public:
        virtual bool IsMicPresent() const = 0;
        // The shared profile, locked while the holder lives.
        virtual PjsAudioDev::PjDrvCtrlProfileMutexed::Ptr LockProfile() = 0;
    };

    // The configuration options the profile is built from.
    struct DrvControlOptions
    {
        std::string m_aecType = "WebRTC";
        unsigned m_preferredSampleRate = 48000;
        int m_aecAudioDelayMaxMs = 320;
        int m_agcMinLevelPerc = 5;
        bool m_aecSaveToWave = false;
        bool m_noiseCancellation = true;

        // The application's configuration; the defaults when none is loaded.
        static DrvControlOptions FromAppConfig();
    };

    // The profile the engine runs its driver with. A value the profile cannot take (an
    // unknown canceller, a rate other than 16000/32000/48000, a minimum AGC level above 100)
    // is logged and replaced by its default.
    PjsAudioDev::PjDrvCtrlProfileImpl CreateDrvControl(CvLogV2::Log& log, const DrvControlOptions& options);

    // The index of the first device whose "driver/name" or name equals `name` and that has
    // channels in the wanted direction; -1 when there is none.
    int FindPjDevice(const std::vector<pjmedia_aud_dev_info>& devices, const std::wstring& name, bool capture);

    std::unique_ptr<IProxyDriver> CreateProxyDriver(CvLogV2::Log& log, Pjsua::IAudioLevelCtrl* pLevelCtrl,
                                                    const std::wstring& micName, const std::wstring& spkName,
                                                    const DrvControlOptions& options = DrvControlOptions::FromAppConfig());
}
