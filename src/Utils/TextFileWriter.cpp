/*
 * Writes text through a codec into a file opened by the platform layer, and formats times as wide
 * text. The descriptor from OpenFileForWrite is handed to QFile, and QTextStream buffers text on
 * its way there. A failed open or unknown codec is raised from the constructor, so a constructed
 * writer has an open file. DateTimeFormatter is independent of the writer: it builds its locales
 * once and joins their output on each Format call.
 */
#include "Utils/TextFileWriter.h"

#include <cerrno>
#include <fcntl.h>
#include <locale>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QTextCodec>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "ESS/Assert.h"
#include "Platform/PrivateFiles.h"

namespace Utils
{
    TextFileWriter::TextFileWriter(const QString& path, bool append, bool flush, bool timePrefix,
                                   const std::string& codecName)
        : TextFileWriter(path, append, flush, timePrefix, codecName, OpenOptions())
    {
    }

    TextFileWriter::TextFileWriter(const QString& path, bool append, bool flush, bool timePrefix,
                                   const std::string& codecName, const OpenOptions& options)
        : m_path(path), m_file(path), m_flush(flush)
    {
        // The codec is checked first, so a bad name leaves no file behind.
        QTextCodec* codec = nullptr;
        // An empty name is not an error; the stream then keeps its default codec.
        if (!codecName.empty())
        {
            codec = QTextCodec::codecForName(codecName.c_str());
            if (codec == nullptr)
                ESS_THROW_MSG(Error, L"Bad codec " + QString::fromStdString(codecName).toStdWString());
        }

        Platform::FileWriteOptions opt;
        opt.append = append;
        opt.ownedOnly = options.ownedOnly;
        opt.createOnly = options.createOnly;
        int fd = Platform::OpenFileForWrite(QFile::encodeName(path).toStdString(), opt, m_createdNew);
        QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Text;
        if (append) mode |= QIODevice::Append;
        // AutoCloseHandle makes QFile the owner of the descriptor once open succeeds. If it fails,
        // the descriptor is still ours to close, and the file is removed only if this call created
        // it, so an existing file is kept.
        if (fd < 0 || !m_file.open(fd, mode, QFileDevice::AutoCloseHandle))
        {
            if (fd >= 0)
            {
                ::close(fd);
                if (m_createdNew) ::unlink(QFile::encodeName(path).constData());
            }
            ESS_THROW_MSG(Error, L"Can't open file " + path.toStdWString());
        }

        m_stream.setDevice(&m_file);
        if (codec != nullptr) m_stream.setCodec(codec);
        if (timePrefix) m_timeFormat = QStringLiteral("d.MM hh:mm:ss");
        // Limited to new files, because appending would otherwise put a mark in the middle of the
        // text.
        if (m_createdNew) m_stream.setGenerateByteOrderMark(true);
    }

    TextFileWriter::~TextFileWriter()
    {
        // Buffered text has to reach the file before it is closed.
        m_stream.flush();
        m_stream.setDevice(nullptr);
        m_file.close();
    }

    // Adds no time prefix and ignores m_flush, so the text may stay buffered until a later flush
    // or the destructor.
    void TextFileWriter::Write(const QString& text)
    {
        m_stream << text;
    }

    void TextFileWriter::WriteLine(const QString& text)
    {
        if (!m_timeFormat.isEmpty())
            m_stream << QDateTime::currentDateTime().toString(m_timeFormat) << QStringLiteral(": ");
        m_stream << text << '\n';
        if (m_flush) m_stream.flush();
    }

    void TextFileWriter::WriteLine(const std::wstring& text)
    {
        WriteLine(QString::fromStdWString(text));
    }

    void TextFileWriter::Flush()
    {
        m_stream.flush();
    }

    // ------------------------------------------------------------------------------------

    struct DateTimeFormatter::Locales
    {
        std::locale main;
        std::locale date;
        std::locale fraction;
    };

    namespace
    {
        std::locale MakeLocale(const wchar_t* format)
        {
            // The locale takes ownership of the facet and deletes it with its last copy. Each
            // facet carries one format, hence the three locales.
            return std::locale(std::locale::classic(), new boost::posix_time::wtime_facet(format));
        }

        std::wstring FormatWith(const std::locale& loc, const boost::posix_time::ptime& time)
        {
            std::wostringstream s;
            s.imbue(loc);
            s << time;
            return s.str();
        }
    }

    DateTimeFormatter::DateTimeFormatter(bool shortForm, int value)
        : m_value(value),
          m_locales(new Locales{MakeLocale(shortForm ? L"%H:%M:%S" : L"%Y-%m-%d %H:%M:%S"),
                                MakeLocale(shortForm ? L"%m/%d" : L"%m/%d/%Y"), MakeLocale(L"%f")})
    {
    }

    // Defined here because unique_ptr needs the complete Locales type to delete it.
    DateTimeFormatter::~DateTimeFormatter() = default;

    std::wstring DateTimeFormatter::Format(const boost::posix_time::ptime& time) const
    {
        std::wstring res = FormatWith(m_locales->main, time);
        std::wstring frac = FormatWith(m_locales->fraction, time);
        // The fraction is cut to three digits, not rounded: in the short form 09:05:07.123987 on
        // 31 December gives "09:05:07.123 12/31".
        if (!frac.empty()) res += L"." + frac.substr(0, 3);
        res += L" " + FormatWith(m_locales->date, time);
        return res;
    }
}
