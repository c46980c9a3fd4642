/*
 * Resamples a stream in fixed 20 ms frames. Push keeps an incomplete frame in m_pending between
 * calls, and ConvertAll uses Push twice, the second time to flush that remainder with zeros.
 */
#include "CallPeer/RateConverter.h"

#include <string>

#include "CallPeer/PeerError.h"

namespace CallPeer
{
    RateConverter::RateConverter(pj_pool_t* pool, unsigned rateIn, unsigned rateOut)
        : m_rateIn(rateIn), m_rateOut(rateOut)
    {
        // 11025 Hz fails, as 20 ms of it would be 220.5 samples.
        if (rateIn == 0 || rateOut == 0 || rateIn % 50 != 0 || rateOut % 50 != 0)
            ESS_THROW_MSG(PeerError, L"sample rate " + std::to_wstring(rateIn) + L" Hz is not a multiple of 50 Hz");
        // With equal rates m_resample stays null, which Push and ConvertAll take as the sign to
        // pass samples through.
        if (rateIn != rateOut)
            ESS_ASSERT(pjmedia_resample_create(pool, PJ_TRUE, PJ_FALSE, 1, rateIn, rateOut, InFrame(), &m_resample) ==
                       PJ_SUCCESS);
    }

    std::vector<std::int16_t> RateConverter::Push(const std::int16_t* samples, std::size_t count)
    {
        if (!m_resample) return std::vector<std::int16_t>(samples, samples + count);
        m_pending.insert(m_pending.end(), samples, samples + count);
        std::vector<std::int16_t> out;
        std::size_t used = 0;
        std::vector<std::int16_t> frame(OutFrame());
        // At 44100 Hz a frame is 882 samples: 2000 pushed samples give two frames and leave 236
        // pending.
        while (m_pending.size() - used >= InFrame())
        {
            pjmedia_resample_run(m_resample, m_pending.data() + used, frame.data());
            out.insert(out.end(), frame.begin(), frame.end());
            used += InFrame();
        }
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(used));
        return out;
    }

    std::vector<std::int16_t> RateConverter::ConvertAll(const std::vector<std::int16_t>& samples)
    {
        std::vector<std::int16_t> out = Push(samples.data(), samples.size());
        if (m_resample && !m_pending.empty())
        {
            // Those 236 would get 646 zeros, so the output length rounds up to whole frames.
            const std::vector<std::int16_t> pad(InFrame() - m_pending.size(), 0);
            const std::vector<std::int16_t> tail = Push(pad.data(), pad.size());
            out.insert(out.end(), tail.begin(), tail.end());
        }
        return out;
    }
}
