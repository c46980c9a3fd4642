#pragma once

// Keeps a folder of log files within limits: the newest matching files stay up to a count
// and a total size, the older ones are removed.

#include <cstdint>
#include <string>
#include <vector>

#include <QRegExp>
#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

namespace AppUtils
{
    // One cleaning rule.
    struct CleanFilesParams
    {
        CleanFilesParams();

        boost::filesystem::path m_dirPath;
        // Newest matching files to keep; 0: no count limit.
        std::int32_t m_remainFilesCnt = 0;
        // Total size of the kept files in MiB; 0: no size limit.
        std::uint32_t m_maxFilesSizeMb = 0;
        // Candidates (empty: every file); case-insensitive, matches anywhere in the name.
        QRegExp m_rxFileMask;
        // Never touched (empty: nothing skipped).
        QRegExp m_rxFileSkip;
        // Also the files of the folders below the rule's folder.
        bool m_recursive = true;

        // {"path", "max_cnt", "max_size_mb", "regexp_mask", "regexp_skip"}; none when the text
        // is empty, no JSON object or has no "path". A count or size that is no unsigned
        // number raises the conversion error of the JSON tree.
        static boost::optional<CleanFilesParams> FromJson(const std::wstring& json);
        std::wstring ToString() const;
        // Decided on the last component of the path.
        bool Accepts(const boost::filesystem::path& path) const;
    };

    // Where a rule may act. The rule's folder must lie inside one of the roots (after
    // resolving links and ".."); the files listed are never removed.
    struct CleanFilesScope
    {
        std::vector<boost::filesystem::path> m_allowedRoots;
        std::vector<boost::filesystem::path> m_protectedFiles;
    };

    // Number of removed files, or -1 when the rule is invalid, its folder is missing or lies
    // outside the allowed roots. Only regular files are removed; symbolic links are neither
    // followed nor removed.
    int CleanFiles(const CleanFilesParams& params, const CleanFilesScope& scope);
    // The rule's own folder is the only root.
    int CleanFiles(const CleanFilesParams& params);
}
