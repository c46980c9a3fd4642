#pragma once

// The three pjsua calls the engine makes, over pjmedia alone: pjsua itself is never
// initialised (no SIP), so these keep its outcomes without its state.

#include <pjmedia-audiodev/audiodev.h>

namespace Pjsua
{
    // Fills up to *count entries with pjmedia's audio devices in index order; *count becomes
    // the number filled.
    pj_status_t pjsua_enum_aud_devs(pjmedia_aud_dev_info info[], unsigned* count);

    // pjsua's conference does not exist here: both change nothing and return PJ_EINVAL.
    pj_status_t pjsua_conf_adjust_tx_level(int slot, float level);
    pj_status_t pjsua_conf_adjust_rx_level(int slot, float level);
}
