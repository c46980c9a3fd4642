#include "AppUtils/CleanFiles.h"

#include <ctime>
#include <functional>
#include <map>

#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogTagV2.h"
#include "Utils/FileSystem.h"
#include "Utils/JsonNode.h"
#include "Utils/StringUtils.h"

namespace fs = boost::filesystem;

namespace AppUtils
{
    namespace
    {
        class TagLogCleaner : public CvLogV2::UserTag
        {
        };

        const CvLogV2::Tag& CleanerTag()
        {
            static TagLogCleaner tag;
            return tag;
        }

        const CvLogV2::Tag& WarningTag() { return CvLogV2::LegacyTags::Instance().Warning; }

        CvLogV2::Log& Root() { return CvLogV2::GetRootLog(); }

        QRegExp MakeRx(const std::wstring& pattern)
        {
            return QRegExp(QString::fromStdWString(pattern), Qt::CaseInsensitive, QRegExp::RegExp);
        }

        bool Matches(const QRegExp& rx, const QString& name)
        {
            QRegExp copy(rx);  // indexIn keeps match state
            return copy.indexIn(name, 0) >= 0;
        }

        // Newest first; equal times keep the order in which they were found.
        using Candidates = std::multimap<std::time_t, fs::path, std::greater<std::time_t>>;

        void CollectFiles(const fs::path& dir, const CleanFilesParams& params, Candidates& out, int depth)
        {
            // Links are not followed, so the walk cannot loop; this only bounds odd trees.
            const int c_maxDepth = 64;
            if (depth > c_maxDepth) return;
            boost::system::error_code ec;
            fs::directory_iterator it(dir, ec);
            if (ec) return;
            for (; it != fs::directory_iterator(); it.increment(ec))
            {
                if (ec) break;
                const fs::path p = it->path();
                boost::system::error_code sec;
                const fs::file_status st = fs::symlink_status(p, sec);
                if (sec || fs::is_symlink(st)) continue;
                if (fs::is_directory(st))
                {
                    if (params.m_recursive) CollectFiles(p, params, out, depth + 1);
                    continue;
                }
                if (!fs::is_regular_file(st)) continue;
                if (!params.Accepts(p))
                {
                    Root().Add(CleanerTag(), L"Skip file: {}", p.wstring());
                    continue;
                }
                boost::system::error_code tec;
                const std::time_t t = fs::last_write_time(p, tec);
                if (!tec) out.emplace(t, p);
            }
        }

        bool IsProtected(const fs::path& p, const CleanFilesScope& scope)
        {
            for (const auto& f : scope.m_protectedFiles)
            {
                boost::system::error_code ec;
                if (fs::equivalent(p, f, ec) && !ec) return true;
            }
            return false;
        }

        // Removes a regular file only; a link or folder put in its place meanwhile stays.
        bool RemoveRegular(const fs::path& p)
        {
            boost::system::error_code ec;
            const fs::file_status st = fs::symlink_status(p, ec);
            if (ec || !fs::is_regular_file(st)) return false;
            return fs::remove(p, ec) && !ec;
        }

        int RemoveOldFiles(std::int32_t count, std::int64_t limit, const Candidates& files, const CleanFilesScope& scope)
        {
            int removed = 0;
            std::int64_t budget = limit;
            const bool countLimit = count != 0;
            for (const auto& item : files)
            {
                const fs::path& p = item.second;
                boost::system::error_code ec;
                const fs::file_status st = fs::symlink_status(p, ec);
                if (ec || !fs::exists(st))
                {
                    Root().Add(WarningTag(), L"File doesn'e exist: {}", p.wstring());
                    continue;
                }
                // The current log file keeps its place in the count and the size budget.
                const bool keep = IsProtected(p, scope);
                if (countLimit)
                {
                    --count;
                    if (count < 0 && !keep)
                    {
                        Root().Add(CleanerTag(), "Removing by cnt: {}", p.string());
                        if (RemoveRegular(p))
                        {
                            ++removed;
                            continue;
                        }
                        Root().Add(WarningTag(), L"Cannot remove the file by cnt: {}", p.wstring());
                    }
                }
                if (limit != 0)
                {
                    boost::system::error_code sec;
                    const std::uintmax_t size = fs::file_size(p, sec);
                    if (!sec) budget -= static_cast<std::int64_t>(size);
                    if (budget < 0 && !keep)
                    {
                        Root().Add(CleanerTag(), "Removing by size: {}", p.string());
                        if (RemoveRegular(p))
                            ++removed;
                        else
                            Root().Add(WarningTag(), L"Cannot remove the file by size: {}", p.wstring());
                    }
                }
            }
            return removed;
        }

        // True when `inner` is `root` or lies below it (both already resolved).
        bool IsWithin(const fs::path& inner, const fs::path& root)
        {
            auto i = inner.begin();
            for (auto r = root.begin(); r != root.end(); ++r, ++i)
            {
                if (i == inner.end() || *i != *r) return false;
            }
            return true;
        }

