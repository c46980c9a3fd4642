/*
 * Resolves the text when the result is made, so the error can be shown later without asking pjlib
 * again.
 */
#include "PjShared/PjResult.h"

#include "PjShared/PjsExecApi.h"

namespace PjShared
{
    std::wstring ResultErrorText(const PjError& e)
    {
        return e.m_text.empty() ? std::to_wstring(e.m_code) : e.m_text;
    }

    PjResult ToResult(pj_status_t status)
    {
        if (status == PJ_SUCCESS) return PjResult();
        return PjResult(PjError{status, Helpers::ResolveErrorDesc(status)}, std::wstring(), ESS_HERE);
    }
}
