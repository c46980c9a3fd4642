#pragma once

// Constant facts about the build the program runs in: names, version and build number, the
// build server's job or the developer machine, git branch and commit, compile time.

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

namespace AppUtils
{
    // "major.minor.patch.build"; raises ESS::Exception "Bad parsed size!" for another count
    // of parts and BadLexicalCast for a part that is no unsigned number.
    struct AppVersion
    {
        explicit AppVersion(const std::string& text);

        std::uint32_t m_major = 0;
        std::uint32_t m_minor = 0;
        std::uint32_t m_patch = 0;
        std::uint32_t m_build = 0;
    };

    struct BuildInfo
    {
        std::string m_productName;
        std::string m_programName;
        std::string m_version;
        std::string m_brandName;
        std::string m_ciJobName;
        std::string m_buildMachine;
        std::string m_gitHash;
        std::string m_gitBranch;
        std::string m_reserved;
        std::uint32_t m_buildNumber = 0;
        // 0 marks a developer build.
        std::uint32_t m_ciBuildId = 0;
        // Compiler date and time texts of the build ("Oct 31 2023", "20:06:21").
        std::string m_compileDate;
        std::string m_compileTime;
        // Scheme and host of the build server, before "/job/".
        std::string m_ciServer;
    };

    class AppBuildInfo
    {
    public:
        // The facts of this build; fatal when its full version does not parse.
        AppBuildInfo();
        // Other facts, for checking the rendering; the same version check.
        explicit AppBuildInfo(const BuildInfo& info);

        std::string FullVersion() const;
        std::string BuildKind() const;
        std::string ToString(bool placeholders) const;
        // The build's page on the build server; empty for a developer build.
        std::string CiBuildUrl() const;

        const BuildInfo& Info() const { return *m_info; }

    private:
        void CheckVersion() const;

        boost::shared_ptr<const BuildInfo> m_info;
    };
}
