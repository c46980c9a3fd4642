/*
 * Answers questions about running processes from the text files under /proc. A Snapshot opens the
 * folder when it is built, reads the process list on the first request and keeps it, and the
 * parent lookup searches that list. A ProcessToken stores the effective uid at construction; the
 * SID text and the account lookup work from that stored value, while GetInformation reads the
 * status file again. Snapshot failures raise ToolHelpException, and token failures go through
 * ThrowLastError, which is why errno is filled in before several of the throws.
 */
#include "WinEmu/Processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "ESS/Assert.h"
#include "Platform/SysFiles.h"
#include "Utils/StringUtils.h"

namespace Win32
{
    namespace
    {
        // /proc/<pid>/stat: "pid (comm) state ppid ... num_threads(20th field) ...";
        // the name may itself hold blanks and parentheses, so it ends at the last ')'.
        bool ParseStat(const std::string& text, ProcessEntry& e)
        {
            // Searching from both ends keeps inner parentheses in the name: "7 (a (b)) S 1" gives
            // "a (b)". An empty text has no parentheses and is refused here.
            const std::size_t open = text.find('(');
            const std::size_t close = text.rfind(')');
            if (open == std::string::npos || close == std::string::npos || close < open) return false;
            e.exeFile = Utils::Utf8ToUnicode(text.substr(open + 1, close - open - 1));
            std::istringstream rest(text.substr(close + 1));
            std::string field;
            std::vector<std::string> fields;
            while (rest >> field) fields.push_back(field);
            // fields[0] is the state (3rd field), ppid the 4th, num_threads the 20th.
            if (fields.size() < 18) return false;
            // The id and the name are already cut off, so field n of the file sits at fields[n -
            // 3]: 4 - 3 = 1 and 20 - 3 = 17. That is why at least 18 fields are required.
            e.parentProcessId = static_cast<std::uint32_t>(std::strtoul(fields[1].c_str(), nullptr, 10));
            e.threadCount = static_cast<std::uint32_t>(std::strtoul(fields[17].c_str(), nullptr, 10));
            return true;
        }

        // The numbers after "<key>:" on their line of a /proc/<pid>/status text.
        bool StatusNumbers(const std::string& status, const char* key, std::vector<std::uint32_t>& out)
        {
            // The leading line break ties the key to the start of a line, so it cannot match in
            // the middle of another one. A key on the very first line of the text would not be
            // found.
            const std::string tag = std::string("\n") + key + ":";
            const std::size_t pos = status.find(tag);
            if (pos == std::string::npos) return false;
            const std::size_t end = status.find('\n', pos + tag.size());
            // The stream gets this one line alone, which lets reaching its end stand for "the
            // whole line was read".
            std::istringstream in(status.substr(pos + tag.size(), end == std::string::npos ? std::string::npos
                                                                                          : end - pos - tag.size()));
            out.clear();
            for (std::uint32_t n = 0; in >> n;) out.push_back(n);
            // The loop stops at the first failed read. With nothing but numbers that happens at
            // the end of the line, so an empty list also succeeds; a letter stops it earlier and
            // gives false.
            return in.eof();
        }

        // The token information of a process as 32-bit words, or false with errno set.
        bool TokenInformationWords(std::uint32_t pid, TokenInformationClass infoClass, std::vector<std::uint32_t>& words)
        {
            // Cleared first so that an older error is not taken for the reason of this read; if
            // the read leaves none, ESRCH is reported.
            errno = 0;
            const std::string status = Platform::ReadSysFile("/proc/" + std::to_string(pid) + "/status");
            if (status.empty())
            {
                if (errno == 0) errno = ESRCH;
                return false;
            }
            std::vector<std::uint32_t> numbers;
            switch (infoClass)
            {
            case TokenInformationClass::User:
                // "Uid:\treal\teffective\tsaved\tfs"
                if (!StatusNumbers(status, "Uid", numbers) || numbers.size() < 2) break;
                // The second number is the effective uid: "Uid: 1000 0 0 0" gives the single word
                // 0.
                words.assign(1, numbers[1]);
                return true;
            case TokenInformationClass::Groups:
                if (!StatusNumbers(status, "Groups", numbers)) break;
                // The count goes first: groups 4, 24 and 27 become the words 3, 4, 24, 27, and a
                // process without supplementary groups gives the single word 0.
                words.assign(1, static_cast<std::uint32_t>(numbers.size()));
                words.insert(words.end(), numbers.begin(), numbers.end());
                return true;
            }
            // Reached for a class not handled above and for a status text that lacks the expected
            // line or numbers.
            errno = EINVAL;
            return false;
        }
    }

