#pragma once

// DTMF tones as a source: 8000 Hz mono, 20 ms frames. Digits are queued on the engine
// thread and played on the audio thread, so the generator sits behind a mutex.

#include <string>

#include "CvDsp/DtmfGenerator.h"
#include "Platform/Mutex.h"
#include "VdiSonorel/PjMediaSource.h"

namespace PjShared
{
    class DtmfMediaSource : public PjMediaSourceBase
    {
    public:
        static constexpr int c_powerDb = -28;
        static constexpr int c_toneMs = 180;
        static constexpr int c_pauseMs = 40;

        explicit DtmfMediaSource(bool withOffset);

        // Only keys of "0123456789*#ABCD"; the caller filters.
        void Add(const std::string& digits);
        // The queued keys not yet begun: what a new source must play to carry on.
        std::string UnplayedDigits() const;
        bool WithOffset() const { return m_withOffset; }

        NextFrameResult NextFrame(const CvDsp::RawFrame<short>& f) override;
        std::int64_t Duration() const override { return c_toneMs; }
        PjAudioParams AudioParams() const override { return m_audio; }

    private:
        static int SamplesPerDigit();

        const bool m_withOffset;
        const PjAudioParams m_audio{1, 8000, 16, 160};
        mutable Platform::Mutex m_mutex;
        CvDsp::DtmfGenerator m_generator;
        std::string m_digits;   // every key added, in order
    };
}
