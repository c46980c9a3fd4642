/*
 * Collects the machine's version record and names, and starts external programs for the rest of
 * the program. Version data runs from uname and the os-release text through ParseOsRelease and
 * LeadingNumber into a LinuxOsFacts, which the OsVersionReader constructor turns into the record
 * that GetOsVersion keeps for the process and the stack-trace gate consults. The architecture
 * takes a separate path, through the registry layer. ShellOpen checks the file, splits the
 * parameters, spawns the child and leaves a detached thread to collect its exit; its failures go
 * through errno, GetLastErrorText and ShellOpenFailed.
 */
#include "WinEmu/OsVersion.h"

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "WinEmu/RegKey.h"
#include "Platform/StackTrace.h"
#include "Platform/SysFiles.h"
#include "WinEmu/Win32Utils.h"
#include "Utils/DebugLogFile.h"
#include "Utils/StringUtils.h"

// ShellOpen hands this to posix_spawn, so the child inherits the current environment.
extern char** environ;

namespace Platform
{
    namespace
    {
        // The leading decimal digits of a text; 0 when there are none or they overflow.
        std::int32_t LeadingNumber(const std::string& s, std::size_t& pos)
        {
            // Wider than the result, so the step that exceeds INT32_MAX can be detected without
            // overflowing.
            std::int64_t n = 0;
            bool any = false;
            while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9')
            {
                n = n * 10 + (s[pos] - '0');
                // Leaves pos on the digit that overflowed, so the caller finds no '.' there and
                // does not go on to the next part.
                if (n > INT32_MAX) return 0;
                any = true;
                ++pos;
            }
            return any ? static_cast<std::int32_t>(n) : 0;
        }

        // Blank-separated arguments; double quotes group, \" is a literal quote.
        std::vector<std::string> SplitParameters(const std::string& text)
        {
            // A run of blanks gives no empty arguments, but a quoted empty text does: a "b c" ""
            // yields three, the last one empty. An unclosed quote takes in everything to the end
            // of the text.
            std::vector<std::string> out;
            std::string cur;
            // Tells an argument that is empty so far from no argument at all; cur alone cannot,
            // since both leave it empty.
            bool inArg = false;
            bool quoted = false;
            for (std::size_t i = 0; i < text.size(); ++i)
            {
                const char c = text[i];
                // Must come before the plain quote test, or the escaped quote would switch
                // grouping. A backslash before any other character is kept as it is, so paths with
                // backslashes survive.
                if (c == '\\' && i + 1 < text.size() && text[i + 1] == '"')
                {
                    cur += '"';
                    inArg = true;
                    ++i;
                }
                else if (c == '"')
                {
                    quoted = !quoted;
                    inArg = true;
                }
                else if ((c == ' ' || c == '\t') && !quoted)
                {
                    if (inArg) out.push_back(cur);
                    cur.clear();
                    inArg = false;
                }
                else
                {
                    cur += c;
                    inArg = true;
                }
            }
            if (inArg) out.push_back(cur);
            return out;
        }

        // The result is constantly false so that ShellOpen can log, report and return in one
        // statement.
        bool ShellOpenFailed(const std::wstring& text, std::wstring* errorText)
        {
            Utils::DebugLogFile::Write(L"ShellExecuteExW completed with error: " + text, true);
            if (errorText != nullptr) *errorText = text;
            return false;
        }

        // Pairs the init and destroy calls of the two spawn objects, so each way out of ShellOpen
        // releases them.
        class SpawnSetup
        {
        public:
            SpawnSetup()
            {
                ::posix_spawn_file_actions_init(&actions);
                ::posix_spawnattr_init(&attr);
            }
            ~SpawnSetup()
            {
                ::posix_spawnattr_destroy(&attr);
                ::posix_spawn_file_actions_destroy(&actions);
            }
            // A copy would make the destructor destroy the same underlying objects twice.
            SpawnSetup(const SpawnSetup&) = delete;
            SpawnSetup& operator=(const SpawnSetup&) = delete;

            posix_spawn_file_actions_t actions;
            posix_spawnattr_t attr;
        };
    }

