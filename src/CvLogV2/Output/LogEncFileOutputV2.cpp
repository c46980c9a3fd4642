/*
 * Writes log files whose records are xored with a seeded keystream, and decodes them again, one
 * file or a folder at a time, through two named entries. The writer first puts down eight plain
 * header bytes, so the keystream starts at byte 8 of the file. Because xor is its own inverse, the
 * decoder runs the same transform with the same seed over the same bytes in the same order. A key
 * byte skipped or used twice on either side would garble everything after it.
 */
#include "CvLogV2/Output/LogEncFileOutputV2.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include <boost/filesystem.hpp>

#include "ESS/Assert.h"
#include "Utils/StringUtils.h"

namespace CvLogV2
{
    namespace fs = boost::filesystem;

    namespace
    {
        const char c_magic[4] = {'L', 'O', 'G', 'Z'};

        struct FileCloser
        {
            void operator()(std::FILE* f) const
            {
                if (f) std::fclose(f);
            }
        };
        using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

        // The loop is needed because write may take only part of the data. EINTR is retried, while
        // a result of 0 counts as a failure so that the loop can't spin without progress.
        bool WriteFd(int fd, const void* data, std::size_t size)
        {
            const char* p = static_cast<const char*>(data);
            while (size > 0)
            {
                ssize_t n = ::write(fd, p, size);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                p += n;
                size -= static_cast<std::size_t>(n);
            }
            return true;
        }

        const Utils::AppEntry::Registrar g_logDecr("LogDecr", LogDecrEntry, true);
        const Utils::AppEntry::Registrar g_logDecrPath("LogDecrPath", LogDecrPathEntry, true);
    }

    // The keystream moves on by count bytes, so calls on consecutive blocks give the same bytes as
    // one call over all of them.
    Utils::ByteArray StreamTransform::BlockProcess(const std::uint8_t* p, unsigned int count)
    {
        ESS_ASSERT(p != 0);
        ESS_ASSERT(count > 0);
        Utils::ByteArray res(p, count);
        ProcessInPlace(res.Data(), count);
        return res;
    }

    LogEncFileOutput::LogEncFileOutput(const std::wstring& path, std::uint32_t seed)
        : LogFileOutputBase(path), m_transform(seed)
    {
        // The base constructor does not raise when the file can't be made, it only leaves the
        // device closed, so the failure is turned into an exception here.
        if (!IsOpen()) ESS_THROW_MSG(ESS::Exception, L"Can't open file " + (FilePath().empty() ? path : FilePath()));
        // The version is split by shifts, highest byte first: 0x2010AB01 goes out as 20 10 AB 01
        // on a machine of either byte order, and DecodeLogFile puts it together the same way.
        std::uint8_t header[8] = {'L', 'O', 'G', 'Z', static_cast<std::uint8_t>(c_logEncVersion >> 24),
                                  static_cast<std::uint8_t>(c_logEncVersion >> 16),
                                  static_cast<std::uint8_t>(c_logEncVersion >> 8),
                                  static_cast<std::uint8_t>(c_logEncVersion)};
        // The header bypasses the transform and uses up no key byte. A position of exactly 8
        // afterwards also shows that nothing, such as a byte order mark, was written before it.
        if (!WriteAll(reinterpret_cast<const char*>(header), sizeof(header)) ||
            ::lseek(NativeHandle(), 0, SEEK_CUR) != 8)
            ESS_THROW_MSG(ESS::Exception, L"Bad header size");
    }

    // The line end is enciphered together with the text. If the write fails, the key has already
    // moved past the whole record; Write then stops the device, so no later record can follow out
    // of step.
    bool LogEncFileOutput::WriteText(const std::wstring& text)
    {
        m_buffer.clear();
        Utils::AppendUtf8(m_buffer, text, false);
        m_buffer += "\r\n";
        m_transform.ProcessInPlace(reinterpret_cast<std::uint8_t*>(m_buffer.data()), m_buffer.size());
        return WriteAll(m_buffer.data(), m_buffer.size());
    }

    LogFileOutputInfo CreateLogEncFileOutput(const std::wstring& path, std::uint32_t seed)
    {
        auto dev = std::make_shared<LogEncFileOutput>(path, seed);
        LogFileOutputInfo res;
        res.m_device = dev;
        res.m_fileName = dev->FilePath();
        return res;
    }

