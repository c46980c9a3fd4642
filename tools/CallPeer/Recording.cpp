/*
 * Keeps decoded audio in one buffer that grows with zeros up to a fixed limit, and saves it as a
 * wave file.
 */
#include "CallPeer/Recording.h"

#include <algorithm>

#include <QString>

#include "Utils/MsWave.h"

namespace CallPeer
{
    void Recording::Place(std::int64_t pos, const std::vector<std::int16_t>& samples)
    {
        const auto max = static_cast<std::int64_t>(m_max);
        const std::int64_t begin = std::max<std::int64_t>(pos, 0);
        const std::int64_t end = std::min<std::int64_t>(pos + static_cast<std::int64_t>(samples.size()), max);
        if (begin >= end) return;
        if (static_cast<std::int64_t>(m_samples.size()) < end) m_samples.resize(static_cast<std::size_t>(end), 0);
        // For pos -100 and 160 samples, begin is 0 and end is 60, so samples 100 to 159 are
        // copied. Where frames overlap, the later call wins.
        std::copy(samples.begin() + (begin - pos), samples.begin() + (end - pos), m_samples.begin() + begin);
    }

    void Recording::Write(const std::string& path) const
    {
        Utils::MsWaveWriter w(QString::fromStdString(path), Utils::MsWaveBase::CfPcm, 1, static_cast<int>(m_rate));
        w.Add(m_samples);
        w.Flush();
    }
}
