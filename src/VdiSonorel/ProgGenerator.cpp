/*
 * Yields samples from a list of generators, one after another. ProgGenerator keeps m_current on an
 * item that can still play, or at the list's size when none can, which is what End() tests. Items
 * must be added before the first Next.
 */
#include "VdiSonorel/ProgGenerator.h"

#include "ESS/Assert.h"

namespace TarselMedia
{
    void Period::Next()
    {
        // For a finite period this already implies a positive remainder; an infinite one never
        // looks at m_remain.
        ESS_ASSERT(!End());
        if (m_infinite) return;
        ESS_ASSERT(m_remain > 0);
        --m_remain;
    }

    GenSilence::GenSilence(bool infinite, int lengthMs) : m_lengthMs(lengthMs)
    {
        m_period.m_infinite = infinite;
    }

    int GenSilence::Next()
    {
        ESS_ASSERT(!End());
        m_period.Next();
        return 0;
    }

    ProgGenerator::ProgGenerator(bool loop) : m_loop(loop)
    {
        m_current = NextPlayable(0);
    }

    void ProgGenerator::Add(IGenerator* p)
    {
        ESS_ASSERT(!m_started);
        ESS_ASSERT(p != 0);
        // A finite GenSilence has to be Reset before it is added: 20 ms then gives 160 samples.
        ESS_ASSERT(!p->End());
        m_items.emplace_back(p);
        // The first item may be the first playable one now.
        m_current = NextPlayable(0);
    }

    int ProgGenerator::Next()
    {
        m_started = true;
        ESS_ASSERT(!End());
        IGenerator& current = *m_items[m_current];
        const int sample = current.Next();
        // Moving on right after an item's last sample keeps End() exact, with no extra call needed
        // to notice the end.
        if (current.End())
        {
            m_current = NextPlayable(m_current + 1);
            if (m_current >= m_items.size() && m_loop)
            {
                Reset();
                // Searched from the start, because an item of zero length is at its end even after
                // Reset and must be skipped.
                m_current = NextPlayable(0);
            }
        }
        return sample;
    }

    void ProgGenerator::Reset()
    {
        for (auto& item : m_items) item->Reset();
    }

    std::size_t ProgGenerator::NextPlayable(std::size_t from) const
    {
        for (std::size_t i = from; i < m_items.size(); ++i)
            if (!m_items[i]->End()) return i;
        return m_items.size();
    }
}
