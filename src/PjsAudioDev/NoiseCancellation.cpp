/*
 * Runs speexdsp's denoiser over fixed-size frames of 16-bit samples. Start creates the
 * preprocessor state, ProcessFrame rewrites each frame in place with it, and Stop, which the
 * destructor also calls, frees it. All three work on m_state under m_mutex, so a Stop on another
 * thread waits for the frame in progress.
 */
#include "PjsAudioDev/NoiseCancellation.h"

#include <mutex>

#include <fmt/format.h>
#include <speex/speex_preprocess.h>

#include "ESS/Assert.h"

namespace PjsAudioDev
{
    NoiseCancellation::NoiseCancellation(std::uint32_t frameSize, std::uint32_t sampleRate)
        : m_frameSize(frameSize), m_sampleRate(sampleRate)
    {
    }

    NoiseCancellation::~NoiseCancellation() { Stop(); }

    bool NoiseCancellation::Start()
    {
        std::lock_guard lock(m_mutex);
        // A second Start without a Stop would overwrite the pointer and leak the state it held.
        ESS_ASSERT(!m_state);
        m_state = speex_preprocess_state_init(static_cast<int>(m_frameSize), static_cast<int>(m_sampleRate));
        if (m_state != nullptr)
        {
            // A pure denoiser: level and reverberation are left to the rest of the chain.
            spx_int32_t on = 1;
            spx_int32_t off = 0;
            float agcLevel = 8000.0f;
            float zero = 0.0f;
            speex_preprocess_ctl(m_state, SPEEX_PREPROCESS_SET_DENOISE, &on);
            speex_preprocess_ctl(m_state, SPEEX_PREPROCESS_SET_AGC, &off);
            speex_preprocess_ctl(m_state, SPEEX_PREPROCESS_SET_AGC_LEVEL, &agcLevel);
            speex_preprocess_ctl(m_state, SPEEX_PREPROCESS_SET_DEREVERB, &off);
            speex_preprocess_ctl(m_state, SPEEX_PREPROCESS_SET_DEREVERB_DECAY, &zero);
            speex_preprocess_ctl(m_state, SPEEX_PREPROCESS_SET_DEREVERB_LEVEL, &zero);
        }
        return m_state != nullptr;
    }

    void NoiseCancellation::ProcessFrame(CvDsp::RawFrame<short>& frame)
    {
        std::lock_guard lock(m_mutex);
        if (m_state == nullptr) return;
        // speex gets a bare pointer and takes the length from its state, so a shorter frame would
        // be read and written past its end.
        if (frame.m_count != m_frameSize)
            ESS_HALT(fmt::format("bad frame size, got {} expected {}", frame.m_count, m_frameSize));
        speex_preprocess_run(m_state, frame.m_pFrame);
    }

    void NoiseCancellation::Stop()
    {
        std::lock_guard lock(m_mutex);
        if (m_state != nullptr)
        {
            speex_preprocess_state_destroy(m_state);
            // Null makes a repeated Stop do nothing and allows another Start.
            m_state = nullptr;
        }
    }
}
