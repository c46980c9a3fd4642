#pragma once

// While held, other programs' sounds are ducked: a silent communication stream plays on the
// engine's playback device, and the engine's own sound there is kept out of the ducking.
// Releasing the last holder of a device takes the opt-out back; it must happen on the thread
// that made the object.

#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "CvLogV2/CvLogNodeV2.h"
#include "PlatformMedia/AudioSystemBackend.h"

namespace PlatformMediaImpl
{
    // Throws what the opt-out or the stream throws, with the opt-out taken back.
    boost::shared_ptr<Utils::IVirtualDestroy> CreateMuteOtherSoundsObject(
        CvLogV2::Log& log, const std::shared_ptr<IAudioSystemBackend>& backend, const std::wstring& id);
}
