/*
 * Runs DTMF detection away from the threads that deliver audio. ProcessAsync wraps a frame in a
 * message bound to Process, and Process feeds the samples to one detector that lives as long as
 * the object, so its state carries over from frame to frame.
 */
#include "CvDsp/RealTimeDtmfDetector.h"

#include <cstdint>
#include <cstring>

#include "ESS/Assert.h"
#include "iCore/MsgTemplates.h"

namespace CvDsp
{
    RealTimeDtmfDetector::RealTimeDtmfDetector(iCore::MsgThread& thread, unsigned int sampleRate, bool special)
        : iCore::MsgObject(thread, iCore::MsgObject::CreatorOwns),
          m_detector(std::make_unique<DtmfDetector>(DtmfDetectorProfile{8, 8, -26, special, sampleRate}))
    {
    }

    RealTimeDtmfDetector::~RealTimeDtmfDetector() = default;

    void RealTimeDtmfDetector::ProcessAsync(const Utils::ByteArray& frame)
    {
        using Msg = iCore::MsgParam<RealTimeDtmfDetector*, void (RealTimeDtmfDetector::*)(const Utils::ByteArray&),
                                    Utils::ByteArray>;
        // A refused message stays with the caller, so it is released only once queued.
        std::unique_ptr<Msg> msg(new Msg(this, &RealTimeDtmfDetector::Process, frame, true));
        PutMsg(msg.get());
        msg.release();
    }

    void RealTimeDtmfDetector::Process(const Utils::ByteArray& frame)
    {
        ESS_ASSERT(m_detector != 0);
        const std::uint8_t* data = frame.Data();
        // Integer division: 5 bytes give 2 samples, and an empty frame gives none.
        const unsigned int count = frame.Size() / 2;
        for (unsigned int i = 0; i < count; ++i)
        {
            std::int16_t sample;
            // Copied as bytes because the frame's data need not be aligned for a 16-bit read.
            std::memcpy(&sample, data + 2 * i, sizeof(sample));
            m_detector->AddSample(sample);
            // Popped after each sample, so subscribers hear of a key before the rest of the frame
            // is filtered.
            const std::string& keys = m_detector->PopDetected();
            if (!keys.empty()) m_keys.Notify(keys);
        }
    }
}
