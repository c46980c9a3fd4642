#pragma once

// Facts about the machine and the process: the operating system's version and names, the
// processor architecture, the user and computer names, and the stack-trace gate.
//
// On Linux the version record describes the distribution: major and minor come from
// VERSION_ID of /etc/os-release ("12" gives 12.0, "22.04" gives 22.4), the full name is its
// PRETTY_NAME, the short name its ID, and the release id carries the kernel release. The
// kernel's own version numbers are kept out of major and minor on purpose: the stack-trace
// gate refuses major version 5 (the oldest Windows kind), and a 5.x kernel must not trip it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace Platform
{
    enum ProcessorArchitecture : std::int32_t
    {
        ArchUnknown = 0,
        ArchAmd64 = 1,
        ArchArm = 2,
        ArchArm64 = 3,
        ArchX64 = 4,
        ArchX86 = 5,
    };

    // What the Linux layer learns from uname and /etc/os-release.
    struct LinuxOsFacts
    {
        std::wstring machine;         // uname machine, e.g. "x86_64"
        std::wstring kernelRelease;   // uname release, e.g. "6.1.0-18-amd64"
        std::wstring prettyName;      // PRETTY_NAME, else NAME and VERSION, else the kernel name
        std::wstring id;              // ID, else the kernel name
        std::int32_t major = 0;       // from VERSION_ID, 0 when missing or not a number
        std::int32_t minor = 0;
        std::int32_t build = 0;
    };

    class OsVersionReader
    {
    public:
        struct Ver
        {
            std::int32_t major = 0;
            std::int32_t minor = 0;
            std::int32_t build = 0;
            std::wstring updateRevision;
            std::wstring releaseId;
        };

        // The record of this machine.
        OsVersionReader();
        // The record that the facts give; is64 is the WOW64-like flag.
        OsVersionReader(const LinuxOsFacts& facts, bool is64);

        // Major, "." and minor; the build is not part of it.
        std::wstring VersionText() const;

        std::int32_t m_osType = 0;
        std::int32_t m_architecture = ArchUnknown;
        std::int32_t m_major = 0;
        std::int32_t m_minor = 0;
        std::int32_t m_build = 0;
        std::int32_t m_platformId = 0;
        std::int32_t m_is64 = 0;
        std::wstring m_fullName;
        std::wstring m_shortName;
        std::wstring m_updateRevision;
        std::wstring m_releaseId;
    };

    // KEY=value lines of an os-release file; quotes and backslash escapes removed.
    std::map<std::string, std::string> ParseOsRelease(const std::string& text);
    // The facts of this machine; rootDir lets tests point at a fake tree ("" is the real one).
    LinuxOsFacts ReadLinuxOsFacts(const std::string& rootDir = std::string());
    // The registry text of PROCESSOR_ARCHITECTURE for a uname machine name.
    std::wstring ArchitectureRegistryText(const std::wstring& machine);

    // The process-wide record, built once on first use.
    OsVersionReader GetOsVersion();

    // A 32-bit process on a 64-bit kernel.
    bool IsWow64();

    ProcessorArchitecture ReadProcessorArchitecture();

    // The login name of the effective user (getpwuid_r); "CVUser" when it has none.
    // Linux accounts from the password database carry no directory domain, so the plain
    // flag changes nothing here.
    std::wstring GetUserName(bool plain);
    // The host name; empty when it cannot be read.
    std::wstring GetComputerName();

    // The text of the calling thread's last error (errno); empty when the system has none.
    std::wstring GetLastErrorText();

    // Starts a program without a shell and without a search path: only an executable regular
    // file given by absolute path is started (posix_spawn of the file itself); a document or a
    // relative name is refused, since no shell or desktop opener may interpret the text. The
    // parameters are split at blanks, double quotes group and \" is a literal quote; nothing
    // else is expanded. The working directory is the path's parent folder. The child is reaped
    // in the background, so nothing of it stays held here. On failure the error text goes to
    // the debug log and, when errorText is given, into it; the result is then false.
    bool ShellOpen(const std::wstring& path, const std::wstring& parameters, std::wstring* errorText = nullptr);

    // Whether stack traces may be taken on the system the record describes.
    bool StackTraceAvailable(const OsVersionReader& os);
    // The calling thread's stack trace, or "<Stack trace not available on current OS version!>"
    // where the record's major version is 5.
    std::string& GetCheckedStackTrace(std::string& text);
}
