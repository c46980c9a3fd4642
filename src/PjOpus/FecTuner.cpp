/*
 * Turns loss reports into the loss percentage the encoder should expect. Each report joins a time
 * window, and the window's largest value, held within the configured bounds, becomes the new
 * setting. A rise therefore acts at once, while a fall waits until the larger reports have aged
 * out. With FEC disabled, reports are ignored and the starting value stays.
 */
#include "PjOpus/FecTuner.h"

#include <algorithm>
#include <chrono>

#include <boost/format.hpp>

#include "CvLogV2/CvLogTagV2.h"
#include "Utils/StringUtils.h"

namespace PjOpus::Detail
{
    std::uint32_t TickCountMs()
    {
        using namespace std::chrono;
        return static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }

    FecTuner::FecTuner(const CvLogV2::Log& parent, const OpusCodecConfig& config, TickFn tick)
        : m_log(parent, "FecTuning"), m_config(config), m_currentLoss(config.m_fecLoss),
          m_tick(tick ? std::move(tick) : TickFn(&TickCountMs))
    {
    }

    boost::optional<int> FecTuner::OnLoss(int lossPercent)
    {
        if (!m_config.m_fecEnabled) return boost::none;

        const std::uint32_t now = m_tick();
        // Unsigned subtraction stays right when the tick wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
        // With an interval of 5000, a report 5000 ms old stays and one of 5001 goes.
        while (!m_history.empty() &&
               now - m_history.front().m_tick > static_cast<std::uint32_t>(m_config.m_fecTuneIntervalMs))
            m_history.pop_front();
        // Added before the maximum is taken, so the history is not empty when the iterator is
        // dereferenced.
        m_history.push_back(HistoryEntry{now, lossPercent});

        int candidate = std::max_element(m_history.begin(), m_history.end(), [](const auto& a, const auto& b) {
                            return a.m_loss < b.m_loss;
                        })->m_loss;
        if (candidate < m_config.m_fecTuneMinLoss) candidate = m_config.m_fecTuneMinLoss;
        // Applied last, so the upper bound wins if the two cross.
        if (candidate > m_config.m_fecTuneMaxLoss) candidate = m_config.m_fecTuneMaxLoss;

        const auto& info = CvLogV2::LegacyTags::Instance().Info;
        if (candidate != m_currentLoss.load() && candidate >= 0)
        {
            const int old = m_currentLoss.exchange(candidate);
            if (m_config.m_tracing)
                m_log.PutText(info, Utils::LocaleStringToUnicode((boost::format("Loss %s%% -> %s%%; queue {%s}") %
                                                                  old % candidate % HistoryText()).str()),
                              true);
            return candidate;
        }
        if (m_config.m_tracing)
            m_log.PutText(info,
                          Utils::LocaleStringToUnicode((boost::format("Added RTCP loss %s%% to queue") % lossPercent).str()),
                          true);
        return boost::none;
    }

    std::string FecTuner::HistoryText() const
    {
        std::string s;
        for (const auto& e : m_history)
        {
            if (!s.empty()) s += ", ";
            s += std::to_string(e.m_loss) + "%";
        }
        return s;
    }
}
