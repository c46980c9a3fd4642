#include "CvNet/Addr.h"

#include "ESS/Assert.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtils.h"

namespace CvNet
{
    Addr::Addr(const std::string& text, const std::string defaultIp)
    {
        std::string portText;
        const std::size_t pos = text.find(':');
        if (pos == std::string::npos)
        {
            if (defaultIp.empty())
                ESS_THROW_MSG(ESS::Exception, Utils::LocaleStringToUnicode("Default IP is empty for " + text));
            m_ip = defaultIp;
            portText = text;
        }
        else
        {
            m_ip = text.substr(0, pos);
            portText = text.substr(pos + 1);
        }
        m_port = LexicalCast<std::int32_t>(portText);
    }
}
