#pragma once

// The plain Opus codec factory for pjmedia ("opus" at 16 kHz mono, payload type 104),
// registered instead of the engine's own factory when the options select "legacy".

#include <pjmedia.h>

namespace PjOpus
{
    // Registers the factory with the endpoint's codec manager; once per process.
    pj_status_t pj_opus_init(pjmedia_endpt* endpt);
}
