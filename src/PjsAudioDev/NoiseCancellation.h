#pragma once

// Stationary-noise removal on captured frames with speexdsp's preprocessor, used as a pure
// denoiser (its gain control and dereverberation are off).

#include <cstdint>

#include "CvDsp/RawFrame.h"
#include "Platform/Mutex.h"

struct SpeexPreprocessState_;

namespace PjsAudioDev
{
    class NoiseCancellation
    {
    public:
        NoiseCancellation(std::uint32_t frameSize, std::uint32_t sampleRate);
        ~NoiseCancellation();

        NoiseCancellation(const NoiseCancellation&) = delete;
        NoiseCancellation& operator=(const NoiseCancellation&) = delete;

        // Once per stop; true when the preprocessor exists afterwards.
        bool Start();
        // Denoises in place; frames arriving while not started pass unchanged.
        void ProcessFrame(CvDsp::RawFrame<short>& frame);
        void Stop();

    private:
        Platform::Mutex m_mutex;
        const std::uint32_t m_frameSize;
        const std::uint32_t m_sampleRate;
        SpeexPreprocessState_* m_state = nullptr;
    };
}
