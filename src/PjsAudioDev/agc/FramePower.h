#pragma once

// Mean power of one frame of 16-bit samples, as the gain control measures it.

#include <cstdint>

#include "Utils/IBasicInterface.h"

namespace PjsAudioDev
{
    namespace Agc
    {
        class IFramePower : public Utils::IBasicInterface
        {
        public:
            virtual float Power(const short* pSamples, std::uint32_t count) = 0;
        };

        // Plain mean square.
        class Classic : public IFramePower
        {
        public:
            float Power(const short* pSamples, std::uint32_t count) override;
        };

        // Mean square after a first-order DC-removal filter whose state runs on from frame to
        // frame, so a constant offset of the capture path is not taken for speech.
        class DCRemoval : public IFramePower
        {
        public:
            float Power(const short* pSamples, std::uint32_t count) override;

        private:
            float m_yPrev = 0.0f;
            float m_xPrev = 0.0f;
        };
    }
}
