// What this module adds to the layers below it, which cannot name it: thread names, thread
// tracking and the guard around every Platform::Thread body; the thread text of the errors
// module's reports; the debug log as the home of non-fatal check reports.

#include <memory>
#include <string>

#include "ESS/Assert.h"
#include "ESS/EssAssertElse.h"
#include "ESS/ExceptionInfo.h"
#include "ESS/OsTryCatch.h"
#include "Platform/Thread.h"
#include "Utils/DebugLogFile.h"
#include "Utils/ThreadNames.h"
#include "Utils/ThreadTracking.h"

namespace
{
    std::string NameForNewThread(const std::string& name)
    {
        return Utils::ThreadNames::NameWithCreator(name);
    }

    // The thread's name is registered for the body's life and the tracker hears of its begin
    // and end on the thread itself; an exception escaping the body ends the process.
    void RunThreadBody(Platform::ThreadId id, const std::string& name, void (*body)(void*), void* context)
    {
        Utils::ThreadNames::Instance().Register(id, name);
        Utils::ThreadNameGuard nameGuard(id);
        Utils::ThreadTrackingScope tracking;

        auto run = [body, context] { body(context); };
        Utils::ExecuterWrapper<decltype(run)> work(run);
        std::unique_ptr<Utils::ExceptionInfo> info = Platform::OsTryCatch(work, Platform::enOsTCTDefault);
        if (info) ESS::HaltOnUnexpected(*info, L"Platform::Thread");
    }

    std::wstring ThreadTextOf(std::uint32_t id)
    {
        return Utils::ThreadText(id);
    }

    void WriteCheckReport(const std::wstring& text)
    {
        Utils::DebugLogFile::Write(text, true);
    }

    bool Install()
    {
        Platform::ThreadHooks hooks;
        hooks.nameForNewThread = &NameForNewThread;
        hooks.runBody = &RunThreadBody;
        Platform::SetThreadHooks(hooks);
        ESS::SetThreadTextSource(&ThreadTextOf);
        ESS::AssertElse::SetDefaultReportWriter(&WriteCheckReport);
        return true;
    }

    const bool g_installed = Install();
}

// Named on the link line of every program that links this module (see its CMakeLists.txt), so
// the hooks are installed even where nothing else refers to this file.
extern "C" const bool sonorel_utils_layer_hooks = g_installed;
