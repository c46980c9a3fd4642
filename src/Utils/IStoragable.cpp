#include "Utils/IStoragable.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextCodec>
#include <QTextStream>

#include "ESS/Assert.h"
#include "Utils/StringUtils.h"

namespace Utils
{
    namespace
    {
        QTextCodec* CodecByName(const char* codecName)
        {
            ESS_ASSERT(codecName != 0);
            QTextCodec* pCodec = QTextCodec::codecForName(codecName);
            ESS_ASSERT(pCodec != 0);
            return pCodec;
        }

        [[noreturn]] void RaiseIoError(const ESS::CppLocation& location, const QString& path, const char* reason)
        {
            // Both parts at once, so that a "%2" inside the path stays as it is.
            QString text = QString("%1 - %2").arg(path, QString::fromLatin1(reason));
            ESS::RaiseException<IStoragable::IoError>(location, LocaleStringToUnicode(text.toStdString()),
                                                      nullptr);
        }
    }

    void IStoragable::SaveToFile(const QString& path, const char* codecName) const
    {
        QTextCodec* pCodec = CodecByName(codecName);

        // Until commit() the data goes to a temporary file beside the target; the target is
        // replaced by a rename only when every byte was written. Leaving this scope without
        // commit() (an error, or an exception out of SaveToStream) removes the temporary.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) RaiseIoError(ESS_HERE, path, "can`t open");
        if (!file.resize(0)) RaiseIoError(ESS_HERE, path, "can`t resize");
        {
            QTextStream stream(&file);
            stream.setCodec(pCodec);
            SaveToStream(stream);
            stream.flush();
            if (stream.status() != QTextStream::Ok) file.cancelWriting();
        }
        if (!file.commit()) RaiseIoError(ESS_HERE, path, "can`t write");
    }

    void IStoragable::LoadFromFile(const QString& path, const char* codecName)
    {
        QTextCodec* pCodec = CodecByName(codecName);

        if (!path.startsWith(":/") && !QFileInfo(path).isFile()) RaiseIoError(ESS_HERE, path, "isn`t a file");

        QFile file(path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) RaiseIoError(ESS_HERE, path, "can`t open");

        QTextStream stream(&file);
        stream.setCodec(pCodec);
        LoadFromStream(stream);
    }

    int StringList::SaveToStream(QTextStream& stream) const
    {
        for (const QString& s : *this) stream << s << Qt::endl;
        return static_cast<int>(size());
    }

    void StringList::LoadFromStream(QTextStream& stream)
    {
        clear();
        while (true)
        {
            QString line = stream.readLine();
            if (line.isNull()) break;
            append(line);
        }
    }
}