    namespace ToolHelp
    {
        Snapshot::Snapshot(std::uint32_t flags, std::uint32_t processId, const std::string& procRoot)
            : m_procRoot(procRoot)
        {
            (void)flags;
            (void)processId;
            // Opening the folder here makes an unusable procRoot fail at construction, although
            // the entries are read later. O_DIRECTORY refuses a path that is not a folder.
            m_h = ::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (m_h == c_invalidHandle) ESS_THROW_MSG(ToolHelpException, L"ToolHelpException");
        }

        Snapshot::~Snapshot()
        {
            if (m_h != c_invalidHandle) CloseHandleLogged(m_h, L"ToolHelp::Snapshot");
        }

        const ProcessList& Snapshot::Processes()
        {
            // The list is not refreshed, so the returned reference stays good for the life of the
            // snapshot. Seeing newer processes takes a new Snapshot.
            if (m_processes) return *m_processes;
            // A second descriptor is needed because fdopendir takes over the one it is given and
            // closedir closes it, while m_h must stay open until the destructor.
            const int fd = ::openat(m_h, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            DIR* dir = (fd == -1) ? nullptr : ::fdopendir(fd);
            if (dir == nullptr)
            {
                // When fdopendir fails, the descriptor still belongs to this function.
                if (fd != -1) ::close(fd);
                ESS_THROW_MSG(ToolHelpException, L"ToolHelpException");
            }
            // The list is built aside and stored when complete, so an exception on the way leaves
            // m_processes null and the next call reads again.
            auto list = std::make_unique<ProcessList>();
            while (const dirent* d = ::readdir(dir))
            {
                // Process folders have purely numeric names. This also passes over "self", which
                // would list the calling process twice.
                if (!Platform::IsAllDigits(d->d_name)) continue;
                ProcessEntry e;
                e.processId = static_cast<std::uint32_t>(std::strtoul(d->d_name, nullptr, 10));
                // A process that ended since the listing began simply drops out.
                if (!ParseStat(Platform::ReadSysFile(m_procRoot + "/" + d->d_name + "/stat"), e)) continue;
                list->push_back(std::move(e));
            }
            ::closedir(dir);
            std::sort(list->begin(), list->end(),
                      [](const ProcessEntry& a, const ProcessEntry& b) { return a.processId < b.processId; });
            m_processes = std::move(list);
            return *m_processes;
        }
    }

    // A result of 0 does not prove that the process is missing: a listed process without a parent,
    // such as the init process with id 1, has parent id 0 too.
    std::uint32_t FindParentProcessId(ToolHelp::Snapshot& snapshot, std::uint32_t processId)
    {
        for (const ProcessEntry& e : snapshot.Processes())
            if (e.processId == processId) return e.parentProcessId;
        return 0;
    }

    ProcessToken::ProcessToken(std::uint32_t processId, std::uint32_t desiredAccess) : m_pid(processId), m_uid(0)
    {
        (void)desiredAccess;
        const std::string status = Platform::ReadSysFile("/proc/" + std::to_string(processId) + "/status");
        // "Uid:\treal\teffective\tsaved\tfs"
        const std::size_t pos = status.find("\nUid:");
        if (pos == std::string::npos)
        {
            if (errno == 0) errno = ESRCH;
            ThrowLastError(L"OpenProcessToken");
        }
        // The 5 skips the characters of "\nUid:"; the extraction then skips the tabs by itself.
        std::istringstream in(status.substr(pos + 5));
        std::uint32_t real = 0, effective = 0;
        if (!(in >> real >> effective))
        {
            errno = EINVAL;
            ThrowLastError(L"OpenProcessToken");
        }
        // Fixed from here on: if the process changes its uid later, GetSid and GetUser still
        // answer for this one.
        m_uid = effective;
    }