        bool InsideRoots(const fs::path& dir, const CleanFilesScope& scope)
        {
            boost::system::error_code ec;
            const fs::path real = fs::canonical(dir, ec);
            if (ec) return false;
            for (const auto& root : scope.m_allowedRoots)
            {
                boost::system::error_code rec;
                const fs::path realRoot = fs::canonical(root, rec);
                if (!rec && IsWithin(real, realRoot)) return true;
            }
            return false;
        }
    }

    CleanFilesParams::CleanFilesParams()
        : m_rxFileMask(QString(), Qt::CaseInsensitive, QRegExp::RegExp),
          m_rxFileSkip(QString(), Qt::CaseInsensitive, QRegExp::RegExp)
    {
    }

    boost::optional<CleanFilesParams> CleanFilesParams::FromJson(const std::wstring& json)
    {
        if (json.empty() || !Utils::JsonNode::IsValid(json)) return boost::none;
        std::unique_ptr<Utils::JsonNode> root;
        try
        {
            root = std::make_unique<Utils::JsonNode>(json);
        }
        catch (const Utils::JsonNode::Error&)
        {
            // Valid JSON whose root is no object (a bare number or text) gives no rule.
            return boost::none;
        }
        Utils::JsonNode::Ptr path = root->FindByPath(L"path");
        if (!path)
        {
            Root().Add(WarningTag(), L"There is no path in JSON: {}", json);
            return boost::none;
        }
        CleanFilesParams p;
        p.m_dirPath = fs::path(path->AsString());
        if (auto n = root->FindByPath(L"max_cnt")) p.m_remainFilesCnt = static_cast<std::int32_t>(static_cast<std::uint32_t>(n->AsUInt()));
        if (auto n = root->FindByPath(L"max_size_mb")) p.m_maxFilesSizeMb = static_cast<std::uint32_t>(n->AsUInt());
        if (auto n = root->FindByPath(L"regexp_mask")) p.m_rxFileMask = MakeRx(n->AsString());
        if (auto n = root->FindByPath(L"regexp_skip")) p.m_rxFileSkip = MakeRx(n->AsString());
        return p;
    }

    std::wstring CleanFilesParams::ToString() const
    {
        const std::wstring cnt = m_remainFilesCnt == 0 ? L"all" : std::to_wstring(static_cast<std::uint32_t>(m_remainFilesCnt));
        const std::wstring size = m_maxFilesSizeMb == 0 ? L"no limit" : std::to_wstring(m_maxFilesSizeMb);
        return fmt::format(L"DirPath: {}\nRemainFilesCnt: {}\nMaxFilesSizeMb: {}\nRxFileMask: {}\nRxFileSkip: {}",
                           m_dirPath.wstring(), cnt, size, m_rxFileMask.pattern().toStdWString(),
                           m_rxFileSkip.pattern().toStdWString());
    }

    bool CleanFilesParams::Accepts(const fs::path& path) const
    {
        const QString name = QString::fromStdWString(path.filename().wstring());
        if (!m_rxFileSkip.pattern().isEmpty() && Matches(m_rxFileSkip, name)) return false;
        return m_rxFileMask.pattern().isEmpty() || Matches(m_rxFileMask, name);
    }

    int CleanFiles(const CleanFilesParams& params, const CleanFilesScope& scope)
    {
        Root().Add(CleanerTag(), L"CleanFiles");
        Root().Add(CleanerTag(), L"{}", params.ToString());
        if (params.m_dirPath.empty() || (!params.m_rxFileMask.pattern().isEmpty() && !params.m_rxFileMask.isValid()) ||
            (!params.m_rxFileSkip.pattern().isEmpty() && !params.m_rxFileSkip.isValid()))
        {
            Root().Add(WarningTag(), L"CleanFiles: Invalid data");
            return -1;
        }
        boost::system::error_code ec;
        if (!Utils::PathExists(params.m_dirPath) || !fs::is_directory(fs::status(params.m_dirPath, ec)) || ec)
        {
            Root().Add(WarningTag(), L"CleanFiles: path doesn't exist or it isn't directory: {}", params.m_dirPath.wstring());
            return -1;
        }
        if (!InsideRoots(params.m_dirPath, scope))
        {
            Root().Add(CvLogV2::LegacyTags::Instance().Error, L"CleanFiles: refused, the folder lies outside the log folders: {}",
                       params.m_dirPath.wstring());
            return -1;
        }
        Candidates files;
        CollectFiles(params.m_dirPath, params, files, 0);
        const std::int64_t limit = static_cast<std::int64_t>(params.m_maxFilesSizeMb) * 1048576;
        return RemoveOldFiles(params.m_remainFilesCnt, limit, files, scope);
    }

    int CleanFiles(const CleanFilesParams& params)
    {
        CleanFilesScope scope;
        scope.m_allowedRoots.push_back(params.m_dirPath);
        return CleanFiles(params, scope);
    }
}
