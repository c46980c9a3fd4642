#pragma once

// Endless silence at 8000 Hz: keeps the sound device running while nothing else plays.

#include "VdiSonorel/PjMediaSource.h"
#include "VdiSonorel/ProgGenerator.h"

namespace PjShared
{
    class SilenceMediaSource : public PjMediaSourceBase
    {
    public:
        SilenceMediaSource();

        NextFrameResult NextFrame(const CvDsp::RawFrame<short>& f) override;
        PjAudioParams AudioParams() const override { return PjAudioParams{1, 8000, 16, 160}; }

    private:
        TarselMedia::ProgGenerator m_generator{true};
    };
}
