#pragma once

// The encoder's expected loss from the far end's RTCP reports: the largest loss of a time
// window, within configured bounds. Used by the encoding thread only, except m_currentLoss.

#include <atomic>
#include <cstdint>
#include <deque>

#include <boost/function.hpp>
#include <boost/optional.hpp>

#include "CvLogV2/CvLogNodeV2.h"
#include "PjOpus/OpusCodecConfig.h"

namespace PjOpus::Detail
{
    class FecTuner
    {
    public:
        using TickFn = boost::function<std::uint32_t()>;

        // The tick source defaults to the monotonic millisecond clock.
        FecTuner(const CvLogV2::Log& parent, const OpusCodecConfig& config, TickFn tick = TickFn());

        // The new expected loss when it changed.
        boost::optional<int> OnLoss(int lossPercent);

        int CurrentLoss() const { return m_currentLoss.load(); }

    private:
        struct HistoryEntry
        {
            std::uint32_t m_tick;
            std::int32_t m_loss;
        };

        std::string HistoryText() const;

        CvLogV2::Log m_log;
        OpusCodecConfig m_config;
        std::atomic<std::int32_t> m_currentLoss;
        std::deque<HistoryEntry> m_history;
        TickFn m_tick;
    };

    // Milliseconds of a monotonic clock, wrapping at 32 bits.
    std::uint32_t TickCountMs();
}