    std::string DecodeLogFile(const std::wstring& in, const std::wstring& out, std::uint32_t seed)
    {
        FilePtr input(std::fopen(Utils::UnicodeToUtf8(in).c_str(), "rb"));
        if (!input) return "Can't open input file";
        if (std::fseek(input.get(), 0, SEEK_END) != 0) return "Can't open input file";
        long size = std::ftell(input.get());
        std::rewind(input.get());
        // A file of 8 bytes, a header without records, passes and decodes to the byte order mark
        // alone. A failed ftell gives -1 and ends here too.
        if (size <= 7) return "Bad size";

        std::uint8_t header[8];
        if (std::fread(header, 1, 8, input.get()) != 8) return "Bad size";
        if (std::memcmp(header, c_magic, 4) != 0) return "Bad header";
        std::uint32_t version = (std::uint32_t(header[4]) << 24) | (std::uint32_t(header[5]) << 16) |
                                (std::uint32_t(header[6]) << 8) | std::uint32_t(header[7]);
        if (version != c_logEncVersion) return "Bad version";

        // The output is opened only after the header checks, so a rejected input leaves an earlier
        // output as it was. An existing file is truncated, a symbolic link as the last path
        // component is refused, and a new file is accessible to its owner only.
        int fd = ::open(Utils::UnicodeToUtf8(out).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return "Can't open output file";
        struct FdCloser
        {
            int fd;
            ~FdCloser() { ::close(fd); }
        } closer{fd};
        if (!WriteFd(fd, "\xEF\xBB\xBF", 3)) return "Can't write BOM to output file";

        // One transform serves the whole file because the key must run on across block borders. A
        // body of 300000 bytes is handled as blocks of 131072, 131072 and 37856 bytes.
        StreamTransform transform(seed);
        const std::size_t c_block = 131072;
        std::vector<std::uint8_t> buf(c_block);
        for (;;)
        {
            std::size_t n = std::fread(buf.data(), 1, c_block, input.get());
            if (n == 0) break;
            transform.ProcessInPlace(buf.data(), n);
            if (!WriteFd(fd, buf.data(), n)) return "Error write block";
            if (n < c_block) break;
        }
        return {};
    }

    // Only the last extension is dropped: "a/x.1.log" becomes "a/x.1_dc.log".
    std::wstring DecodedLogFileName(const std::wstring& in)
    {
        fs::path p(Utils::UnicodeToUtf8(in));
        fs::path res = p.parent_path() / (p.stem().string() + "_dc.log");
        return Utils::Utf8ToUnicode(res.string());
    }

    int LogDecrEntry(const Utils::ArgStringList& args)
    {
        if (args.size() != 1)
        {
            std::cout << "Please, pass encrypted log name as first arg!" << std::endl;
            return -1;
        }
        std::wstring in = Utils::LocaleStringToUnicode(args[0]);
        std::wstring out = DecodedLogFileName(in);
        std::string err = DecodeLogFile(in, out);
        if (err.empty())
            std::cout << "File saved as " << Utils::UnicodeToUtf8(out) << std::endl;
        else
            std::cout << "Error: " << err << std::endl;
        return 0;
    }

    int LogDecrPathEntry(const Utils::ArgStringList& args)
    {
        if (args.size() != 1)
        {
            std::cout << "Please, pass path with encrypted logs as first arg!" << std::endl;
            return -1;
        }
        boost::system::error_code ec;
        fs::path folder(args[0]);
        // With ec passed in, a folder that can't be opened is reported through it instead of by an
        // exception.
        fs::directory_iterator it(folder, ec), end;
        if (ec)
        {
            std::cout << "Error: " << ec.message() << std::endl;
            return 0;
        }
        for (; it != end; it.increment(ec))
        {
            if (ec) break;
            std::string name = it->path().string();
            // The comparison is case-sensitive and looks at the last four characters of the path.
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".log") != 0) continue;
            std::wstring in = Utils::Utf8ToUnicode(name);
            std::wstring out = DecodedLogFileName(in);
            std::string err = DecodeLogFile(in, out);
            if (!err.empty())
            {
                std::cout << "Error: " << err << std::endl;
                break;
            }
            std::cout << "File " << it->path().filename().string() << " saved as " << Utils::UnicodeToUtf8(out) << std::endl;
        }
        return 0;
    }
}
