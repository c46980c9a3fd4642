#pragma once

// The platform layer on a PulseAudio server (PipeWire's pulse server speaks the same):
// sinks and sources with their descriptions are the devices, the server's default sink and
// source the default communication devices; the server's subscription gives the device
// events. The session volume of a device is the volume of this process's own streams on it;
// it is remembered per device, so a stream opened later takes it too. Ducking is a silent
// stream of the "phone" role, which the server's role-ducking module (where loaded) answers
// by lowering the other streams.

#include <memory>

#include "PlatformMedia/AudioSystemBackend.h"

namespace PlatformMediaImpl
{
    // The server named by PULSE_SERVER or libpulse's defaults. Never autospawns a daemon.
    IAudioSystem& PulseAudioSystem();
}
