/*
 * Halts in each optional operation; PjPlayer's constructor calls AudioParams, so a source meant
 * for it must override that one.
 */
#include "VdiSonorel/PjMediaSource.h"

#include "ESS/Assert.h"

namespace PjShared
{
    std::int64_t PjMediaSourceBase::Seek(std::int64_t)
    {
        ESS_HALT("Unsupported");
    }

    std::int64_t PjMediaSourceBase::Duration() const
    {
        ESS_HALT("Unsupported");
    }

    PjAudioParams PjMediaSourceBase::AudioParams() const
    {
        ESS_HALT("Unsupported");
    }
}
