/*
 * Feeds each frame from the conference port to two tone detectors and turns their key
 * notifications into a single callback. PutFrame runs on the audio thread and shares one mutex
 * with the destructor. Keys found come to OnKeys, which posts the report to the object's message
 * thread.
 */
#include "VdiSonorel/PjDtmfDetector.h"

#include "Utils/ByteArray.h"

namespace PjShared
{
    PjDtmfDetector::PjDtmfDetector(CvLogV2::Log& log, DetectedFn onDetected)
        : iCore::MsgObject(CreatorOwns), m_log(log), m_onDetected(std::move(onDetected))
    {
        m_detector = std::make_unique<CvDsp::RealTimeDtmfDetector>(getMsgThread(), 8000, false);
        m_offsDetector = std::make_unique<CvDsp::RealTimeDtmfDetector>(getMsgThread(), 8000, true);
        m_detectorSub = m_detector->m_keys.CreateHandle([this](const std::string& keys) { OnKeys("D", keys); });
        m_offsDetectorSub = m_offsDetector->m_keys.CreateHandle([this](const std::string& keys) { OnKeys("M", keys); });
        // Made before the port, because PutFrame locks this host's mutex.
        m_frameHost = std::make_shared<FrameHost>();
        // The port is mono, 16-bit at 8000 Hz, in frames of 160 samples or 20 ms.
        const PjMediaPortParams params(m_log, PjAudioParams{1, 8000, 16, 160}, FrameFn(),
                                       [this](const CvDsp::RawFrame<short>& f) { return PutFrame(f); });
        m_port = std::make_unique<PjMediaPort>(params, "DtmfListenerPort");
    }

    PjDtmfDetector::~PjDtmfDetector()
    {
        {
            // Waits for a frame now being handed over; later ones see m_alive false and are
            // refused, so the detectors can go.
            std::lock_guard<Platform::Mutex> lock(m_frameHost->m_mutex);
            m_frameHost->m_alive = false;
        }
        m_detectorSub.reset();
        m_offsDetectorSub.reset();
        m_port.reset();
        m_offsDetector.reset();
        m_detector.reset();
        m_onDetected = nullptr;
    }

    bool PjDtmfDetector::PutFrame(const CvDsp::RawFrame<short>& f)
    {
        std::lock_guard<Platform::Mutex> lock(m_frameHost->m_mutex);
        if (!m_frameHost->m_alive) return false;
        return OnFrame(f);
    }

    bool PjDtmfDetector::OnFrame(const CvDsp::RawFrame<short>& f)
    {
        if (f.m_count == 0) return false;
        // Sizes here are bytes: 160 samples make 320.
        const Utils::ByteArray frame(f.m_pFrame, f.m_count * 2);
        m_detector->ProcessAsync(frame);
        m_offsDetector->ProcessAsync(frame);
        return true;
    }

    void PjDtmfDetector::OnKeys(const std::string& prefix, const std::string& keys)
    {
        const std::string text = prefix + keys;
        PutFunctor([this, text] {
            if (m_onDetected) m_onDetected(*this, text);
        });
    }
}
