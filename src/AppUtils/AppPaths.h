#pragma once

// The per-user folder tree of a running mode: worked out and created once at set-up, then
// read-only.

#include <string>

#include <boost/filesystem/path.hpp>

#include "AppUtils/TarselAppMode.h"

namespace AppUtils
{
    // Makes sure the folder exists: up to 3 attempts, 50 ms apart. Raises std::runtime_error
    // "Path is empty." for an empty path and, with throwOnFailure, the creation error after
    // the third attempt.
    void CreatePath(const boost::filesystem::path& path, bool throwOnFailure);
    // Creates the folder and its missing parents (new ones 0700, for this user alone); the
    // error text, empty on success.
    std::string TryCreateDirectories(const boost::filesystem::path& path);
    // Keeps blanks, ASCII digits and ASCII letters only.
    std::wstring SanitizeName(const std::wstring& name);

    class AppPaths
    {
    public:
        // Raises std::runtime_error "Unable to obtain user's path" without a user data folder,
        // and the creation error when a folder of the Softphone or Bridge mode cannot be made.
        AppPaths(const std::wstring& companyName, const std::wstring& appName, const std::wstring& appDataName,
                 TarselAppMode mode, const std::wstring& subPath);

        // The data folder of the mode; std::runtime_error "Incorrect running mode." otherwise.
        boost::filesystem::path DataPath() const;
        boost::filesystem::path BridgeDataPath() const;
        boost::filesystem::path VdiDataPath() const;
        boost::filesystem::path VdiQuellixDataPath() const;

        boost::filesystem::path BaseReportPath() const;
        boost::filesystem::path VdiReportPath() const;
        boost::filesystem::path VdiQuellixReportPath() const;
        // The crash-report folder of the running mode: its data folder joined with
        // "CrashReports"; std::runtime_error "Incorrect running mode." as DataPath.
        boost::filesystem::path ReportPath() const;

        std::wstring Describe() const;

        // Makes `folder` for this user's files alone. Below the user data folder (or the
        // explicit base folder) every folder from there down is made 0700, or must be a
        // folder of this user that nobody else can change: not a link, not another user's,
        // not writable by others (Platform::MakePrivateFolder). A folder elsewhere (one the
        // configuration names) is made where missing and taken as it is. Returns the reason
        // it was refused, empty on success; nothing must be written there then.
        std::string MakePrivate(const boost::filesystem::path& folder) const;

        const boost::filesystem::path& BasePath() const { return m_basePath; }
        TarselAppMode Mode() const { return m_mode; }
        const std::wstring& CompanyName() const { return m_companyName; }
        const std::wstring& AppName() const { return m_appName; }
        const std::wstring& AppDataName() const { return m_appDataName; }
        const std::wstring& SubPath() const { return m_subPath; }

    private:
        boost::filesystem::path WithSub(const boost::filesystem::path& p) const;

        boost::filesystem::path m_basePath;
        // Where the tree of our own folders begins: the user data folder, or the explicit
        // base folder.
        boost::filesystem::path m_privateRoot;
        TarselAppMode m_mode;
        std::wstring m_companyName;
        std::wstring m_appName;
        std::wstring m_appDataName;
        std::wstring m_subPath;
    };
}
