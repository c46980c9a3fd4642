#pragma once

// Objects written to and read from a text file through a QTextStream with a named codec.
// The file handling is here once; the stream format belongs to each implementation.

#include <QString>
#include <QStringList>

#include "ESS/Exceptions.h"
#include "Utils/IBasicInterface.h"

class QTextStream;

namespace Utils
{
    class IStoragable : public IBasicInterface
    {
    public:
        // "%1 - %2": the path and the reason ("isn`t a file", "can`t open", "can`t resize",
        // "can`t write").
        class IoError : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        // Returns what the implementation reports (StringList: the number of lines).
        virtual int SaveToStream(QTextStream& stream) const = 0;
        // Replaces the object's content with what the stream holds.
        virtual void LoadFromStream(QTextStream& stream) = 0;

        // Writes a temporary file in the folder of `path` and renames it over `path` only when
        // everything was written, so a failed save leaves the old file as it was. A symbolic
        // link at `path` is followed: its target is replaced, the link stays.
        void SaveToFile(const QString& path, const char* codecName) const;

        // A path beginning with ":/" (a Qt resource) skips the is-a-file check. On failure the
        // object is unchanged.
        void LoadFromFile(const QString& path, const char* codecName);
    };

    // A list of lines; stored as one line per string.
    class StringList : public QStringList, public IStoragable
    {
    public:
        StringList() = default;
        StringList(const QStringList& other) : QStringList(other) {}

        int SaveToStream(QTextStream& stream) const override;
        void LoadFromStream(QTextStream& stream) override;
    };
}
