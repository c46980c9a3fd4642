/*
 * Handles failed checks that may let the program carry on. Check hands a failure to DoProcess,
 * which runs DoProcessImpl with standard exceptions caught; that step asks the hook in force
 * whether to end the process, take a report, or simply return false. Message and stack trace are
 * built only after the hook's answers call for them. The hook and the report writer are
 * process-wide state.
 */
#include "ESS/EssAssertElse.h"

#include <atomic>
#include <cstdio>
#include <exception>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "ESS/Assert.h"
#include "ESS/ExceptionInfo.h"
#include "Platform/StackTrace.h"
#include "Platform/TextCodec.h"

namespace ESS::AssertElse
{
    namespace
    {
        std::atomic<ReportWriter> g_reportWriter{nullptr};

        class DefaultHook : public IHook
        {
        public:
            bool IsFatal() override { return false; }
            bool WantsInformation(const CppLocation&) override { return true; }
            void PutInformation(const std::wstring& text) override
            {
                // Loaded once, so the pointer tested is the one called even if the writer is
                // replaced meanwhile.
                if (ReportWriter write = g_reportWriter.load(std::memory_order_acquire))
                {
                    write(text);
                    return;
                }
                const std::string bytes = Platform::UnicodeToUtf8(text) + "\n";
                std::fwrite(bytes.data(), 1, bytes.size(), stderr);
            }
        };

        // Never deleted here, so checks failing during static destruction still find it. Before
        // this initializer has run it is null, and GetHook asserts.
        DefaultHook* g_pDefaultHook = new DefaultHook;
        IHook* g_pHook = nullptr;

        std::wstring Message(const char* expression, const CppLocation& location, const InfoFn& info)
        {
            return fmt::format(L"Assertion '{}' failed at '{}'; info '{}'", Platform::AsciiToUnicode(expression),
                               Platform::AsciiToUnicode(location.ToString()), info());
        }
    }

    void SetDefaultReportWriter(ReportWriter writer)
    {
        g_reportWriter.store(writer, std::memory_order_release);
    }

    // Keeps only the pointer and takes no ownership: the hook must outlive its installation.
    void SetHook(IHook* pHook)
    {
        g_pHook = pHook;
    }

    IHook& GetHook()
    {
        if (g_pHook != nullptr) return *g_pHook;
        ESS_ASSERT(g_pDefaultHook);
        return *g_pDefaultHook;
    }

    bool DoProcessImpl(const char* expression, const CppLocation& location, const InfoFn& info)
    {
        IHook& hook = GetHook();
        // Does not return, so a fatal hook is never asked for WantsInformation. ESS_HERE names
        // this line; the failed check's own location is inside the message.
        if (hook.IsFatal()) AssertionFailed(Message(expression, location, info), ESS_HERE, true);
        if (hook.WantsInformation(location))
        {
            std::string stack;
            Platform::GetStackTrace(stack);
            std::wstring text = Message(expression, location, info);
            text += fmt::format(L"; stack:\n{}", Platform::AsciiToUnicode(stack));
            hook.PutInformation(text);
        }
        return false;
    }

    bool DoProcess(const char* expression, const CppLocation& location, const InfoFn& info)
    {
        try
        {
            return DoProcessImpl(expression, location, info);
        }
        catch (const std::exception& e)
        {
            HaltOnUnexpected(Utils::ExceptionInfo(e), std::wstring());
        }
    }

    bool DoProcess(const char* expression, const CppLocation& location, const char* info)
    {
        const std::string text = info != nullptr ? info : "";
        return DoProcess(expression, location, InfoFn([text] { return Platform::AsciiToUnicode(text); }));
    }

    bool Check(bool ok, const char* expression, const CppLocation& location, const std::wstring& info)
    {
        if (ok) return true;
        // Capturing by reference suffices because info is called, if at all, before DoProcess
        // returns.
        return DoProcess(expression, location, InfoFn([&info] { return info; }));
    }
}
