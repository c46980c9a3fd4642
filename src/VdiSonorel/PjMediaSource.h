#pragma once

// An audio source that fills 16-bit frames on request (interleaved when it has several
// channels), pulled on the audio thread by a player.

#include <cstdint>
#include <string>

#include <boost/noncopyable.hpp>

#include "CvDsp/RawFrame.h"
#include "Utils/Notification.h"
#include "VdiSonorel/PjMediaPort.h"

namespace PjShared
{
    class PjMediaSourceBase : boost::noncopyable
    {
    public:
        struct NextFrameResult
        {
            unsigned m_used = 0;  // samples written from the frame's start
            bool m_end = false;   // nothing more to come
        };

        struct ErrorMessage
        {
            std::wstring m_text;     // for the user
            std::wstring m_details;
        };

        // A playback error that does not end the source; not thread-safe.
        Utils::Notification<ErrorMessage> m_errors;

        virtual ~PjMediaSourceBase() = default;

        virtual NextFrameResult NextFrame(const CvDsp::RawFrame<short>& f) = 0;
        // The base versions are for sources that cannot do it: callers must not ask.
        virtual std::int64_t Seek(std::int64_t ms);
        virtual std::int64_t Duration() const;
        virtual PjAudioParams AudioParams() const;
    };
}
