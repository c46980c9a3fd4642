#pragma once

// Counters of the decode side of one codec, printed when the codec goes.

#include <cstdint>
#include <string>

#include "Opus/OpusCpp.h"

namespace PjOpus::Detail
{
    enum class FecRecoverResult : int
    {
        FecOk = 0,
        FecFailed = 1,
        FecNoFrame = 2,
        FecBadSeq = 3,
    };

    // "OK", "FecFailed", "FecNoFrame", "FecBadSeq".
    const char* ToString(FecRecoverResult r);

    struct DecodeStats
    {
        std::uint32_t m_decode = 0;
        std::uint32_t m_decodeOk = 0;
        std::uint32_t m_decodeBadSeq = 0;
        std::uint32_t m_plc = 0;
        std::uint32_t m_plcOk = 0;
        std::uint32_t m_fec = 0;
        std::uint32_t m_fecOk = 0;
        std::uint32_t m_fecFailed = 0;
        std::uint32_t m_fecNoFrame = 0;
        std::uint32_t m_fecBadSeq = 0;
        Opus::Stat m_lostSeries;
        Opus::Stat m_fecOkSeries;
        std::int32_t m_multiparsed = 0;
        bool m_inLoss = false;
        std::int32_t m_lossRun = 0;
        std::int32_t m_fecOkRun = 0;

        // Loss tracking of one decoded frame and of one recovered frame.
        void OnDecoded();
        void OnRecovered();
        void OnFecResult(FecRecoverResult r);

        std::string ToString() const;
    };
}
