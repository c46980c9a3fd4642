#include "PjShared/MediaHandling.h"

#include <array>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "SonorelControl/DataTypes.h"
#include "Utils/StringUtils.h"

namespace PjShared
{
    ParsedSdp::ParsedSdp(pjmedia_endpt* endpt, const std::string& sdp)
        : m_sdpStr(sdp), m_pool(endpt, "parsedSdp", 4096, 1024)
    {
        // pjmedia parses in place: it gets its own copy, so the text we keep stays as given.
        char* pText = static_cast<char*>(pj_pool_alloc(m_pool.Get(), m_sdpStr.size() + 1));
        std::copy(m_sdpStr.begin(), m_sdpStr.end(), pText);
        pText[m_sdpStr.size()] = 0;
        const pj_status_t status = pjmedia_sdp_parse(m_pool.Get(), pText, m_sdpStr.size(), &m_pSdp);
        if (status != PJ_SUCCESS)
        {
            // SRTP keys never reach the log.
            ESS::RaiseException<ESS::Exception>(
                ESS_HERE,
                fmt::format(L"Can't parse SDP, error '{}': {}", Helpers::ResolveErrorDesc(status),
                            Utils::LocaleStringToUnicode(SonorelControl::SdpTextForLog(m_sdpStr))),
                nullptr);
        }
        ESS_ASSERT(m_pSdp);
        ESS_ASSERT(m_sdpStr == sdp);
    }

    std::string SdpToString(const pjmedia_sdp_session& sdp)
    {
        std::array<char, 4096> buff{};
        const int count = pjmedia_sdp_print(&sdp, buff.data(), buff.size());
        ESS_ASSERT(count > 0);
        return std::string(buff.data(), static_cast<std::size_t>(count));
    }
}
