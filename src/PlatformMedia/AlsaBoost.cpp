/*
 * Opens the card's ALSA mixer, takes the first element with "boost" in its name and scales its
 * front left volume to 0..1. The mixer is opened and closed within each call, so no state is kept
 * between calls.
 */
#include "PlatformMedia/AlsaBoost.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cctype>

namespace PlatformMediaImpl
{
    float FindAlsaBoost(const std::string& card)
    {
        // The index comes from the sound server's device properties: only a number names a card.
        if (card.empty() || !std::all_of(card.begin(), card.end(), [](unsigned char c) { return std::isdigit(c); }))
            return -1;
        snd_mixer_t* mixer = nullptr;
        if (snd_mixer_open(&mixer, 0) < 0) return -1;
        // Stays -1 when attaching or loading fails or no element matches; every path after a
        // successful open reaches snd_mixer_close.
        float res = -1;
        const std::string dev = "hw:" + card;
        if (snd_mixer_attach(mixer, dev.c_str()) == 0 && snd_mixer_selem_register(mixer, nullptr, nullptr) == 0 &&
            snd_mixer_load(mixer) == 0)
        {
            for (snd_mixer_elem_t* e = snd_mixer_first_elem(mixer); e != nullptr; e = snd_mixer_elem_next(e))
            {
                std::string name = snd_mixer_selem_get_name(e);
                std::transform(name.begin(), name.end(), name.begin(), ::tolower);
                if (name.find("boost") == std::string::npos) continue;
                long lo = 0, hi = 0, v = 0;
                // Capture volume is preferred, playback volume is the fallback. A range of 0..3
                // with value 1 gives about 0.33; an empty range gives 0 and avoids dividing by
                // zero. An element with no readable volume also gives 0, since -1 would say there
                // is no boost.
                if (snd_mixer_selem_has_capture_volume(e) &&
                    snd_mixer_selem_get_capture_volume_range(e, &lo, &hi) == 0 &&
                    snd_mixer_selem_get_capture_volume(e, SND_MIXER_SCHN_FRONT_LEFT, &v) == 0)
                    res = hi > lo ? static_cast<float>(v - lo) / (hi - lo) : 0;
                else if (snd_mixer_selem_has_playback_volume(e) &&
                         snd_mixer_selem_get_playback_volume_range(e, &lo, &hi) == 0 &&
                         snd_mixer_selem_get_playback_volume(e, SND_MIXER_SCHN_FRONT_LEFT, &v) == 0)
                    res = hi > lo ? static_cast<float>(v - lo) / (hi - lo) : 0;
                else
                    res = 0;
                break;
            }
        }
        snd_mixer_close(mixer);
        return res;
    }
}
