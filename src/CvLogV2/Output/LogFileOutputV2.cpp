/*
 * Creates a log file under a name not yet taken, writes records through its descriptor and shuts
 * the device down at the first failure. The base constructor works out folder and name and opens
 * the file. Write passes each record to the derived class's WriteText, which turns it into bytes
 * and calls WriteAll. A false result travels back to Write, which calls Stop; from then on
 * m_enabled is false and records are dropped. m_lastErrno carries the cause from the failing call
 * to the message that Stop prints.
 */
#include "CvLogV2/Output/LogFileOutputV2.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include <boost/filesystem.hpp>
#include <fmt/format.h>

#include "ESS/Assert.h"
#include "Platform/ModulePath.h"
#include "Platform/PrivateFiles.h"
#include "Platform/UserData.h"
#include "Utils/FileSystem.h"
#include "Utils/StringUtils.h"

namespace CvLogV2
{
    namespace fs = boost::filesystem;

    namespace
    {
        // The folder of the executable, for relative log folders.
        fs::path ExeFolder()
        {
            return fs::path(Utils::UnicodeToUtf8(Platform::GetModulePath())).parent_path();
        }
    }

    // A last component with an extension is taken as a file name, and the process suffix goes
    // after that extension: "logs/run.txt" in process 42 gives folder "logs" and name
    // "run.txt_pid42". Failure raises nothing here; the device is left closed and stopped, and
    // users of the class have to check IsOpen.
    LogFileOutputBase::LogFileOutputBase(const std::wstring& pathW)
    {
        fs::path p(Utils::UnicodeToUtf8(pathW));
        std::string folder = p.string();
        std::string name;
        if (!pathW.empty() && p.filename().has_extension() && p.filename() != "." && p.filename() != "..")
        {
            folder = p.parent_path().string();
            name = p.filename().string() + "_pid" + std::to_string(::getpid());
        }
        if (!MakeFile(folder, name)) Stop();
    }

    LogFileOutputBase::~LogFileOutputBase()
    {
        Close();
    }

    // Resetting m_fd turns a second call, such as the destructor's after an explicit Close, into a
    // no-op. m_enabled is not touched, so the next record fails in WriteAll and leads to Stop and
    // its message.
    void LogFileOutputBase::Close()
    {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

    bool LogFileOutputBase::MakeFile(const std::string& folderText, const std::string& name)
    {
        fs::path folder(folderText);
        if (folder.empty() || folder.is_relative())
        {
            // This keeps the result independent of the current working directory.
            fs::path base = ExeFolder();
            if (base.empty()) return false;
            folder = base / folder;
        }
        // What is missing of the folder is made 0700: logs are this user's alone.
        if (Platform::MakePrivateFolder(folder.string(), "") != 0) return false;

        std::string baseName = name;
        std::string ext;
        if (baseName.empty())
        {
            std::time_t now = std::time(nullptr);
            std::tm t{};
            ::localtime_r(&now, &t);
            char buf[32];
            std::strftime(buf, sizeof(buf), "log_%y%m%d_%H%M%S", &t);
            baseName = buf;
            if (m_addPid) baseName += "_pid" + std::to_string(::getpid());
            ext = ".log";
        }

        // A generated name is tried as "log_..._pid42.log", then "log_..._pid42(1).log" and so on
        // up to "(9999)". O_EXCL makes the check and the creation one step, so two processes can't
        // both get the same name. A symbolic link under that name also yields EEXIST and leads to
        // the next number; other errors end the search at once.
        const int c_maxTries = 10000;
        for (int i = 0; i < c_maxTries; ++i)
        {
            std::string candidate = i > 0 ? fmt::format("{}({}){}", baseName, i, ext) : baseName + ext;
            fs::path full = fs::absolute(folder / candidate);
            int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0)
            {
                m_fd = fd;
                m_filePath = full.string();
                return true;
            }
            m_lastErrno = errno;
            if (errno != EEXIST) return false;
        }
        return false;
    }

