#include "AppUtils/ResourcesRouter.h"

#include <QFileInfo>
#include <QMutex>
#include <QUrl>

#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogTagV2.h"
#include "ESS/Assert.h"

namespace AppUtils
{
    namespace
    {
        class TagAccess : public CvLogV2::UserTag
        {
        };

        const CvLogV2::Tag& AccessTag()
        {
            static TagAccess tag;
            return tag;
        }

        QMutex g_routerMutex;
        std::unique_ptr<ResourcesRouter> g_resourceRouterPtr;

        QString ToQString(const boost::filesystem::path& p)
        {
            return QString::fromStdWString(p.wstring());
        }

        QString KindTest(const QString& x, int filter)
        {
            const bool qrc = x.startsWith(QLatin1String(":/"));
            if ((filter & ResourcesRouter::c_searchFileSystem) && !qrc) return x;
            if ((filter & ResourcesRouter::c_searchQrc) && qrc) return x;
            return QString();
        }
    }

    QString NormalizeResourcePath(const QString& path)
    {
        QString s = path;
        if (s.startsWith(QLatin1String("qrc:///"))) s.replace(QLatin1String("qrc:///"), QLatin1String(":/"));
        if (s.startsWith(QLatin1String("file://"))) s = QUrl(s, QUrl::TolerantMode).toLocalFile();
        return s;
    }

    ResourcesRouter::ResourcesRouter(const std::vector<boost::filesystem::path>& roots)
    {
        std::wstring text = L"ResourcesRouter paths: \n";
        for (const auto& r : roots)
        {
            m_paths.push_back(ToQString(r));
            text += L"   " + r.wstring() + L"\n";
        }
        Write(text, AccessTag());
    }

    ResourcesRouter::~ResourcesRouter() = default;

    void ResourcesRouter::Write(const std::wstring& text, const CvLogV2::Tag& tag)
    {
        if (m_log)
            m_log->Add(tag, L"{}", text);
        else
            m_pending.emplace_back(text, &tag);
    }

    QString ResourcesRouter::GetPath(const boost::filesystem::path& path, int filter)
    {
        QString result;
        const QString d = NormalizeResourcePath(ToQString(path));
        if (QFileInfo(d).isAbsolute() || d.startsWith(QLatin1String(":/")))
        {
            result = KindTest(d, filter);
        }
        else
        {
            for (const QString& root : m_paths)
            {
                const QString candidate =
                    KindTest(NormalizeResourcePath(ToQString(boost::filesystem::path(root.toStdWString()) / path)), filter);
                if (!candidate.isEmpty() && QFileInfo(candidate).exists())
                {
                    result = candidate;
                    break;
                }
            }
        }
        const bool found = !result.isEmpty() && QFileInfo(result).exists();
        std::wstring line = L"GetPath \"" + path.wstring() + L"\"";
        line += found ? L" -> \"" + result.toStdWString() + L"\"" : std::wstring(L" NOT FOUND");
        line += L", search filter " + std::to_wstring(filter);
        Write(line, found ? AccessTag() : CvLogV2::LegacyTags::Instance().Warning);
        return result;
    }

    void ResourcesRouter::Initialize(const std::vector<boost::filesystem::path>& roots)
    {
        QMutexLocker lock(&g_routerMutex);
        if (!g_resourceRouterPtr)
        {
            g_resourceRouterPtr = std::make_unique<ResourcesRouter>(roots);
            return;
        }
        const auto& have = g_resourceRouterPtr->m_paths;
        bool same = have.size() == roots.size();
        for (std::size_t i = 0; same && i < roots.size(); ++i) same = have[i] == ToQString(roots[i]);
        if (!same) ESS_ASSERT(0 && "Second initialization of ResourcesRouter with different path set");
    }

    ResourcesRouter& ResourcesRouter::Instance()
    {
        QMutexLocker lock(&g_routerMutex);
        ESS_ASSERT(g_resourceRouterPtr);
        return *g_resourceRouterPtr;
    }
}
