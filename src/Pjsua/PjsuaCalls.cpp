/*
 * Lists audio devices straight from pjmedia and refuses the conference level calls.
 */
#include "Pjsua/PjsuaCalls.h"

#include <pj/errno.h>

namespace Pjsua
{
    pj_status_t pjsua_enum_aud_devs(pjmedia_aud_dev_info info[], unsigned* count)
    {
        if (info == nullptr || count == nullptr) return PJ_EINVAL;
        const unsigned devCount = pjmedia_aud_dev_count();
        unsigned filled = 0;
        for (unsigned i = 0; i < devCount && filled < *count; ++i)
        {
            const pj_status_t status = pjmedia_aud_dev_get_info(static_cast<pjmedia_aud_dev_index>(i), &info[filled]);
            // One failing device ends the whole listing: *count then still holds the caller's
            // capacity, although earlier entries may already be filled, so use the array only
            // after PJ_SUCCESS.
            if (status != PJ_SUCCESS) return status;
            ++filled;
        }
        *count = filled;
        return PJ_SUCCESS;
    }

    pj_status_t pjsua_conf_adjust_tx_level(int, float)
    {
        return PJ_EINVAL;
    }

    pj_status_t pjsua_conf_adjust_rx_level(int, float)
    {
        return PJ_EINVAL;
    }
}
