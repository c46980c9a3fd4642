#pragma once

#include <memory>
#include <string>

#include <boost/noncopyable.hpp>

#include "CvDsp/DtmfDetector.h"
#include "Utils/ByteArray.h"
#include "Utils/Notification.h"
#include "iCore/MsgObject.h"

namespace CvDsp
{
    // A DTMF detector on a message thread: audio threads only queue frames, the filtering
    // runs on the object's thread, and each recognised key is announced there.
    class RealTimeDtmfDetector : public iCore::MsgObject, boost::noncopyable
    {
    public:
        // Handlers are subscribed, unsubscribed and called on the object's thread.
        Utils::Notification<std::string, Utils::details::NotificationStrategyThreadUnsafe> m_keys;

        // Made on the given thread.
        RealTimeDtmfDetector(iCore::MsgThread& thread, unsigned int sampleRate, bool special);
        ~RealTimeDtmfDetector() override;

        // From any thread: queues the frame (16-bit samples, little-endian) for Process.
        void ProcessAsync(const Utils::ByteArray& frame);
        // On the object's thread; a trailing odd byte is ignored.
        void Process(const Utils::ByteArray& frame);

    private:
        std::unique_ptr<DtmfDetector> m_detector;
    };
}
