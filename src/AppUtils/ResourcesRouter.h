#pragma once

// The process-wide lookup of resource files over an ordered list of roots, which may be
// file-system folders or folders of the compiled-in Qt resources (":/...").

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QString>
#include <boost/filesystem/path.hpp>

namespace CvLogV2
{
    class Log;
    class Tag;
}

namespace AppUtils
{
    class ResourcesRouter
    {
    public:
        // Search filter bits of GetPath.
        enum : int
        {
            c_searchQrc = 1,
            c_searchFileSystem = 2,
        };

        // Once per process; again with the same roots changes nothing, with other roots it
        // is fatal.
        static void Initialize(const std::vector<boost::filesystem::path>& roots);
        // Fatal "g_resourceRouterPtr" before Initialize.
        static ResourcesRouter& Instance();

        explicit ResourcesRouter(const std::vector<boost::filesystem::path>& roots);
        ~ResourcesRouter();

        // The first existing candidate of `path` under the roots (an absolute path is taken
        // as it is); empty when nothing was found. Not for concurrent use.
        QString GetPath(const boost::filesystem::path& path, int filter);

        const std::vector<QString>& Roots() const { return m_paths; }
        // Messages kept while no log is attached (text, tag).
        const std::vector<std::pair<std::wstring, const CvLogV2::Tag*>>& Pending() const { return m_pending; }

    private:
        void Write(const std::wstring& text, const CvLogV2::Tag& tag);

        std::unique_ptr<CvLogV2::Log> m_log;
        std::vector<std::pair<std::wstring, const CvLogV2::Tag*>> m_pending;
        std::vector<QString> m_paths;
    };

    // "qrc:///" -> ":/", "file://..." -> the local path of the URL.
    QString NormalizeResourcePath(const QString& path);
}
