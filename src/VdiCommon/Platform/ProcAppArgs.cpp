/*
 * Builds the quoted text in one pass, the arguments first and the program put in front of them,
 * and asserts that neither the program nor a text to be copied is empty.
 */
#include "VdiCommon/Platform/ProcAppArgs.h"

#include <boost/algorithm/string/trim.hpp>

#include "ESS/Assert.h"

namespace Win32
{
    ProcAppArgs::ProcAppArgs(const std::wstring& app, const std::vector<std::wstring>& args)
    {
        std::wstring joined;
        for (const std::wstring& a : args)
        {
            if (!joined.empty()) joined += L' ';   // a quoted argument is never empty
            joined += QuoteArg(a);
        }
        Make(app, joined);
    }

    std::wstring ProcAppArgs::QuoteArg(const std::wstring& arg)
    {
        const std::wstring s = boost::algorithm::trim_copy(arg);
        // The length check keeps a lone quote from serving as both the opening and the closing
        // one; it is enclosed like other text.
        if (s.size() >= 2 && s.front() == L'"' && s.back() == L'"') return s;
        return L'"' + s + L'"';
    }

    void ProcAppArgs::Make(const std::wstring& appIn, const std::wstring& args)
    {
        ESS_ASSERT(!appIn.empty());
        m_app = appIn;
        m_commandLine = QuoteArg(appIn) + L' ' + args;
    }

    ProcAppArgs::ArgsTempWrapper::ArgsTempWrapper(const std::wstring& s) : m_s(s)
    {
        ESS_ASSERT(!m_s.empty());
    }
}
