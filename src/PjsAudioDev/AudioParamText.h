#pragma once

#include <string>

#include <pjmedia-audiodev/audiodev.h>

namespace PjsAudioDev
{
    // The stream parameters as the driver's log lines show them.
    std::string AudioParamToString(const pjmedia_aud_param& p);
}