    std::unique_ptr<RaiiMalloc> ProcessToken::GetInformation(TokenInformationClass infoClass) const
    {
        std::vector<std::uint32_t> words;
        // This first read serves to learn the size of the block.
        if (!TokenInformationWords(m_pid, infoClass, words)) ThrowLastError(L"Can't get size for GetTokenInformation()");
        const std::size_t size = words.size() * sizeof(std::uint32_t);
        auto block = std::make_unique<RaiiMalloc>(size);
        // Read again into the block, as the status may have changed since the size was taken.
        if (!TokenInformationWords(m_pid, infoClass, words)) ThrowLastError(L"GetTokenInformation() is failed");
        // With 3 groups at first the block has 16 bytes; a fourth group at the second read needs
        // 20 and raises ERANGE. A list that shrank still fits, and its leading count tells how
        // many ids are valid.
        if (words.size() * sizeof(std::uint32_t) > size)
        {
            errno = ERANGE;
            ThrowLastError(L"GetTokenInformation() is failed");
        }
        std::memcpy(block->Get(), words.data(), words.size() * sizeof(std::uint32_t));
        return block;
    }

    // Uid 1000 gives "S-1-22-1-1000". GetUser recognises LocalSystem by comparing with the text
    // for uid 0, so both literals must stay the same.
    std::wstring ProcessToken::SidTextOfUid(std::uint32_t uid)
    {
        return uid == 0 ? std::wstring(L"S-1-5-18") : L"S-1-22-1-" + std::to_wstring(uid);
    }

    std::wstring ProcessToken::GetSid() const
    {
        return SidTextOfUid(m_uid);
    }

    const char* ToString(SpecialSid sid)
    {
        return sid == SpecialSid::LocalSystem ? "LocalSystem" : "None";
    }

    // The uid must have an entry in the user database: without one the whole call raises, even
    // though the session and the SID text are known by then.
    TokenUser ProcessToken::GetUser() const
    {
        TokenUser u;
        u.specialSid = SpecialSid::None;
        // The audit session of the process stands in for its logon session.
        std::uint64_t session = 0;
        // An empty read leaves the session at 0, which prints as "0-0". The text 4294967295 fills
        // the low half and prints as "0-ffffffff".
        const std::string s = Platform::ReadSysFile("/proc/" + std::to_string(m_pid) + "/sessionid");
        if (!s.empty()) session = std::strtoull(s.c_str(), nullptr, 10);
        u.logonSession = fmt::format(L"{:x}-{:x}", static_cast<std::uint32_t>(session >> 32),
                                     static_cast<std::uint32_t>(session & 0xFFFFFFFFu));
        u.sidText = GetSid();
        if (u.sidText == L"S-1-5-18") u.specialSid = SpecialSid::LocalSystem;

        // sysconf returns -1 when the system states no size, and the fixed buffer size is used
        // then.
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
        struct passwd pw{};
        struct passwd* result = nullptr;
        // getpwuid_r returns its error code instead of relying on errno, and reports an unknown
        // uid as success with a null result. Both are turned into an errno value below. The
        // strings of pw lie in buf, so buf must live until the name is converted.
        const int rc = ::getpwuid_r(m_uid, &pw, buf.data(), buf.size(), &result);
        if (rc != 0 || result == nullptr)
        {
            errno = (rc != 0) ? rc : ENOENT;
            ThrowLastError(L"LookupAccountSid() is failed");
        }
        u.accountName = Utils::LocaleStringToUnicode(result->pw_name);
        return u;
    }
}

namespace Platform
{
    // The path and the access value 11 have no influence; effective uid 0 decides. As the answer
    // comes through GetUser, a uid without an account entry raises instead of giving false.
    bool IsLocalSystemOrInWindows(const std::wstring& path)
    {
        (void)path;
        Win32::ProcessToken token(static_cast<std::uint32_t>(::getpid()), 11);
        return token.GetUser().specialSid == Win32::SpecialSid::LocalSystem;
    }
}
