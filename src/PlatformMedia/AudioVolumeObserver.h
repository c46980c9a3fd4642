#pragma once

// A watch on the engine's own volume of one device. Changes made by others are posted to
// the subscriber's thread context; changes carrying the engine's mark are not reported.
// Releasing the handle stops it at once: no call afterwards, not even of a report already
// queued in the context.

#include <memory>
#include <string>

#include "PlatformMedia/AudioSystemBackend.h"
#include "PlatformMedia/PlatformAudioImplBase.h"

namespace PlatformMediaImpl
{
    // The mark of the engine's own volume changes.
    extern const char* const c_volumeEventContext;

    // Throws AudioDeviceError when the device is unknown.
    Utils::NotificationHandle CreateAudioVolumeObserver(const std::shared_ptr<IAudioSystemBackend>& backend,
                                                        const Utils::ThreadContext& context,
                                                        PlatformMedia::AudioDeviceType type, const std::wstring& id,
                                                        const AudioDeviceManagerImplBase::VolumeFn& fn);
}