    std::wstring LogFileOutputBase::FilePath() const
    {
        return Utils::Utf8ToUnicode(m_filePath);
    }

    // Until a file has been opened m_filePath is empty, and the volume of the user data folder is
    // measured in its place.
    bool LogFileOutputBase::LowDiskSpace() const
    {
        fs::path folder = m_filePath.empty()
                              ? fs::path(Platform::UserDataHome())
                              : fs::path(m_filePath).parent_path();
        return Utils::IsAvailableSpaceBelowKb(folder, 1024);
    }

    // m_enabled, m_lastErrno and the buffers of the derived classes are plain members without a
    // lock, so calls on one device must come one at a time.
    void LogFileOutputBase::Write(const std::wstring& text)
    {
        if (!m_enabled) return;
        if (WriteText(text)) return;
        Stop();
    }

    // When write takes 100 of 250 bytes, the loop goes on with the remaining 150. On a failure,
    // part of the record may already be in the file.
    bool LogFileOutputBase::WriteAll(const char* p, std::size_t size)
    {
        if (m_fd < 0) return false;
        while (size > 0)
        {
            ssize_t n = ::write(m_fd, p, size);
            if (n < 0)
            {
                if (errno == EINTR) continue;
                m_lastErrno = errno;
                return false;
            }
            if (n == 0)
            {
                // A result of 0 sets no errno, so ENOSPC is filled in to let Stop choose the disk
                // space message.
                m_lastErrno = ENOSPC;
                return false;
            }
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // Clearing m_enabled first makes later calls return at once, which keeps the message to a
    // single one. The free space is queried only when m_lastErrno does not already name a space or
    // quota error. The descriptor stays open until Close.
    void LogFileOutputBase::Stop()
    {
        if (!m_enabled) return;
        m_enabled = false;
        // On Windows a message box; here nothing may block the logging threads, so the
        // message goes to the standard error stream, once per device.
        bool noSpace = m_lastErrno == ENOSPC || m_lastErrno == EDQUOT || LowDiskSpace();
        const char* caption = noSpace ? "There is not enough disk space." : "Cannot write to log.";
        std::string msg = fmt::format("{} Logging will be stopped. ({}{}{})\n", caption,
                                      m_filePath.empty() ? "no log file" : m_filePath,
                                      m_lastErrno != 0 ? ": " : "",
                                      m_lastErrno != 0 ? std::strerror(m_lastErrno) : "");
        ssize_t ignored = ::write(STDERR_FILENO, msg.data(), msg.size());
        (void)ignored;
    }

    LogFileOutput::LogFileOutput(const std::wstring& path) : LogFileOutputBase(path)
    {
        // Without a file the base constructor has already called Stop, so there is nothing left to
        // report.
        if (!IsOpen()) return;
        static const char c_bom[] = "\xEF\xBB\xBF";
        // The length 3 leaves out the terminating zero of the literal.
        if (!WriteAll(c_bom, 3)) Stop();
    }

    bool LogFileOutput::WriteText(const std::wstring& text)
    {
        m_buffer.clear();
        Utils::AppendUtf8(m_buffer, text, true);
        m_buffer += "\r\n";
        // One write per record: lines of different records never interleave, and a record
        // is in the file (page cache) when Write returns.
        return WriteAll(m_buffer.data(), m_buffer.size());
    }

    LogFileOutputInfo CreateLogFileOutput(const std::wstring& path)
    {
        auto dev = std::make_shared<LogFileOutput>(path);
        // The constructor only leaves a closed device behind, so the exception promised to callers
        // is raised here.
        if (!dev->IsOpen())
            ESS_THROW_MSG(ESS::Exception, L"Can't open file " + (dev->FilePath().empty() ? path : dev->FilePath()));
        LogFileOutputInfo res;
        res.m_device = dev;
        res.m_fileName = dev->FilePath();
        return res;
    }
}
