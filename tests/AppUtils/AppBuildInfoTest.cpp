/*
 * Checks how build facts turn into the version, the build kind, the CI page address and the full
 * description, and how a version text is parsed. Facts() supplies a fixed CI build, of which tests
 * change single fields, so expected texts can be written out in full. The first test uses the real
 * build's facts instead and can therefore check only relations between them.
 */
#include <string>

#include <gtest/gtest.h>

#include "AppUtils/AppBuildInfo.h"
#include "ESS/Exceptions.h"
#include "Support/EssDeath.h"
#include "Utils/StringUtils.h"

namespace
{
    AppUtils::BuildInfo Facts()
    {
        AppUtils::BuildInfo info;
        info.m_productName = "Prod";
        info.m_programName = "Prog";
        info.m_version = "23.4.0";
        info.m_brandName = "BrandX";
        info.m_ciJobName = "pipe/brandx/linux";
        info.m_buildMachine = "builder7";
        info.m_gitHash = "0123456789abcdef0123456789abcdef01234567";
        info.m_gitBranch = "release/23.4.0";
        info.m_buildNumber = 46716;
        info.m_ciBuildId = 520;
        info.m_compileDate = "Oct 31 2023";
        info.m_compileTime = "20:06:21";
        info.m_ciServer = "https://ci.example";
        return info;
    }

    // Gives "no error" when parsing succeeds, so a missing exception fails the caller's comparison
    // just as a wrong message does.
    std::string VersionError(const std::string& text)
    {
        try
        {
            AppUtils::AppVersion v(text);
        }
        catch (const ESS::Exception& e)
        {
            return Utils::UnicodeToLocaleString(e.Message());
        }
        return "no error";
    }
}

TEST(AppBuildInfoTest, ThisBuild)
{
    AppUtils::AppBuildInfo info;
    AppUtils::AppVersion v(info.FullVersion());
    EXPECT_EQ(info.Info().m_buildNumber, v.m_build);
    EXPECT_EQ(info.Info().m_version + "." + std::to_string(v.m_build), info.FullVersion());
    // A build outside CI is a developer build without a build page.
    if (info.Info().m_ciBuildId == 0)
    {
        // rfind with position 0 looks at the start only, which makes it a prefix test.
        EXPECT_EQ(0u, info.BuildKind().rfind("Dev:", 0));
        EXPECT_EQ("", info.CiBuildUrl());
    }
    // The library's own compile date, in __DATE__'s form: not this file's, which a build that
    // crosses midnight compiles on the next day.
    const std::string& date = info.Info().m_compileDate;
    // __DATE__ has 11 characters, as in "Oct 31 2023"; a one-digit day is padded with a space.
    EXPECT_EQ(std::string(__DATE__).size(), date.size()) << date;
    EXPECT_NE(std::string::npos, info.ToString(false).find(date));
}

TEST(AppBuildInfoTest, CiBuildTexts)
{
    AppUtils::AppBuildInfo info(Facts());
    EXPECT_EQ("23.4.0.46716", info.FullVersion());
    EXPECT_EQ("CI:pipe/brandx/linux.520@builder7", info.BuildKind());
    EXPECT_EQ("https://ci.example/job/pipe/brandx/linux/520/", info.CiBuildUrl());
    EXPECT_EQ("Prog (Brand: BrandX) ver. 23.4.0.46716 (build Oct 31 2023 20:06:21 CI:pipe/brandx/linux.520@builder7; "
              "git release/23.4.0 0123456789abcdef0123456789abcdef01234567)",
              info.ToString(false));
    const std::string withPlaceholders = info.ToString(true);
    EXPECT_EQ(0u, withPlaceholders.rfind("<ProgramName> (Brand: <BrandName>) ver. 23.4.0.46716", 0));
    // The trailing space matters: "<ProgramName>" itself contains "Prog", but followed by "r".
    EXPECT_EQ(std::string::npos, withPlaceholders.find("Prog "));
    EXPECT_EQ(std::string::npos, withPlaceholders.find("BrandX"));
}

TEST(AppBuildInfoTest, DeveloperAndJoblessBuilds)
{
    AppUtils::BuildInfo dev = Facts();
    // Build id 0 marks a developer build, which drops the id from the kind and has no page.
    dev.m_ciBuildId = 0;
    AppUtils::AppBuildInfo devInfo(dev);
    EXPECT_EQ("Dev:pipe/brandx/linux@builder7", devInfo.BuildKind());
    EXPECT_EQ("", devInfo.CiBuildUrl());

    AppUtils::BuildInfo jobless = Facts();
    jobless.m_ciJobName.clear();
    AppUtils::AppBuildInfo joblessInfo(jobless);
    // The empty job name leaves its place before the dot, while the address, which needs the name,
    // becomes empty.
    EXPECT_EQ("CI:.520@builder7", joblessInfo.BuildKind());
    EXPECT_EQ("", joblessInfo.CiBuildUrl());
}

TEST(AppBuildInfoTest, VersionParsing)
{
    AppUtils::AppVersion v("1.2.3.4");
    EXPECT_EQ(1u, v.m_major);
    EXPECT_EQ(2u, v.m_minor);
    EXPECT_EQ(3u, v.m_patch);
    EXPECT_EQ(4u, v.m_build);
    // Empty parts between or after dots are dropped, so both texts still yield four numbers.
    for (const char* t : {"1..2.3.4", "1.2.3.4."})
    {
        AppUtils::AppVersion w(t);
        EXPECT_EQ(3u, w.m_patch);
        EXPECT_EQ(4u, w.m_build) << t;
    }
    // Exactly four parts are required; three and five fail alike.
    EXPECT_EQ("Bad parsed size!", VersionError("23.4.0"));
    EXPECT_EQ("Bad parsed size!", VersionError("1.2.3.4.5"));
    EXPECT_NE(std::string::npos, VersionError("1.2.3.x").find("Can't cast '"));
}

TEST(AppBuildInfoDeathTest, BadVersionIsFatal)
{
    AppUtils::BuildInfo bad = Facts();
    // Two parts plus the build number make "23.4.46716", one part short.
    bad.m_version = "23.4";
    EXPECT_ESS_FATAL(AppUtils::AppBuildInfo{bad}, "Can't parse app version '23.4.46716'; ");
}
