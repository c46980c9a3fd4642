/*
 * Chooses between PulseAudio and an installed override, which is borrowed and not owned.
 */
#include <atomic>

#include "PlatformMedia/AudioSystemBackend.h"
#include "PlatformMedia/PulseAudioBackend.h"

namespace PlatformMediaImpl
{
    namespace
    {
        std::atomic<IAudioSystem*> g_pOverride{nullptr};
    }

    IAudioSystem& CurrentAudioSystem()
    {
        // Loaded once, so a concurrent SetAudioSystem(nullptr) cannot slip in between the null
        // test and the dereference.
        IAudioSystem* p = g_pOverride.load();
        return p != nullptr ? *p : PulseAudioSystem();
    }

    void SetAudioSystem(IAudioSystem* pSystem)
    {
        g_pOverride.store(pSystem);
    }
}

namespace PlatformMedia
{
    bool IsAudioDeviceApiSupported()
    {
        return PlatformMediaImpl::CurrentAudioSystem().Reachable();
    }
}
