#pragma once

#include <string>

#include <boost/function.hpp>

#include "ESS/CppLocation.h"

namespace ESS::AssertElse
{
    // Decides what a failed non-fatal check does.
    class IHook
    {
    public:
        virtual ~IHook() = default;
        // True: the failure ends the process like an assertion.
        virtual bool IsFatal() = 0;
        // Asked only when not fatal: whether to build the report for PutInformation.
        virtual bool WantsInformation(const CppLocation& location) = 0;
        virtual void PutInformation(const std::wstring& text) = 0;
    };

    // The default hook lets the caller carry on and writes the report, with the stack
    // trace, to the process's debug log (the log tree once it exists): these checks run
    // inside a host process that a failed check must not end.
    //
    // Where the default hook writes: the debug log lives above this module and installs its
    // writer at start-up; until then the report goes to the standard error stream.
    using ReportWriter = void (*)(const std::wstring& text);
    void SetDefaultReportWriter(ReportWriter writer);

    // Installs the hook consulted by failed checks; null restores the default one.
    void SetHook(IHook* pHook);
    // The hook in force: the installed one, else the default.
    IHook& GetHook();

    using InfoFn = boost::function<std::wstring()>;

    // Processes one failed check: a fatal hook ends the process with the message
    // "Assertion '<expression>' failed at '<location>'; info '<info>'"; otherwise the report
    // (message, "; stack:\n", stack trace) goes to the hook when it wants it. Returns false,
    // the caller carries on. info is called only when a message is built.
    bool DoProcessImpl(const char* expression, const CppLocation& location, const InfoFn& info);

    // DoProcessImpl; an exception escaping it ends the process as an unexpected exception.
    bool DoProcess(const char* expression, const CppLocation& location, const InfoFn& info);
    // The same with a narrow information text, widened byte by byte.
    bool DoProcess(const char* expression, const CppLocation& location, const char* info);

    // True when ok; otherwise the result of DoProcess.
    bool Check(bool ok, const char* expression, const CppLocation& location, const std::wstring& info);
}

// Evaluates to the condition; a failure is fatal or reported, as the hook decides.
#define ESS_ASSERT_ELSE(expr, info) ::ESS::AssertElse::Check(static_cast<bool>(expr), #expr, ESS_HERE, (info))
