#include "AppUtils/AppPaths.h"

#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include "Platform/PrivateFiles.h"
#include "WinEmu/UserDataPath.h"
#include "Utils/DebugLogFile.h"
#include "Utils/StringUtils.h"

namespace fs = boost::filesystem;

namespace AppUtils
{
    namespace
    {
        const wchar_t* const c_bridgeFolder = L"Bridge";
        const wchar_t* const c_vdiFolder = L"CvSpVdiModule";
        const wchar_t* const c_vdiQuellixFolder = L"CvAppVdiModule";
        const wchar_t* const c_crashReports = L"CrashReports";

        bool IsVdiMode(TarselAppMode mode)
        {
            return mode == TarselAppMode::VdiModule || mode == TarselAppMode::VdiModuleQuellix;
        }

        // Boost's stream form of a path: in double quotes, '&' escaping '"' and '&'.
        std::string QuotedPath(const fs::path& p)
        {
            std::string out = "\"";
            for (char c : p.string())
            {
                if (c == '"' || c == '&') out += '&';
                out += c;
            }
            return out + "\"";
        }
    }

    std::string TryCreateDirectories(const fs::path& path)
    {
        if (path.empty()) return "Path is empty.";
        const int error = Platform::MakePrivateFolder(path.string(), std::string());
        if (error == 0) return {};
        return fmt::format("Unable to create path \"{}\" with error {} \"{}\"", QuotedPath(path), error,
                           std::generic_category().message(error));
    }

    void CreatePath(const fs::path& path, bool throwOnFailure)
    {
        if (path.empty()) throw std::runtime_error("Path is empty.");
        const int c_attempts = 3;
        std::string error;
        for (int attempt = 1; attempt <= c_attempts; ++attempt)
        {
            boost::system::error_code ec;
            fs::file_status st = fs::status(path, ec);
            if (!ec && fs::exists(st)) return;
            error = TryCreateDirectories(path);
            if (error.empty()) return;
            if (throwOnFailure && attempt == c_attempts) throw std::runtime_error(error);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The VDI modes go on without the folder; say so, or the missing logs and crash
        // reports would go unexplained.
        Utils::DebugLogFile::Write(Utils::LocaleStringToUnicode("CreatePath: " + error), false);
    }

    std::wstring SanitizeName(const std::wstring& name)
    {
        std::wstring out;
        for (wchar_t c : name)
        {
            if (c == L' ' || (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'))
                out += c;
        }
        return out;
    }

    AppPaths::AppPaths(const std::wstring& companyName, const std::wstring& appName, const std::wstring& appDataName,
                       TarselAppMode mode, const std::wstring& subPath)
        : m_mode(mode), m_subPath(subPath)
    {
        const std::wstring userData = Platform::GetUserDataPath();
        if (userData.empty()) throw std::runtime_error("Unable to obtain user's path");
        fs::path w(userData);
        m_privateRoot = w;

        m_companyName = SanitizeName(companyName);
        if (!m_companyName.empty()) w /= m_companyName;
        const bool mustCreate = !IsVdiMode(mode);
        CreatePath(w, mustCreate);

        m_appName = SanitizeName(appName);
        m_appDataName = SanitizeName(appDataName);
        if (m_appName != m_appDataName)
        {
            w /= m_appName;
            CreatePath(w, mustCreate);
        }

        if (appDataName.size() > 1 && appDataName[0] == L':')
        {
            m_basePath = fs::path(appDataName.substr(1));
            m_appDataName = m_basePath.filename().wstring();
            m_privateRoot = m_basePath;
        }
        else
        {
            if (!m_appDataName.empty()) w /= m_appDataName;
            m_basePath = w;
        }
        CreatePath(m_basePath, mustCreate);

        switch (mode)
        {
        case TarselAppMode::Bridge: CreatePath(BridgeDataPath(), mustCreate); break;
        case TarselAppMode::VdiModule: CreatePath(VdiDataPath(), mustCreate); break;
        case TarselAppMode::VdiModuleQuellix: CreatePath(VdiQuellixDataPath(), mustCreate); break;
        default: break;
        }
    }

    fs::path AppPaths::WithSub(const fs::path& p) const
    {
        return m_subPath.empty() ? p : p / m_subPath;
    }

    fs::path AppPaths::BridgeDataPath() const { return WithSub(m_basePath / c_bridgeFolder); }
    fs::path AppPaths::VdiDataPath() const { return WithSub(m_basePath / c_vdiFolder); }
    fs::path AppPaths::VdiQuellixDataPath() const { return WithSub(m_basePath / c_vdiQuellixFolder); }

    fs::path AppPaths::DataPath() const
    {
        switch (m_mode)
        {
        case TarselAppMode::Softphone: return m_basePath;
        case TarselAppMode::Bridge: return BridgeDataPath();
        case TarselAppMode::VdiModule: return VdiDataPath();
        case TarselAppMode::VdiModuleQuellix: return VdiQuellixDataPath();
        }
        throw std::runtime_error("Incorrect running mode.");
    }

    fs::path AppPaths::BaseReportPath() const { return m_basePath / c_crashReports; }
    fs::path AppPaths::VdiReportPath() const { return VdiDataPath() / c_crashReports; }
    fs::path AppPaths::VdiQuellixReportPath() const { return VdiQuellixDataPath() / c_crashReports; }
    fs::path AppPaths::ReportPath() const { return DataPath() / c_crashReports; }

    std::string AppPaths::MakePrivate(const fs::path& folder) const
    {
        if (folder.empty()) return "Path is empty.";
        const fs::path root = m_privateRoot.lexically_normal();
        const fs::path target = folder.lexically_normal();
        auto r = root.begin();
        auto t = target.begin();
        for (; r != root.end() && t != target.end() && *r == *t; ++r, ++t)
        {
        }
        // A trailing separator of the root reads as a last "." component.
        const bool below = r == root.end() || (std::next(r) == root.end() && r->string() == ".");
        fs::path base = target;
        fs::path sub;
        if (below)
        {
            base = m_privateRoot;
            for (; t != target.end(); ++t) sub /= *t;
        }
        std::string reason;
        if (Platform::MakePrivateFolder(base.string(), sub.string(), &reason) == 0) return {};
        return reason;
    }

    std::wstring AppPaths::Describe() const
    {
        const fs::path data = DataPath();
        const fs::path report = ReportPath();
        return fmt::format(L"mode: {}\ncompanyName: {}\nappName: {}\nappDataName: {}\ndataPath: {}\nreportPath: {}\n",
                           Utils::LocaleStringToUnicode(ToString(m_mode)), m_companyName, m_appName, m_appDataName,
                           data.wstring(), report.wstring());
    }
}
