#include "Platform/Failure.h"

#include <atomic>
#include <string>

#include "Platform/Abort.h"
#include "Platform/TextCodec.h"

namespace Platform
{
    namespace
    {
        std::atomic<FailureHandler> g_handler{nullptr};
    }

    void SetFailureHandler(FailureHandler handler)
    {
        g_handler.store(handler, std::memory_order_release);
    }

    void Fail(const char* expression, const char* file, const char* function, int line)
    {
        if (FailureHandler handler = g_handler.load(std::memory_order_acquire))
            handler(expression, file, function, line);
        // No errors module (or its handler came back): the plain report.
        const std::string location = std::string(file != nullptr ? file : "") + ":" + std::to_string(line) + " in " +
                                     (function != nullptr ? function : "");
        const std::wstring text = LocaleStringToUnicode(expression != nullptr ? expression : "");
        Abort(L"Assertion '" + text + L"' failed at " + LocaleStringToUnicode(location), text, nullptr);
    }
}
