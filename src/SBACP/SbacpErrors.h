#pragma once

#include "ESS/Exceptions.h"

namespace SBACP
{
    // A transform set-up asked for a length the FFT engine does not carry:
    // M outside {20, 40, 60, 80} or N / M outside {1, 2, 4, 8, 12, 16}.
    class FftUnsupportedSize : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };
}
