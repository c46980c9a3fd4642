#include "PjShared/MediaHandling.h"

#include <vector>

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
                fmt::format(L"Can't parse SDP, error '{}': {}", Helpers::ResolveErrorDesc(status), SdpForLog(m_sdpStr)),
                nullptr);
        }
        ESS_ASSERT(m_pSdp);
        ESS_ASSERT(m_sdpStr == sdp);
    }

    std::string SdpToString(const pjmedia_sdp_session& sdp)
    {
        // pjmedia tells only that its text did not fit: the buffer grows until it does. A
        // session it parsed prints at most a few times as long as the text it came from.
        constexpr std::size_t c_maxBytes = std::size_t(64) << 20;
        for (std::size_t size = 4096; size <= c_maxBytes; size *= 4)
        {
            std::vector<char> buff(size);
            const int count = pjmedia_sdp_print(&sdp, buff.data(), buff.size());
            if (count > 0) return std::string(buff.data(), static_cast<std::size_t>(count));
        }
        return "<SDP not printable>";
    }

    std::wstring SdpForLog(const std::string& sdp)
    {
        // SRTP keys never reach the log.
        std::string text = SonorelControl::SdpTextForLog(sdp);
        if (text.size() > c_sdpLogBytes)
        {
            // The head shows the session and its first media, the tail where the text ends;
            // neither cut splits a UTF-8 sequence.
            auto boundary = [&](std::size_t pos) {
                while (pos > 0 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
                return pos;
            };
            const std::size_t head = boundary(c_sdpLogBytes * 3 / 4);
            const std::size_t tail = boundary(text.size() - c_sdpLogBytes / 4);
            text = text.substr(0, head) + fmt::format("\n<-Cut {} bytes->\n", tail - head) + text.substr(tail);
        }
        return Utils::LocaleStringToUnicode(text);
    }
}
