/*
 * Fills audio frames from a generator holding one silence source.
 */
#include "VdiSonorel/SilenceMediaSource.h"

#include "ESS/Assert.h"

namespace PjShared
{
    SilenceMediaSource::SilenceMediaSource()
    {
        m_generator.Add(new TarselMedia::GenSilence(true, -1));
    }

    PjMediaSourceBase::NextFrameResult SilenceMediaSource::NextFrame(const CvDsp::RawFrame<short>& f)
    {
        ESS_ASSERT(f.IsValid());
        NextFrameResult r;
        while (r.m_used < f.m_count && !m_generator.End())
            f[r.m_used++] = static_cast<short>(m_generator.Next());
        // The end is reported only when the generator stopped before the frame was full.
        r.m_end = r.m_used != f.m_count;
        return r;
    }
}
