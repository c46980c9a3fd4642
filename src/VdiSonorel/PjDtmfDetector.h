#pragma once

// A conference port that listens for DTMF: the audio thread only copies each frame and
// posts it to two detectors (standard and alternative tone sets) on the engine thread;
// each detection is reported there as "D" or "M" followed by the keys.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/noncopyable.hpp>

#include "CvDsp/RealTimeDtmfDetector.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "Platform/Mutex.h"
#include "Utils/Notification.h"
#include "VdiSonorel/PjMediaPort.h"
#include "iCore/MsgObject.h"

namespace PjShared
{
    class PjDtmfDetector : public iCore::MsgObject, boost::noncopyable
    {
    public:
        using DetectedFn = std::function<void(PjDtmfDetector&, const std::string&)>;

        // On a message thread, which becomes the detector's and its analysers'.
        PjDtmfDetector(CvLogV2::Log& log, DetectedFn onDetected);
        ~PjDtmfDetector() override;

        PjMediaPort& Port() { return *m_port; }

        // Audio thread: false for a frame that was not taken.
        bool PutFrame(const CvDsp::RawFrame<short>& f);

    private:
        // Keeps the audio thread's frame hand-over and the destruction apart: once dead, no
        // frame reaches the detectors.
        struct FrameHost
        {
            Platform::Mutex m_mutex;
            bool m_alive = true;
        };

        bool OnFrame(const CvDsp::RawFrame<short>& f);
        void OnKeys(const std::string& prefix, const std::string& keys);

        CvLogV2::Log& m_log;
        DetectedFn m_onDetected;
        std::unique_ptr<CvDsp::RealTimeDtmfDetector> m_detector;
        std::unique_ptr<CvDsp::RealTimeDtmfDetector> m_offsDetector;
        std::unique_ptr<PjMediaPort> m_port;
        Utils::NotificationHandle m_detectorSub;
        Utils::NotificationHandle m_offsDetectorSub;
        std::shared_ptr<FrameHost> m_frameHost;
    };
}
