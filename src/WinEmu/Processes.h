#pragma once

// Processes, the own process's identity and its special account.
// Linux counterparts: snapshots are read from /proc, the token is the process's effective
// uid, its SID text is "S-1-5-18" (LocalSystem) for uid 0 and the Unix-user form
// "S-1-22-1-<uid>" otherwise.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ESS/Exceptions.h"
#include "WinEmu/Win32Utils.h"

namespace Win32
{
    // Stands for a failed ToolHelp snapshot call: /proc could not be read.
    class ToolHelpException : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };

    inline constexpr std::uint32_t c_th32csSnapProcess = 0x2;
    inline constexpr std::uint32_t c_th32csSnapThread = 0x4;

    // One process of a snapshot; stands for PROCESSENTRY32: one /proc/<pid> entry.
    struct ProcessEntry
    {
        std::uint32_t processId = 0;
        std::uint32_t parentProcessId = 0;
        std::uint32_t threadCount = 0;
        std::wstring exeFile;   // the executable's file name without its folder
    };

    using ProcessList = std::vector<ProcessEntry>;

    namespace ToolHelp
    {
        // Stands for CreateToolhelp32Snapshot's process list: the /proc/<pid> folders.
        class Snapshot
        {
        public:
            // The process list of procRoot ("/proc" unless a test gives a fake tree).
            Snapshot(std::uint32_t flags, std::uint32_t processId, const std::string& procRoot = "/proc");
            ~Snapshot();
            Snapshot(const Snapshot&) = delete;
            Snapshot& operator=(const Snapshot&) = delete;

            // Read on the first call and kept; processes in ascending id order.
            const ProcessList& Processes();

        private:
            Handle m_h;
            std::unique_ptr<ProcessList> m_processes;
            std::string m_procRoot;
        };
    }

    // The parent of a process as a snapshot lists it; 0 when the process is not listed.
    std::uint32_t FindParentProcessId(ToolHelp::Snapshot& snapshot, std::uint32_t processId);

    // The accounts with a well-known SID; the values are fixed.
    enum class SpecialSid : std::int32_t
    {
        None = 0,
        LocalSystem = 1,
    };
    // "None" or "LocalSystem".
    const char* ToString(SpecialSid sid);

    // Stands for TOKEN_USER: the effective uid and its SID text.
    struct TokenUser
    {
        std::wstring logonSession;   // "{:x}-{:x}": high and low part of the audit session id
        std::wstring accountName;
        std::wstring sidText;
        SpecialSid specialSid = SpecialSid::None;
    };

    // The token information classes the Linux layer answers, from /proc/<pid>/status, with
    // the numbers of their Windows counterparts: User (1) gives one 32-bit effective uid;
    // Groups (2) gives a 32-bit count followed by that many 32-bit supplementary group ids.
    enum class TokenInformationClass : std::int32_t
    {
        User = 1,
        Groups = 2,
    };

    // The identity a process runs under; stands for a process access token: the effective uid
    // of /proc/<pid>/status.
    class ProcessToken
    {
    public:
        // The process's effective uid from /proc/<id>/status; failure raises through
        // ThrowLastError with the name "OpenProcessToken".
        ProcessToken(std::uint32_t processId, std::uint32_t desiredAccess);
        ProcessToken(const ProcessToken&) = delete;
        ProcessToken& operator=(const ProcessToken&) = delete;

        // The information of one class, read afresh. A class this layer does not know, or a
        // process that is gone, raises through ThrowLastError ("Can't get size for
        // GetTokenInformation()"); a change between the size query and the read raises with
        // "GetTokenInformation() is failed".
        std::unique_ptr<RaiiMalloc> GetInformation(TokenInformationClass infoClass) const;

        std::wstring GetSid() const;
        TokenUser GetUser() const;

        static std::wstring SidTextOfUid(std::uint32_t uid);

    private:
        std::uint32_t m_pid;
        std::uint32_t m_uid;
    };
}

namespace Platform
{
    // Whether the process runs as LocalSystem (root). Linux has no Windows folder, so the
    // path never lies in one.
    bool IsLocalSystemOrInWindows(const std::wstring& path);
}
