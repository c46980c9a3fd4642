#pragma once

// The driver control profile: the settings the engine's audio driver runs with and the few
// values that engine and driver change at run time. Engine and driver share one profile
// under a recursive mutex (PjDrvCtrlProfile); every access holds its lock.

#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "CvMeta/CvMetaEnum.h"
#include "Platform/Mutex.h"
#include "PjsAudioDev/MicLevelSubscribers.h"
#include "Utils/ThreadSync.h"

namespace PjsAudioDev
{
    // The configured echo canceller: SBACP (our own library, 16000 Hz only) or WebRTC AEC3.
    CVMETA_SMART_ENUM(AecConfigOption, SBACP, WebRTC);

    class PjDrvCtrlProfileImpl
    {
    public:
        using MicLevelNotification = MicLevelSubscribers;

        PjDrvCtrlProfileImpl(int aecMaxDelayMs, int agcMinLevelPerc, bool saveToWave, bool noiseCancellation,
                             bool useWebRtc, unsigned preferredSampleRate, boost::function<void()> onMicIssue,
                             bool reserved);

        static bool IsValidClockRate(unsigned rate) { return rate == 16000 || rate == 32000 || rate == 48000; }

        // Once, with a non-empty function.
        void SetNoCalls(boost::function<bool()> fn);
        // True when no call is active; SetNoCalls must have run.
        bool NoCalls() const;

        bool m_aecEnabled;
        bool m_useWebRtc;
        int m_aecMaxDelayMs;
        bool m_reserved;
        unsigned m_preferredSampleRate;
        bool m_agcEnabled;
        int m_agcMinLevel;
        bool m_ncEnabled;
        bool m_saveToWave;
        boost::posix_time::ptime m_recordStartTime;   // not-a-date-time unless saving to WAV
        boost::function<void()> m_onMicIssue;
        boost::function<bool()> m_noCalls;
        bool m_micTracking = false;
        boost::shared_ptr<MicLevelNotification> m_micLevelNotification;
        bool m_instaMute = false;
        bool m_captureOpened = false;
        int m_workThreadWaitMs = 0;
        std::string m_statusText;                      // written by the audio stream, read by the engine
    };

    using PjDrvCtrlProfileMutexed = Utils::Mutexed<PjDrvCtrlProfileImpl, Platform::MutexRecursive>;
    using PjDrvCtrlProfile = boost::shared_ptr<PjDrvCtrlProfileMutexed>;
}
