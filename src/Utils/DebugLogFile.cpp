/*
 * Writes debug lines to a redirect function or, without one, to a text file in the temporary
 * folder. The first Write that finds no redirect opens the file, under a fixed name or else a
 * random one. That attempt is made once; if it fails, later lines are dropped silently. One mutex
 * guards the file object, the first-use flag and the redirect, and Write holds it during the whole
 * output, so lines from several threads do not mix.
 */
#include "Utils/DebugLogFile.h"

#include <memory>
#include <mutex>
#include <random>

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "ESS/Assert.h"
#include "Utils/ExeName.h"
#include "Utils/TextFileWriter.h"

namespace Utils
{
    namespace
    {
        struct FileObject
        {
            std::unique_ptr<TextFileWriter> writer;
            DateTimeFormatter formatter{false, 3};
        };

        std::mutex g_mutex;
        FileObject* g_pFile = nullptr;    // never destroyed before the process ends
        bool g_firstUseDone = false;
        DebugLogFile::Redirect* g_pRedirect = nullptr;

        QString RandomSuffix()
        {
            static const char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
            std::random_device rd;
            // The array has 36 characters and a terminating zero, so sizeof is 37 and the
            // inclusive upper bound is 35, the last character.
            std::uniform_int_distribution<int> pick(0, sizeof(chars) - 2);
            QString s;
            for (int i = 0; i < 12; ++i) s += QLatin1Char(chars[pick(rd)]);
            return s;
        }

        std::unique_ptr<TextFileWriter> OpenWriter(const QString& path)
        {
            TextFileWriter::OpenOptions owned;
            owned.ownedOnly = true;
            try
            {
                return std::make_unique<TextFileWriter>(path, true, true, false, "UTF-8", owned);
            }
            catch (const std::exception&)
            {
            }
            // The fixed name is taken: a fresh name nobody could have predicted or planted.
            QFileInfo fi(path);
            TextFileWriter::OpenOptions fresh;
            fresh.createOnly = true;
            // A failure unrelated to the name, such as a folder that cannot be written, uses up
            // all eight tries and ends in null.
            for (int i = 0; i < 8; ++i)
            {
                // For debug_log_tool.txt this gives debug_log_tool-, twelve random characters and
                // .txt.
                QString alt = fi.dir().filePath(fi.completeBaseName() + "-" + RandomSuffix() + "." + fi.suffix());
                try
                {
                    return std::make_unique<TextFileWriter>(alt, true, true, false, "UTF-8", fresh);
                }
                catch (const std::exception&)
                {
                }
            }
            return nullptr;
        }

        void CreateFileObject()
        {
            ESS_ASSERT(g_pFile == 0);
            QString exe = QFileInfo(QString::fromStdWString(ExeName::Instance().Path())).completeBaseName();
            QString path = DebugLogFile::DefaultPath(exe);
            if (path.isEmpty()) return;
            std::unique_ptr<TextFileWriter> writer = OpenWriter(path);
            if (!writer) return;
            g_pFile = new FileObject;
            g_pFile->writer = std::move(writer);
        }
    }

    void DebugLogFile::Write(const std::wstring& text, bool withTime)
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // The redirect gets the bare text, without the time. It runs under a non-recursive mutex,
        // so it must not call Write, SetRedirect or OpenedPath.
        if (g_pRedirect != nullptr)
        {
            (*g_pRedirect)(text);
            return;
        }
        if (!g_firstUseDone)
        {
            // Set before the attempt, so that a failure or an exception there is not repeated with
            // each line.
            g_firstUseDone = true;
            CreateFileObject();
        }
        if (g_pFile == nullptr) return;

        std::wstring line;
        if (withTime)
            line = g_pFile->formatter.Format(boost::posix_time::microsec_clock::local_time()) + L": ";
        line += text;
        g_pFile->writer->WriteLine(line);
    }

    void DebugLogFile::SetRedirect(const Redirect& fn)
    {
        ESS_ASSERT(fn);
        std::lock_guard<std::mutex> lock(g_mutex);
        Redirect* old = g_pRedirect;
        // If this allocation throws, the old redirect stays in place. The lock ensures that no
        // Write is still running the old one when it is deleted.
        g_pRedirect = new Redirect(fn);
        delete old;
    }

    QString DebugLogFile::DefaultPath(const QString& exeBaseName)
    {
        // Qt answers an empty text when $TMPDIR names no folder: then there is no path, not
        // a name relative to the current folder.
        QString tmp = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
        if (tmp.isEmpty() || QDir::isRelativePath(tmp)) return QString();
        return QDir(tmp).filePath("debug_log_" + exeBaseName + ".txt");
    }

    QString DebugLogFile::OpenedPath()
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        return g_pFile != nullptr ? g_pFile->writer->Path() : QString();
    }
}
