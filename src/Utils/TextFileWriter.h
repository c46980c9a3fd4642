#pragma once

#include <memory>
#include <string>

#include <QFile>
#include <QString>
#include <QTextStream>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "ESS/Exceptions.h"

namespace Utils
{
    // A text file opened for writing with a chosen text codec; one line per WriteLine.
    //
    // The file is opened without following a symbolic link in its last path component and
    // only when it is a regular file (a FIFO or device is refused, never waited on); a file
    // that it creates gets the mode 0600 (logs and crash texts are private). Options can
    // also refuse a file that is not owned by this user or has more than one link, or ask
    // for a file that must not exist yet.
    class TextFileWriter
    {
    public:
        class Error : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        struct OpenOptions
        {
            // An existing file must be a regular file of the effective user with one link.
            bool ownedOnly = false;
            // The file must not exist yet (O_EXCL): nobody can have planted it before.
            bool createOnly = false;
        };

        // Raises Error "Can't open file <path>" or "Bad codec <name>". A file that did not
        // exist before starts with a byte-order mark (for the UTF codecs).
        TextFileWriter(const QString& path, bool append, bool flush, bool timePrefix,
                       const std::string& codecName);
        TextFileWriter(const QString& path, bool append, bool flush, bool timePrefix,
                       const std::string& codecName, const OpenOptions& options);
        ~TextFileWriter();

        TextFileWriter(const TextFileWriter&) = delete;
        TextFileWriter& operator=(const TextFileWriter&) = delete;

        // [time prefix ": "] text "\n" [flush]
        void WriteLine(const QString& text);
        void WriteLine(const std::wstring& text);

        // Writes text without a line end (the owner composes a line itself).
        void Write(const QString& text);
        void Flush();

        QString Path() const { return m_path; }
        // True when the constructor created the file.
        bool CreatedNew() const { return m_createdNew; }

    private:
        QString m_path;
        QFile m_file;
        QTextStream m_stream;
        bool m_flush;
        QString m_timeFormat;
        bool m_createdNew = false;
    };

    // Date and time as wide text with milliseconds:
    // long form "%Y-%m-%d %H:%M:%S.mmm %m/%d/%Y", short form "%H:%M:%S.mmm %m/%d".
    class DateTimeFormatter
    {
    public:
        DateTimeFormatter(bool shortForm, int value);
        ~DateTimeFormatter();
        DateTimeFormatter(const DateTimeFormatter&) = delete;
        DateTimeFormatter& operator=(const DateTimeFormatter&) = delete;

        std::wstring Format(const boost::posix_time::ptime& time) const;
        int Value() const { return m_value; }

    private:
        struct Locales;

        int m_value;
        std::unique_ptr<Locales> m_locales;
    };
}