    std::map<std::string, std::string> ParseOsRelease(const std::string& text)
    {
        std::map<std::string, std::string> out;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line))
        {
            line = Utils::Trim(line);
            if (line.empty() || line[0] == '#') continue;
            const std::size_t eq = line.find('=');
            // Skips lines with no '=' or with an empty key.
            if (eq == std::string::npos || eq == 0) continue;
            const std::string key = line.substr(0, eq);
            std::string raw = line.substr(eq + 1);
            std::string value;
            char quote = 0;
            if (!raw.empty() && (raw[0] == '"' || raw[0] == '\''))
            {
                quote = raw[0];
                raw.erase(0, 1);
            }
            for (std::size_t i = 0; i < raw.size(); ++i)
            {
                // Anything after the closing quote is dropped. Without a closing quote the value
                // runs to the end of the line.
                if (quote != 0 && raw[i] == quote) break;
                // Single quotes keep backslashes literally; elsewhere the backslash goes and the
                // next character is taken unseen by the quote test, so "a\"b" gives a"b. A
                // backslash at the very end stays.
                if (raw[i] == '\\' && quote != '\'' && i + 1 < raw.size())
                {
                    value += raw[++i];
                    continue;
                }
                value += raw[i];
            }
            // A repeated key takes the value of its last line.
            out[key] = value;
        }
        return out;
    }

    LinuxOsFacts ReadLinuxOsFacts(const std::string& rootDir)
    {
        LinuxOsFacts f;
        std::wstring sysName = L"Linux";
        struct utsname u{};
        // Describes the running kernel even when rootDir points at another tree. On failure the
        // machine and release stay empty and sysName keeps its default.
        if (::uname(&u) == 0)
        {
            sysName = Utils::Utf8ToUnicode(u.sysname);
            f.machine = Utils::Utf8ToUnicode(u.machine);
            f.kernelRelease = Utils::Utf8ToUnicode(u.release);
        }

        std::string text = ReadSysFile(rootDir + "/etc/os-release");
        // Consulted when the first file yields no text, whether it is missing or empty.
        if (text.empty()) text = ReadSysFile(rootDir + "/usr/lib/os-release");
        const auto kv = ParseOsRelease(text);
        // A missing key reads as empty text, so the fallbacks below treat absent and empty values
        // alike.
        auto get = [&kv](const char* key) {
            auto it = kv.find(key);
            return it == kv.end() ? std::string() : it->second;
        };

        std::string pretty = get("PRETTY_NAME");
        if (pretty.empty())
        {
            pretty = get("NAME");
            const std::string version = get("VERSION");
            if (!pretty.empty() && !version.empty()) pretty += " " + version;
        }
        f.prettyName = pretty.empty() ? sysName : Utils::Utf8ToUnicode(pretty);
        const std::string id = get("ID");
        f.id = id.empty() ? sysName : Utils::Utf8ToUnicode(id);

        // "12", "22.04", "3.18.4": major, minor and build of the distribution.
        const std::string ver = get("VERSION_ID");
        std::size_t pos = 0;
        // pos carries the progress from part to part. For "22.04" the first call gives 22 and
        // stops at the '.', the second gives 4 and reaches the end, and build keeps its 0.
        f.major = LeadingNumber(ver, pos);
        if (pos < ver.size() && ver[pos] == '.')
        {
            ++pos;
            f.minor = LeadingNumber(ver, pos);
            if (pos < ver.size() && ver[pos] == '.')
            {
                ++pos;
                f.build = LeadingNumber(ver, pos);
            }
        }
        return f;
    }

    OsVersionReader::OsVersionReader() : OsVersionReader(ReadLinuxOsFacts(), IsWow64()) {}

    OsVersionReader::OsVersionReader(const LinuxOsFacts& facts, bool is64)
    {
        // The system's branches for family 0 are the ones this build takes.
        m_osType = 0;
        // Read from the registry layer, not derived from facts.machine, so it does not follow the
        // facts passed in.
        m_architecture = ReadProcessorArchitecture();
        m_major = facts.major;
        m_minor = facts.minor;
        m_build = facts.build;
        m_platformId = 0;   // no Windows platform
        m_fullName = facts.prettyName;
        m_shortName = facts.id;
        m_releaseId = facts.kernelRelease;
        if (is64)
        {
            m_is64 = 1;
            m_fullName += L" (64 bits)";
            // Names of up to three characters get a hyphen: "ol" becomes "ol-64", "debian" becomes
            // "debian64".
            m_shortName += (m_shortName.size() > 3) ? L"64" : L"-64";
        }
    }

    std::wstring OsVersionReader::VersionText() const
    {
        return std::to_wstring(m_major) + L"." + std::to_wstring(m_minor);
    }

    OsVersionReader GetOsVersion()
    {
        // Initialisation of a local static is thread-safe. Callers receive a copy, so changing
        // theirs leaves the shared record alone.
        static const OsVersionReader record;
        return record;
    }

    bool IsWow64()
    {
        // A 64-bit build answers here without asking the kernel.
        if (sizeof(void*) != 4) return false;
        struct utsname u{};
        if (::uname(&u) != 0) return false;
        const std::string m = u.machine;
        return m == "x86_64" || m == "aarch64" || m == "ppc64le" || m == "s390x" || m == "riscv64";
    }

    std::wstring ArchitectureRegistryText(const std::wstring& machine)
    {
        // The exact names must be tested before the "arm" prefix below, which would otherwise
        // claim "arm64".
        if (machine == L"x86_64" || machine == L"amd64") return L"AMD64";
        if (machine == L"aarch64" || machine == L"arm64") return L"ARM64";
        // Matches i386 to i686: four characters, 'i' first and "86" last.
        if (machine.size() == 4 && machine[0] == L'i' && machine.substr(2) == L"86") return L"x86";
        if (machine.rfind(L"arm", 0) == 0) return L"ARM";
        return Utils::ToUpper(machine);
    }

    ProcessorArchitecture ReadProcessorArchitecture()
    {
        Win32::RegKey key;
        if (!key.Open(Win32::c_hkeyLocalMachine, L"System\\CurrentControlSet\\Control\\Session Manager\\Environment",
                      true, Win32::c_regView64))
            return ArchUnknown;
        // Lower case makes the comparison independent of how the value is written; "AMD64" gives
        // ArchAmd64. Unlisted or empty text ends as ArchUnknown.
        const std::wstring text = Utils::ToLower(key.String(L"PROCESSOR_ARCHITECTURE"));
        if (text == L"amd64") return ArchAmd64;
        if (text == L"x64") return ArchX64;
        if (text == L"x86") return ArchX86;
        if (text == L"arm64") return ArchArm64;
        if (text == L"arm") return ArchArm;
        return ArchUnknown;
    }

    std::wstring GetUserName(bool plain)
    {
        (void)plain;
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf returns -1 when there is no fixed limit; 16384 is then the starting size.
        std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
        struct passwd pw{};
        struct passwd* result = nullptr;
        int rc = 0;
        // ERANGE means the entry did not fit, so the buffer doubles and the lookup repeats. Growth
        // stops once it holds 1 MiB; from 16384 that is six doublings.
        while ((rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result)) == ERANGE &&
               buf.size() < (1u << 20))
            buf.resize(buf.size() * 2);
        // A lookup that finds no entry returns 0 with a null result, so rc alone is not enough.
        if (rc != 0 || result == nullptr || result->pw_name == nullptr || result->pw_name[0] == '\0')
            return L"CVUser";
        // pw_name points into buf, so it must be converted before buf goes away.
        return Utils::LocaleStringToUnicode(result->pw_name);
    }

    std::wstring GetComputerName()
    {
        char buf[256 + 1] = {};
        // The last byte is never offered to the call and stays zero, so a truncated name is still
        // terminated.
        if (::gethostname(buf, 256) != 0) return std::wstring();
        return Utils::LocaleStringToUnicode(buf);
    }

    std::wstring GetLastErrorText()
    {
        // Call this right after the failure, since other library calls may overwrite errno.
        return Win32::GetErrorText(errno);
    }

    bool ShellOpen(const std::wstring& path, const std::wstring& parameters, std::wstring* errorText)
    {
        const std::string file = Utils::UnicodeToLocaleString(path);
        const std::wstring refused = L"Only an executable file given by absolute path can be started: '" + path + L"'";
        if (file.empty() || file[0] != '/') return ShellOpenFailed(refused, errorText);
        struct stat st{};
        if (::stat(file.c_str(), &st) != 0) return ShellOpenFailed(GetLastErrorText(), errorText);
        // Directories can pass the X_OK test too, hence the regular-file check.
        if (!S_ISREG(st.st_mode) || ::access(file.c_str(), X_OK) != 0) return ShellOpenFailed(refused, errorText);

        const std::size_t slash = file.rfind('/');
        // "/opt/tool/run" gives "/opt/tool"; for "/run" the slash is at 0 and the folder is the
        // root itself.
        const std::string folder = slash == 0 ? std::string("/") : file.substr(0, slash);

        std::vector<std::string> args = SplitParameters(Utils::UnicodeToLocaleString(parameters));
        // By convention the first argument is the program's own path.
        args.insert(args.begin(), file);
        std::vector<char*> argv;
        // argv borrows the characters of args, so args must not change or go away before the
        // spawn.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        SpawnSetup setup;
        // The child starts with no blocked signals and default handlers, whatever this
        // thread's mask and the crash hook's handlers are.
        sigset_t none, all;
        ::sigemptyset(&none);
        ::sigfillset(&all);
        ::posix_spawnattr_setsigmask(&setup.attr, &none);
        ::posix_spawnattr_setsigdefault(&setup.attr, &all);
        ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        // The change of folder happens in the child; this process keeps its own working directory.
        int rc = ::posix_spawn_file_actions_addchdir_np(&setup.actions, folder.c_str());
        pid_t pid = -1;
        if (rc == 0) rc = ::posix_spawn(&pid, file.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
        if (rc != 0)
        {
            // posix_spawn returns its error code instead of setting errno, which is where
            // GetLastErrorText looks.
            errno = rc;
            return ShellOpenFailed(GetLastErrorText(), errorText);
        }
        // Nobody waits for the program; reap it when it ends so it does not stay a zombie.
        std::thread([pid] {
            int status = 0;
            // Retries when a signal interrupts the wait. The exit status is discarded.
            while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {}
        }).detach();
        // Reports that the program was started, not how it ended.
        return true;
    }

    bool StackTraceAvailable(const OsVersionReader& os)
    {
        return os.m_major != 5;
    }

    std::string& GetCheckedStackTrace(std::string& text)
    {
        text.clear();
        if (!StackTraceAvailable(GetOsVersion()))
        {
            // The caller's own string carries the replacement text and is returned by reference.
            text = "<Stack trace not available on current OS version!>";
            return text;
        }
        return GetStackTrace(text);
    }
}
