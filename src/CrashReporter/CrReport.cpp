// The crash files: a dump file and a crash text file with one name made from the local time.
//
// The dump is a file of our own (Linux has no minidump writer): a text header with the
// process, the exception and the registers of the faulting thread (from the signal context,
// or from this point when there is no exception), the process's threads and its memory map
// (/proc/self/maps); with fullDump, the contents of every readable and writable mapping
// follow as binary blocks.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <fmt/format.h>

#include "CrashReporter/CrHookImpl.h"
#include "ESS/Assert.h"
#include "ESS/Exceptions.h"
#include "WinEmu/OsVersion.h"
#include "Platform/PrivateFiles.h"
#include "Platform/StackTrace.h"
#include "Utils/StringUtils.h"

namespace CrashReporter
{
    namespace
    {
        namespace fs = boost::filesystem;

        // The local time in a strftime format; "could not convert ..." is thrown as the
        // date-time library does when the conversion fails.
        std::string FormatLocalTime(const char* format, std::time_t t)
        {
            std::tm tm{};
            if (::localtime_r(&t, &tm) == nullptr)
                throw std::runtime_error("could not convert calendar time to local time");
            char buf[64];
            std::strftime(buf, sizeof buf, format, &tm);
            return buf;
        }

        // ---- the dump file

        class DumpWriter
        {
        public:
            explicit DumpWriter(int fd) : m_fd(fd) {}
            bool Ok() const { return m_ok; }

            void Write(const void* data, std::size_t size)
            {
                const char* p = static_cast<const char*>(data);
                while (m_ok && size > 0)
                {
                    const ssize_t n = ::write(m_fd, p, size);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0)
                    {
                        m_ok = false;
                        break;
                    }
                    p += n;
                    size -= static_cast<std::size_t>(n);
                }
            }
            void Text(const std::string& s) { Write(s.data(), s.size()); }

        private:
            int m_fd;
            bool m_ok = true;
        };

        std::string ReadTextFile(const std::string& path)
        {
            std::ifstream in(path);
            std::stringstream ss;
            ss << in.rdbuf();
            return ss.str();
        }

        std::string RegistersText(const ucontext_t& uc)
        {
            std::string text;
#if defined(__x86_64__)
            static const struct
            {
                int reg;
                const char* name;
            } c_regs[] = {
                {REG_RIP, "rip"}, {REG_RSP, "rsp"}, {REG_RBP, "rbp"}, {REG_RAX, "rax"}, {REG_RBX, "rbx"},
                {REG_RCX, "rcx"}, {REG_RDX, "rdx"}, {REG_RSI, "rsi"}, {REG_RDI, "rdi"}, {REG_R8, "r8"},
                {REG_R9, "r9"},   {REG_R10, "r10"}, {REG_R11, "r11"}, {REG_R12, "r12"}, {REG_R13, "r13"},
                {REG_R14, "r14"}, {REG_R15, "r15"}, {REG_EFL, "eflags"}, {REG_ERR, "err"}, {REG_TRAPNO, "trapno"},
            };
            for (const auto& r : c_regs)
                text += fmt::format("{} 0x{:016x}\n", r.name, static_cast<std::uint64_t>(uc.uc_mcontext.gregs[r.reg]));
#else
            (void)uc;
#endif
            return text;
        }

        std::string ThreadsText()
        {
            std::string text;
            boost::system::error_code ec;
            for (fs::directory_iterator i("/proc/self/task", ec), end; !ec && i != end; i.increment(ec))
            {
                std::string comm = ReadTextFile(i->path().string() + "/comm");
                while (!comm.empty() && comm.back() == '\n') comm.pop_back();
                text += i->path().filename().string() + " " + comm + "\n";
            }
            return text;
        }

        constexpr unsigned long long c_maxMappingBytes = 1ull << 30;

