/*
 * Turns a stream parameter record into one line of name=value text for the log, with enum fields
 * copied out as plain integers so that a value outside the enum still prints.
 */
#include "PjsAudioDev/AudioParamText.h"

#include <cstring>
#include <sstream>

namespace PjsAudioDev
{
    namespace
    {
        // Enum fields are read as the integers they hold: a record may carry any value.
        template <class E>
        int AsInt(const E& e)
        {
            // The copy below fills v completely and stays within e only if both have the size of
            // an int.
            static_assert(sizeof(E) == sizeof(int));
            int v = 0;
            std::memcpy(&v, &e, sizeof(v));
            return v;
        }
    }

    // Booleans print as 0 or 1.
    std::string AudioParamToString(const pjmedia_aud_param& p)
    {
        std::ostringstream s;
        s << "bps=" << p.bits_per_sample << " ch=" << p.channel_count << " clockRate=" << p.clock_rate
          << " cfgEnable=" << p.cng_enabled << " direction=" << AsInt(p.dir) << " AEC=" << p.ec_enabled
          << " Flags=" << p.flags << " InRoute=" << AsInt(p.input_route) << " InVol=" << p.input_vol
          << " OutRoute=" << AsInt(p.output_route) << " OutVol=" << p.output_vol
          << " PLayId=" << p.play_id << " RecId=" << p.rec_id << " Sample/frame=" << p.samples_per_frame;
        return s.str();
    }
}
