/*
 * Plays queued keys as tone samples on demand. Add feeds the generator and records the same keys,
 * NextFrame drains the generator into the caller's frame, and UnplayedDigits sets the samples left
 * against the record. One mutex covers generator and record, so the two stay in step.
 */
#include "VdiSonorel/DtmfMediaSource.h"

#include <mutex>

#include "ESS/Assert.h"

namespace PjShared
{
    DtmfMediaSource::DtmfMediaSource(bool withOffset)
        : m_withOffset(withOffset), m_generator(CvDsp::DtmfGeneratorProfile{c_powerDb, c_toneMs, c_pauseMs, withOffset})
    {
    }

    int DtmfMediaSource::SamplesPerDigit()
    {
        return (c_toneMs + c_pauseMs) * CvDsp::DtmfGenerator::c_samplesPerMs;
    }

    void DtmfMediaSource::Add(const std::string& digits)
    {
        std::lock_guard<Platform::Mutex> lock(m_mutex);
        m_generator.Add(digits);
        m_digits += digits;
    }

    std::string DtmfMediaSource::UnplayedDigits() const
    {
        std::lock_guard<Platform::Mutex> lock(m_mutex);
        // A key already begun counts as played: replaying it would send it twice.
        const std::size_t untouched = static_cast<std::size_t>(m_generator.SamplesLeft() / SamplesPerDigit());
        // With 1760 samples per digit (220 ms at 8 per ms), "123" queued and 4000 samples left,
        // 4000 / 1760 gives 2 and the result is "23".
        return m_digits.substr(m_digits.size() - std::min(untouched, m_digits.size()));
    }

    PjMediaSourceBase::NextFrameResult DtmfMediaSource::NextFrame(const CvDsp::RawFrame<short>& f)
    {
        std::lock_guard<Platform::Mutex> lock(m_mutex);
        NextFrameResult r;
        if (m_generator.SamplesLeft() == 0)
        {
            r.m_end = true;
            return r;
        }
        ESS_ASSERT(f.IsValid());
        // The last frame may be filled only in part: m_used tells how far, and the end flag comes
        // with the following call.
        while (r.m_used < f.m_count && m_generator.SamplesLeft() > 0)
            f[r.m_used++] = static_cast<short>(m_generator.NextSample());
        return r;
    }
}
