/*
 * Builds each record and its line feed as one UTF-8 buffer, hands it to stdout in a single call
 * and flushes, so the text does not wait in the stream's buffer.
 */
#include "CvLogV2/Output/LogCoutOutputV2.h"

#include <cstdio>
#include <memory>

#include "CvLogV2/CvLogFormattersV2.h"
#include "Utils/StringUtils.h"

namespace CvLogV2
{
    void LogCoutOutput::Write(const std::wstring& text)
    {
        std::string out;
        out.reserve(text.size() + 1);
        Utils::AppendUtf8(out, text, false);
        out += '\n';
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }

    void AddCoutDirection(LogDirections& dirs)
    {
        dirs.Add("cout", CreateQuickFormatter(), std::make_shared<LogCoutOutput>());
    }
}
