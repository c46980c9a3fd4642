#include "AppUtils/AppBuildInfo.h"

#include <vector>

#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include "ESS/Assert.h"
#include "Utils/Tr.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtils.h"

// The build writes these (src/AppUtils/CMakeLists.txt); the fallbacks keep a file compiled
// outside that build usable as a developer build.
#ifndef SONOREL_VERSION
#define SONOREL_VERSION "0.0.0"
#endif
#ifndef SONOREL_BUILD_NUMBER
#define SONOREL_BUILD_NUMBER 0
#endif
#ifndef SONOREL_CI_BUILD_ID
#define SONOREL_CI_BUILD_ID 0
#endif
#ifndef SONOREL_CI_JOB_NAME
#define SONOREL_CI_JOB_NAME ""
#endif
#ifndef SONOREL_CI_SERVER
#define SONOREL_CI_SERVER ""
#endif
#ifndef SONOREL_BUILD_MACHINE
#define SONOREL_BUILD_MACHINE ""
#endif
#ifndef SONOREL_GIT_HASH
#define SONOREL_GIT_HASH ""
#endif
#ifndef SONOREL_GIT_BRANCH
#define SONOREL_GIT_BRANCH ""
#endif
#ifndef SONOREL_PRODUCT_NAME
#define SONOREL_PRODUCT_NAME "Sonorel"
#endif
#ifndef SONOREL_BRAND_NAME
#define SONOREL_BRAND_NAME "Sonorel"
#endif

namespace AppUtils
{
    namespace
    {
        BuildInfo ThisBuild()
        {
            BuildInfo info;
            info.m_productName = SONOREL_PRODUCT_NAME;
            info.m_programName = SONOREL_PRODUCT_NAME;
            info.m_version = SONOREL_VERSION;
            info.m_brandName = SONOREL_BRAND_NAME;
            info.m_ciJobName = SONOREL_CI_JOB_NAME;
            info.m_buildMachine = SONOREL_BUILD_MACHINE;
            info.m_gitHash = SONOREL_GIT_HASH;
            info.m_gitBranch = SONOREL_GIT_BRANCH;
            info.m_buildNumber = SONOREL_BUILD_NUMBER;
            info.m_ciBuildId = SONOREL_CI_BUILD_ID;
            info.m_compileDate = __DATE__;
            info.m_compileTime = __TIME__;
            info.m_ciServer = SONOREL_CI_SERVER;
            return info;
        }
    }

    AppVersion::AppVersion(const std::string& text)
    {
        std::vector<std::string> parts;
        Utils::Split(parts, text, ".");
        if (parts.size() != 4) ESS_THROW_MSG(ESS::Exception, L"Bad parsed size!");
        m_major = LexicalCastImpl<unsigned int>(parts[0]);
        m_minor = LexicalCastImpl<unsigned int>(parts[1]);
        m_patch = LexicalCastImpl<unsigned int>(parts[2]);
        m_build = LexicalCastImpl<unsigned int>(parts[3]);
    }

    AppBuildInfo::AppBuildInfo() : m_info(boost::make_shared<const BuildInfo>(ThisBuild()))
    {
        CheckVersion();
    }

    AppBuildInfo::AppBuildInfo(const BuildInfo& info) : m_info(boost::make_shared<const BuildInfo>(info))
    {
        CheckVersion();
    }

    void AppBuildInfo::CheckVersion() const
    {
        try
        {
            AppVersion version(FullVersion());
        }
        catch (const std::exception& e)
        {
            ESS_HALT((boost::format("Can't parse app version '%s'; %s") % FullVersion() % e.what()).str());
        }
    }

    std::string AppBuildInfo::FullVersion() const
    {
        return m_info->m_version + "." + std::to_string(m_info->m_buildNumber);
    }

    std::string AppBuildInfo::BuildKind() const
    {
        if (m_info->m_ciBuildId != 0)
            return (boost::format("CI:%s.%s@%s") % m_info->m_ciJobName % m_info->m_ciBuildId % m_info->m_buildMachine)
                .str();
        return (boost::format("Dev:%s@%s") % m_info->m_ciJobName % m_info->m_buildMachine).str();
    }

    std::string AppBuildInfo::ToString(bool placeholders) const
    {
        const std::string program =
            placeholders ? Utils::UnicodeToLocaleString(Platform::Tr("<ProgramName>")) : m_info->m_programName;
        const std::string brand =
            placeholders ? Utils::UnicodeToLocaleString(Platform::Tr("<BrandName>")) : m_info->m_brandName;
        return (boost::format("%s (Brand: %s) ver. %s (build %s %s; git %s %s)") % program % brand % FullVersion() %
                (m_info->m_compileDate + " " + m_info->m_compileTime) % BuildKind() % m_info->m_gitBranch %
                m_info->m_gitHash)
            .str();
    }

    std::string AppBuildInfo::CiBuildUrl() const
    {
        if (m_info->m_ciBuildId == 0 || m_info->m_ciJobName.empty()) return std::string();
        return (boost::format("%s/job/%s/%s/") % m_info->m_ciServer % m_info->m_ciJobName % m_info->m_ciBuildId).str();
    }
}
