/*
 * Runs a pjlib call handed in as a function, logs its outcome and turns statuses into text.
 * PjsExecApi logs success under the shared tag and failure as a warning; the text built with
 * ResolveErrorDesc also serves the assertion and the caller's details.
 */
#include "PjShared/PjsExecApi.h"

#include <array>

#include <boost/format.hpp>
#include <pj/errno.h>

#include "ESS/Assert.h"
#include "Utils/StringUtils.h"

namespace PjShared
{
    const TagApi& ApiTag()
    {
        // Built on the first call, so static initializers elsewhere can use the tag whatever order
        // they run in.
        static const TagApi tag;
        return tag;
    }

    namespace
    {
        // Made with the process's other static log tags, before main; later users share it.
        [[maybe_unused]] const TagApi& g_apiTagAtStart = ApiTag();
    }

    namespace Helpers
    {
        bool PjsExecApi(CvLogV2::Log& log, const boost::function<int()>& fn, const std::wstring& name,
                        bool assertOnFailure, ApiErrorDetails* pDetails)
        {
            ESS_ASSERT(fn);
            const int status = fn();
            if (status == 0)
            {
                log.PutText(ApiTag(), L"PJ call '" + name + L"' OK", true);
                return true;
            }

            const std::wstring text =
                (boost::wformat(L"PJ call '%1%' failed: %2%") % name % ResolveErrorDesc(status)).str();
            // Logged before the assertion, so the warning is already written if that ends the
            // process.
            log.PutText(CvLogV2::LegacyTags::Instance().Warning, text, true);
            if (assertOnFailure) ESS::AssertionFailed(text, ESS_HERE, true);
            if (pDetails != nullptr)
            {
                // Filled only on failure; after success the caller's struct keeps its old
                // contents.
                pDetails->m_status = status;
                pDetails->m_text = text;
            }
            return false;
        }

        std::wstring ResolveErrorDesc(std::int32_t status)
        {
            // These codes are answered by their names, before pj_strerror is asked.
            switch (status)
            {
            case derrInternalDriverError: return L"derrInternalDriverError";
            case derrUnknown: return L"derrUnknown";
            case derrUnsuportedBitPerSample: return L"derrUnsuportedBitPerSample";
            case derrUnsuportedClockRate: return L"derrUnsuportedClockRate";
            default: break;
            }

            std::array<char, 1024> buff{};
            const pj_str_t res = pj_strerror(status, buff.data(), buff.size());
            const pj_ssize_t resSize = res.slen;
            // An empty string tells the caller there is no text; ResultErrorText then shows the
            // number.
            if (resSize <= 0) return std::wstring();
            ESS_ASSERT(resSize > 0 && resSize < static_cast<pj_ssize_t>(buff.size()));
            // Copied by length, so no terminator is needed, and before the local buffer goes away.
            return Utils::LocaleStringToUnicode(std::string(res.ptr, static_cast<std::size_t>(resSize)));
        }
    }
}