        // The readable and writable mappings of the process, copied with process_vm_readv so
        // that a page that cannot be read is skipped instead of faulting the writer.
        void WriteMemory(DumpWriter& out, const std::string& maps)
        {
            std::istringstream lines(maps);
            std::vector<char> buffer(1 << 20);
            for (std::string line; std::getline(lines, line) && out.Ok();)
            {
                unsigned long long start = 0, end = 0;
                char perms[8] = {};
                if (std::sscanf(line.c_str(), "%llx-%llx %7s", &start, &end, perms) != 3) continue;
                if (perms[0] != 'r' || perms[1] != 'w') continue;
                // Reservations of this size are address space, not data (a sanitizer's shadow
                // memory spans terabytes): noted, not copied.
                if (end - start > c_maxMappingBytes)
                {
                    out.Text(fmt::format("skipped 0x{:016x} {}\n", start, end - start));
                    continue;
                }
                for (unsigned long long at = start; at < end && out.Ok();)
                {
                    const std::size_t want = static_cast<std::size_t>(std::min<unsigned long long>(end - at, buffer.size()));
                    iovec local{buffer.data(), want};
                    iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(at)), want};
                    const ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
                    if (n <= 0)
                    {
                        at += 4096;   // an unreadable page: go on with the next one
                        continue;
                    }
                    out.Text(fmt::format("memory 0x{:016x} {}\n", at, n));
                    out.Write(buffer.data(), static_cast<std::size_t>(n));
                    out.Text("\n");
                    at += static_cast<unsigned long long>(n);
                }
            }
        }

        // ---- the crash text

        // The full name of the OS version record. The record adds " (64 bits)" only for a
        // 32-bit process on a 64-bit kernel; a 64-bit process runs on a 64-bit system too, and
        // the report says so the same way.
        std::wstring OsVersionText()
        {
            const Platform::OsVersionReader os = Platform::GetOsVersion();
            if (os.m_is64 == 0 && sizeof(void*) == 8) return os.m_fullName + L" (64 bits)";
            return os.m_fullName;
        }

        std::wstring UserText()
        {
            return Platform::GetUserName(false) + L"@" + Platform::GetComputerName();
        }

        // The crash text written straight to its descriptor, UTF-8 after a byte-order mark:
        // no Qt object, since the failing code may hold Qt's signal-slot locks (a crash inside
        // a signal's emission), which a stream or file object takes to connect to its device.
        class SectionWriter
        {
        public:
            explicit SectionWriter(DumpWriter& out) : m_out(out) { m_out.Text("\xEF\xBB\xBF"); }

            void WriteSection(const std::string& name, const std::wstring& value)
            {
                WriteSection(name, Utils::UnicodeToUtf8(value));
            }
            void WriteSection(const std::string& name, const std::string& value)
            {
                m_out.Text("[cr-section-" + name + "]\n" + value + "\n\n");
            }

        private:
            DumpWriter& m_out;
        };
    }

    std::wstring MakeCrashFilePath(const std::wstring& folder)
    {
        // The set-up gave a folder below a private one (or none); what is missing of it is made 0700.
        std::string refused = "no crash-report folder";
        if (folder.empty() || Platform::MakePrivateFolder(fs::path(folder).string(), "", &refused) != 0)
            Halt("Assertion: " + refused);
        const std::string stem = "crash-" + FormatLocalTime("%y%m%d-%H%M%S", std::time(nullptr));
        for (unsigned n = 0;; ++n)
        {
            // Built step by step: g++ 12 at -O3 reports a false overlap in the one-expression form.
            std::string name = stem;
            if (n > 0)
            {
                name += '-';
                name += std::to_string(n);
            }
            const fs::path candidate = fs::path(folder) / (name + ".crash");
            boost::system::error_code ec;
            const fs::file_status st = fs::symlink_status(candidate, ec);
            if (!ec && st.type() != fs::file_not_found) continue;
            // The name is claimed by creating its dump file: a leftover dump, or another
            // process that crashed in the same second, moves this one to the next number.
            const std::string dump = (fs::path(folder) / (name + ".dmp")).string();
            const int fd = ::open(dump.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0)
            {
                if (errno == EEXIST) continue;
                return candidate.wstring();   // no dump can be written there; the text may be
            }
            ::close(fd);
            return candidate.wstring();
        }
    }

    bool WriteDumpFile(const std::wstring& path, const Platform::SysExceptionInfoBase* sysInfo, bool fullDump)
    {
        const auto* we = dynamic_cast<const WinException*>(sysInfo);
        return WriteMiniDump(path, we != nullptr ? we->Pointers() : nullptr, fullDump);
    }

    bool WriteMiniDump(const std::wstring& path, const Win::EXCEPTION_POINTERS* ep, bool fullDump)
    {
        if (path.empty()) return false;
        const std::string file = fs::path(path).string();
        // A new private file, or the empty one that claimed the name; never one planted in
        // its place.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST)
        {
            fd = ::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
            struct stat st{};
            if (fd >= 0 && !(::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                             st.st_nlink == 1 && st.st_size == 0 && (st.st_mode & 077) == 0))
            {
                ::close(fd);
                return false;
            }
        }
        if (fd < 0) return false;
        DumpWriter out(fd);

        out.Text("SONOREL-DUMP 1\n");
        out.Text(fmt::format("pid {}\nthread {}\ndump-type {}\n", ::getpid(), ::gettid(), fullDump ? 7 : 0));
        ucontext_t now;
        const ucontext_t* context = nullptr;
        if (ep != nullptr && ep->ExceptionRecord != nullptr)
        {
            const Win::EXCEPTION_RECORD& r = *ep->ExceptionRecord;
            out.Text(fmt::format("exception-code 0x{:08x}\nexception-address 0x{:016x}\n", r.ExceptionCode,
                                 reinterpret_cast<std::uintptr_t>(r.ExceptionAddress)));
            for (std::uint32_t i = 0; i < r.NumberParameters && i < Win::c_maxExceptionParameters; ++i)
                out.Text(fmt::format("exception-parameter {} 0x{:016x}\n", i, r.ExceptionInformation[i]));
            context = ep->ContextRecord;
        }
        if (context == nullptr && ::getcontext(&now) == 0) context = &now;   // the state at writing
        out.Text("[registers]\n");
        if (context != nullptr) out.Text(RegistersText(*context));
        out.Text("[threads]\n" + ThreadsText());
        const std::string maps = ReadTextFile("/proc/self/maps");
        out.Text("[maps]\n" + maps);
        if (fullDump)
        {
            out.Text("[memory]\n");
            WriteMemory(out, maps);
        }
        const bool ok = out.Ok() && ::fsync(fd) == 0;
        const bool closed = ::close(fd) == 0;
        if (ok && closed) return true;
        // A dump cut short (a full disk) is not a dump: it is neither kept nor listed.
        ::unlink(file.c_str());
        return false;
    }

    void WriteCrashReport(const std::wstring& path, const Hook& hook, const Platform::ExitInformation& info)
    {
        Platform::FileWriteOptions options;
        options.createOnly = true;
        bool created = false;
        const int fd = Platform::OpenFileForWrite(fs::path(path).string(), options, created);
        if (fd < 0) ESS_THROW_MSG(ESS::Exception, L"Can't open file " + path);
        DumpWriter out(fd);
        SectionWriter w(out);
        const AppBuildInfo build = GetAppBuildInfo();
        w.WriteSection("date-time", FormatLocalTime("%Y-%m-%d %H:%M:%S", std::time(nullptr)));
        w.WriteSection("build-info", build.buildInfo);
        w.WriteSection("version", build.fullVersion);
        if (!build.ciBuildUrl.empty()) w.WriteSection("jenkins", build.ciBuildUrl);
        w.WriteSection("os-version", OsVersionText());
        w.WriteSection("thread", ESS::ThreadText());
        w.WriteSection("text-brief", info.location);
        w.WriteSection("text", info.description);
        w.WriteSection("user", UserText());
        for (const Hook::Attachment& a : hook.Attachments()) w.WriteSection("attach-" + a.name, a.path);
        ::close(fd);
    }

    std::string EnableCoreDumps()
    {
        rlimit rl{};
        if (::getrlimit(RLIMIT_CORE, &rl) != 0) return std::string("getrlimit: ") + std::strerror(errno);
        rl.rlim_cur = rl.rlim_max;
        if (::setrlimit(RLIMIT_CORE, &rl) != 0) return std::string("setrlimit: ") + std::strerror(errno);
        if (rl.rlim_max == 0) return "core dumps are limited to 0 bytes";
        if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return std::string("prctl: ") + std::strerror(errno);
        return {};
    }
}
