#include "VdiSonorel/PrintConsoleLine.h"

#include <iostream>

#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogTagV2.h"
#include "Utils/GlobalMutex.h"
#include "Utils/StringUtils.h"

namespace VdiSonorel
{
    namespace
    {
        const CvLogV2::Tag& ConsoleTag()
        {
            static const CvLogV2::Tag tag(5, "con");
            return tag;
        }
        // Made with the process's other static log tags, before main.
        [[maybe_unused]] const CvLogV2::Tag& g_consoleTagAtStart = ConsoleTag();

        struct GlobalLock
        {
            GlobalLock() { Utils::LockGlobalMutex(); }
            ~GlobalLock() { Utils::UnlockGlobalMutex(); }
        };
    }

    void PrintConsoleLine(const std::string& text)
    {
        GlobalLock lock;
        CvLogV2::GetRootLog().Add(ConsoleTag(), "{}", text);
        std::cout << text << std::endl;
    }

    void PrintConsoleLine(const std::wstring& text)
    {
        GlobalLock lock;
        CvLogV2::GetRootLog().Add(ConsoleTag(), L"{}", text);
        // Standard output carries UTF-8: a wide stream would switch the stream's orientation.
        std::cout << Utils::UnicodeToUtf8(text) << std::endl;
    }
}
