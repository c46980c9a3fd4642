#pragma once

// A pjmedia port around an object of the engine: pjmedia pulls frames from it or pushes
// frames into it, and each frame goes to a function given at construction.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/noncopyable.hpp>
#include <pjmedia/port.h>

#include "CvDsp/RawFrame.h"
#include "CvLogV2/CvLogNodeV2.h"

namespace PjShared
{
    struct PjAudioParams
    {
        std::uint32_t m_channelCount = 0;
        std::uint32_t m_clockRate = 0;
        std::uint32_t m_bitsPerSample = 0;
        std::uint32_t m_samplesPerFrame = 0;  // of all channels together

        std::string ToString() const;
    };

    using FrameFn = std::function<bool(const CvDsp::RawFrame<short>&)>;

    struct PjMediaPortParams
    {
        PjMediaPortParams(CvLogV2::Log& log, const PjAudioParams& audio, FrameFn getFrame, FrameFn putFrame);

        CvLogV2::Log& m_log;
        PjAudioParams m_audio;
        FrameFn m_getFrame;   // may be empty
        FrameFn m_putFrame;   // may be empty
    };

    class PjMediaPort : boost::noncopyable
    {
    public:
        static constexpr std::uint32_t c_signature = 0x1500;

        PjMediaPort(const PjMediaPortParams& params, const std::string& name);
        // The owner takes the port out of the conference bridge first.
        ~PjMediaPort();

        pjmedia_port& Port() { return m_port; }
        const std::string& Name() const { return m_name; }

        // pjmedia's callbacks.
        static pj_status_t GetFrame(pjmedia_port* port, pjmedia_frame* frame);
        static pj_status_t PutFrame(pjmedia_port* port, pjmedia_frame* frame);

    private:
        int GetFrame(pjmedia_frame& frame);
        int PutFrame(pjmedia_frame& frame);

        PjMediaPortParams m_params;
        pjmedia_port m_port;
        std::string m_name;
        std::atomic<int> m_inDeletion{0};
    };

    // Clears the frame from usedInBegin to its end.
    void ZeroAudioFrameEnd(const CvDsp::RawFrame<short>& f, unsigned usedInBegin);
}
