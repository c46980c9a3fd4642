/*
 * Both strategies average squared samples over the frame and divide by count, which must therefore
 * be above 0.
 */
#include "PjsAudioDev/agc/FramePower.h"

namespace PjsAudioDev
{
    namespace Agc
    {
        float Classic::Power(const short* pSamples, std::uint32_t count)
        {
            double sum = 0.0;
            for (std::uint32_t i = 0; i < count; ++i)
            {
                const double x = pSamples[i];
                sum += x * x;
            }
            return static_cast<float>(sum) / static_cast<float>(count);
        }

        float DCRemoval::Power(const short* pSamples, std::uint32_t count)
        {
            float sum = 0.0f;
            for (std::uint32_t i = 0; i < count; ++i)
            {
                const float x = static_cast<float>(pSamples[i]);
                // A constant input fades out: from zero state, samples of 1000 give 900, 720, 576
                // and so on, because only the decaying 0.8 term remains.
                const float y = (x - m_xPrev) * 0.9f + m_yPrev * 0.8f;
                m_yPrev = y;
                m_xPrev = x;
                sum += y * y;
            }
            return (1.0f / static_cast<float>(count)) * sum;
        }
    }
}
