#pragma once

// Calls into pjlib whose failure is reported: the status's text, a log line, optionally a
// fatal stop. Both functions keep no state and may be called from any thread.

#include <cstdint>
#include <string>

#include <boost/function.hpp>

#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogTagV2.h"

namespace PjShared
{
    // Level 16: the success lines of PjsExecApi appear only where that level is on.
    class TagApi : public CvLogV2::UserTag
    {
    };
    const TagApi& ApiTag();

    // Error codes of the engine's audio driver, in pjlib's user error space.
    enum DriverErrorCode : std::int32_t
    {
        derrInternalDriverError = 170001,
        derrUnknown = 170002,
        derrUnsuportedBitPerSample = 170003,
        derrUnsuportedClockRate = 170004,
    };

    namespace Helpers
    {
        struct ApiErrorDetails
        {
            std::int32_t m_status = 0;
            std::wstring m_text;
        };

        // True when fn returned 0. A failure is logged under "Warning"; with assertOnFailure it
        // ends the process with the same text, else the details (when given) receive it.
        bool PjsExecApi(CvLogV2::Log& log, const boost::function<int()>& fn, const std::wstring& name,
                        bool assertOnFailure, ApiErrorDetails* pDetails = nullptr);

        // The description of a pj status; empty when pjlib has none.
        std::wstring ResolveErrorDesc(std::int32_t status);
    }
}
