#pragma once

// The plain log file output and the base it shares with the enciphered one.

#include <memory>
#include <string>

#include "CvLogV2/CvLogDirectionsV2.h"

namespace CvLogV2
{
    // The names MakeFile gives log files (and the decoder its outputs): "log_YYMMDD_HHMMSS",
    // then "_pid<n>", "(<n>)" and "_dc" where they apply, and ".log"; as a regular expression
    // for the whole name.
    inline const char* const c_logFileNamePattern = "^log_[0-9]{6}_[0-9]{6}(_pid[0-9]+)?(\\([0-9]+\\))?(_dc)?\\.log$";

    class LogFileOutputBase : public IOutputDevice
    {
    public:
        // A folder (a new "log_yyMMdd_hhmmss_pid<n>[(i)].log" is made there) or a file path
        // with an extension (its name gets "_pid<n>"). The file is created here, without
        // following links and never over an existing file (O_EXCL; "(i)" on a clash).
        explicit LogFileOutputBase(const std::wstring& path);
        ~LogFileOutputBase() override;

        void Write(const std::wstring& text) override;
        std::wstring Info() const override { return FilePath(); }

        std::wstring FilePath() const;
        bool Enabled() const { return m_enabled; }
        bool IsOpen() const { return m_fd >= 0; }
        // Closes the file; later records are dropped.
        void Close();

        // The volume of the log folder has less than 1024 KiB available.
        bool LowDiskSpace() const;

        // The file descriptor, for tests that make writes fail.
        int NativeHandle() const { return m_fd; }

    protected:
        virtual bool WriteText(const std::wstring& text) = 0;
        // Writes all bytes (retrying short writes and EINTR); false on an error.
        bool WriteAll(const char* p, std::size_t size);
        // Disables the device and reports it once on the standard error stream.
        void Stop();

    private:
        bool MakeFile(const std::string& folder, const std::string& name);

        std::string m_filePath;
        bool m_enabled = true;
        bool m_addPid = true;
        int m_fd = -1;
        int m_lastErrno = 0;
    };

    class LogFileOutput : public LogFileOutputBase
    {
    public:
        explicit LogFileOutput(const std::wstring& path);

    protected:
        bool WriteText(const std::wstring& text) override;

    private:
        std::string m_buffer;
    };

    struct LogFileOutputInfo
    {
        std::shared_ptr<IOutputDevice> m_device;
        std::wstring m_fileName;
    };

    // A new UTF-8 CSV log file with a byte order mark, line ends CR LF, written through at
    // every record. Raises ESS::Exception "Can't open file <path>" when it cannot be made.
    LogFileOutputInfo CreateLogFileOutput(const std::wstring& path);
}
