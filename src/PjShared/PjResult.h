#pragma once

// pjlib statuses as typed results.

#include <cstdint>
#include <string>

#include <pj/types.h>

#include "Utils/Result.h"

namespace PjShared
{
    // The error value of a failed pjmedia call.
    struct PjError
    {
        std::int32_t m_code = 0;
        std::wstring m_text;
    };

    // The error's text, or the decimal code when pjlib has no text for it.
    std::wstring ResultErrorText(const PjError& e);

    using PjResult = Utils::Result<PjError, 1>;

    // 0 is success; any other status an error with its pjlib text, the location of this function
    // and the stack trace of the failing call.
    PjResult ToResult(pj_status_t status);
}
