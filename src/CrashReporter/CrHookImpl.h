#pragma once

// The parts of the crash hook that the crash-file writer shares.

#include <string>
#include <vector>

#include "CrashReporter/CrHook.h"
#include "Utils/ExitHandlers.h"
#include "WinEmu/ExceptionInfoWin.h"
#include "Utils/Notification.h"

namespace CrashReporter
{
    // An unhandled system exception, as handed to the exit handlers.
    class WinException : public Platform::SysExceptionInfoBase
    {
    public:
        explicit WinException(const Win::EXCEPTION_POINTERS* ep) : m_ep(ep) {}
        const Win::EXCEPTION_POINTERS* Pointers() const { return m_ep; }

    private:
        const Win::EXCEPTION_POINTERS* m_ep;
    };

    class Hook
    {
    public:
        struct Attachment
        {
            std::wstring path;
            std::string name;
        };

        explicit Hook(const HookParams& params);
        Hook(const Hook&) = delete;
        Hook& operator=(const Hook&) = delete;

        // The exit handler.
        void Callback(const Platform::ExitInformation& info);
        // Writes the dump and the crash text file; called with the crash-reporter mutex held.
        void WriteCrash(const Platform::ExitInformation& info);

        const HookParams& Params() const { return m_params; }
        const std::vector<Attachment>& Attachments() const { return m_attachments; }
        void AddAttachment(const std::wstring& path, const std::string& name) { m_attachments.push_back({path, name}); }

    private:
        std::vector<Attachment> m_attachments;
        Utils::NotificationHandle m_exitHandle;
        HookParams m_params;
    };

    // Crash files (CrReport.cpp).
    std::wstring MakeCrashFilePath(const std::wstring& folder);
    bool WriteDumpFile(const std::wstring& path, const Platform::SysExceptionInfoBase* sysInfo, bool fullDump);
    bool WriteMiniDump(const std::wstring& path, const Win::EXCEPTION_POINTERS* ep, bool fullDump);
    void WriteCrashReport(const std::wstring& path, const Hook& hook, const Platform::ExitInformation& info);

    // Enables core dumps of the process; the error text, empty on success.
    std::string EnableCoreDumps();
}
