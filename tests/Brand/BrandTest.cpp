#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Brand/BrandConfig.h"
#include "ESS/Exceptions.h"
#include "Support/TempDir.h"
#include "Support/ProgramName.h"
#include "Utils/ExeName.h"
#include "Utils/StringUtils.h"

namespace
{
    // The loader writes to the debug log, which is named after the program.
    ::testing::Environment* const g_exeNameEnvironment =
        ::testing::AddGlobalTestEnvironment(new TestSupport::ProgramNameEnvironment(false));

    using Lines = std::vector<std::string>;

    // "Windows-1251" bytes: the Cyrillic word "Путь" (path).
    const std::string c_cyrPath = "\xCF\xF3\xF2\xFC";

    Lines ValidFile()
    {
        return {
            "// brand of the test",
            "[Subst]",
            "ProgramAlias = Sonorel",
            "Company = Acme <OS>",
            "Later = <Zed>",
            "Zed = z",
            "[Publish]",
            "PublishTo = pub.example",
            "PublishToPort = 5090",
            "[Features]",
            "Video = true",
            "Fax = FALSE",
            "DefaultRingtone = ring.mp3",
            "DefaultVideoProvider = Zoom",
            "[Zoom]",
            R"(Data = {"app1": {"WinAppPath": "C:\\z.exe", "URLWin": "https://z", "MacAppName": "m", "ClientId": "zid"}, "app2": {"OpenURL": "o"}})",
            "[CVV]",
            "Data =",
            "/* a block comment",
            "   over two lines */",
            "[Common]",
            "AppPath = " + c_cyrPath,
            "AnalyticsId = UA-1",
            "ClientIdWin = cid",
            "ClientSecretWin = s3cr3tValue",
            "[Brands]",
            "Brands = B1;;B2",
            "DefaultBrand = B2",
            R"(LngList = {"languages":[{"name":"English","code":"en","layout":"us"},{"name":"German","code":"de","layout":"de"}],"default":"en"})",
            "FeedbackUri = \"https://fb.example\"",
            "TollsenGuideLink = \"https://guide.example\"",
            "URIScheme = scheme",
            "SyncLanguages = true",
            "ServiceWebUserSettings = \"https://settings\"",
            "ServiceWebPhoneSystem = \"https://phones\"",
            "HasOldFaxTemplates = false",
            "EmergencyAlert = TRUE",
            "CountryName = US",
            "DataCollectionEnabled = false",
            "DataCollectionPath = dc",
            "BrandId = 1210",
            "RedirectUri = redirect",
            "CVAppAvailable = true",
            "URLCtaJsonUpdate = cta",
            "URLForgotPassword = forgot",
            "URLPlatformServer = platform",
            "URLSupport = \"https://support.default\"",
            "URLUpdateServer = update",
            "URLUserGuide = guide",
            "[B2]",
            "URLSupport = \"https://support.b2\"",
            "CountryName = DE",
            "BrandId = 7",
        };
    }

    // Replaces the first line equal to `from` (an empty `to` drops it); appends `to` when
    // `from` is empty.
    Lines Edit(Lines lines, const std::string& from, const std::string& to)
    {
        if (from.empty())
        {
            lines.push_back(to);
            return lines;
        }
        for (auto it = lines.begin(); it != lines.end(); ++it)
        {
            if (*it != from) continue;
            if (to.empty())
                lines.erase(it);
            else
                *it = to;
            return lines;
        }
        ADD_FAILURE() << "no line " << from;
        return lines;
    }

    class BrandFile
    {
    public:
        explicit BrandFile(const Lines& lines)
        {
            std::ofstream f((m_dir.Path() / "brand.ini").string(), std::ios::binary);
            for (const std::string& l : lines) f << l << "\r\n";
        }
        std::wstring Path() const { return (m_dir.Path() / "brand.ini").wstring(); }

    private:
        TestSupport::TempDir m_dir;
    };

    std::string LoadError(const Lines& lines)
    {
        BrandFile file(lines);
        try
        {
            Brand::BrandConfig cfg(file.Path());
        }
        catch (const ESS::Exception& e)
        {
            return Utils::UnicodeToLocaleString(e.Message());
        }
        return "no error";
    }
}

TEST(BrandConfigTest, LoadsEverySection)
{
    BrandFile file(ValidFile());
    Brand::BrandConfig cfg(file.Path());

    EXPECT_EQ("pub.example", cfg.Publish().m_publishTo);
    EXPECT_EQ(5090u, cfg.Publish().m_publishToPort);

    const auto& features = cfg.Features();
    EXPECT_EQ((std::map<std::wstring, bool>{{L"Fax", false}, {L"Video", true}}), features.m_features);
    EXPECT_EQ("ring.mp3", features.m_defaultRingtone);
    EXPECT_EQ("Zoom", features.m_defaultVideoProvider);

    const Brand::ExternalApps& zoom = cfg.ExternalAppsOf("Zoom");
    ASSERT_EQ(2u, zoom.size());
    const Brand::BrandExternalApp& app1 = zoom.at(L"app1");
    EXPECT_EQ("Zoom", app1.m_section);
    EXPECT_EQ(L"C:\\z.exe", app1.m_appPath);
    EXPECT_EQ(L"https://z", app1.m_url);
    EXPECT_EQ("zid", app1.m_clientId);
    EXPECT_EQ(L"", app1.m_appPathSecondary);
    EXPECT_EQ(L"o", zoom.at(L"app2").m_openUrl);
    EXPECT_TRUE(cfg.ExternalAppsOf("CVV").empty());      // empty Data
    EXPECT_TRUE(cfg.ExternalAppsOf("Quellix").empty());  // no section

    const Brand::BrandCommon& common = cfg.GetCommon();
    EXPECT_EQ(L"\u041F\u0443\u0442\u044C", common.AppPath);  // decoded from Windows-1251
    EXPECT_EQ(common.AppPath, common.AppDataPath);
    EXPECT_EQ("1", common.InitialCallingCode);
    EXPECT_EQ("", common.GAuthData);
    EXPECT_EQ("s3cr3tValue", common.m_clientSecret);
    EXPECT_FALSE(common.PrinterDriverName.empty());

    EXPECT_EQ(L"https://fb.example", cfg.FeedbackUri());
    EXPECT_EQ(L"https://guide.example", cfg.TollsenGuideLink());
}

TEST(BrandConfigTest, BrandsTakeDefaultsFromBrandsSection)
{
    BrandFile file(ValidFile());
    Brand::BrandConfig cfg(file.Path());

    // The first listed brand is current, whatever DefaultBrand says; ";;" gives no empty name.
    EXPECT_EQ("B1", cfg.GetBrand().name);
    const Brand::BrandItem& b1 = cfg.GetBrandByName("B1");
    const Brand::BrandItem& b2 = cfg.GetBrandByName("B2");
    EXPECT_EQ("https://support.default", b1.URLSupport);
    EXPECT_EQ("https://support.b2", b2.URLSupport);
    EXPECT_EQ(1210, b1.BrandId);
    EXPECT_EQ(7, b2.BrandId);
    EXPECT_EQ("forgot", b2.URLForgotPassword);
    EXPECT_TRUE(b2.EmergencyAlert);
    EXPECT_TRUE(b2.CVAppAvailable);
    EXPECT_FALSE(b2.HasOldFaxTemplates);
    EXPECT_EQ(L"en", b2.m_languages.Default());
    EXPECT_EQ(2u, b2.m_languages.Languages().size());

    EXPECT_EQ("B2", cfg.GetBrandByCountry("DE").name);
    EXPECT_EQ("B1", cfg.GetBrandByCountry("US").name);
    EXPECT_EQ("B2", cfg.GetBrandByCountry("FR").name);  // DefaultBrand
    EXPECT_THROW(cfg.GetBrandByName("B3"), Brand::BrandError);
}

TEST(BrandConfigTest, CountryRuleTakesGreatestNameAndFailsWithoutDefault)
{
    Lines lines = Edit(ValidFile(), "CountryName = DE", "CountryName = US");
    lines = Edit(lines, "DefaultBrand = B2", "DefaultBrand = Nobody");
    BrandFile file(lines);
    Brand::BrandConfig cfg(file.Path());
    EXPECT_EQ("B2", cfg.GetBrandByCountry("US").name);
    try
    {
        cfg.GetBrandByCountry("FR");
        ADD_FAILURE() << "no error";
    }
    catch (const Brand::BrandError& e)
    {
        EXPECT_EQ(L"Brand not found in brands: Nobody", e.Message());
    }
}

TEST(BrandConfigTest, Substitution)
{
    BrandFile file(ValidFile());
    Brand::BrandConfig cfg(file.Path());
    auto subst = cfg.SubstFunction();

    EXPECT_EQ(L"Acme Windows", subst(L"<Company>"));
    // "Later" was defined before "Zed": its place-holder stays as written.
    EXPECT_EQ(L"<Zed>", cfg.BaseSubst().Table().at(L"<Later>"));
    EXPECT_EQ(L"help at https://support.default", subst(L"help at <URLSupport>"));
    EXPECT_EQ(L"id 1210", subst(L"id <BrandId>"));
    EXPECT_EQ(L"<Unknown> stays", subst(L"<Unknown> stays"));
    EXPECT_EQ(L"no marks", subst(L"no marks"));
    EXPECT_EQ(1u, cfg.BaseSubst().Table().count(L"<OS>"));
    EXPECT_EQ(1u, cfg.WorkingSubst().Table().count(L"<OS>"));
    EXPECT_EQ(0u, cfg.BaseSubst().Table().count(L"<URLSupport>"));

    auto filtered = cfg.SubstFunctionWithFilter();
    auto upper = [](const std::wstring& v) { return v == L"Windows" ? std::wstring(L"WIN") : std::wstring(); };
    EXPECT_EQ(L"WIN / Sonorel", filtered(L"<OS> / <ProgramAlias>", upper));
    EXPECT_EQ(L"Windows", subst(L"<OS>"));  // the filter held for one call only
}

TEST(BrandSubstTest, ExpansionFollowsDefinitionOrder)
{
    Brand::BrandSubst s;
    s.AddSubst(std::string("A"), std::string("x"), true);
    s.AddSubst(std::string("B"), std::string("<A>y"), true);
    EXPECT_EQ(L"xy", s.Table().at(L"<B>"));

    Brand::BrandSubst r;
    r.AddSubst(std::string("B"), std::string("<A>y"), true);
    r.AddSubst(std::string("A"), std::string("x"), true);
    EXPECT_EQ(L"<A>y", r.Table().at(L"<B>"));

    // An inserted value is not searched again by the same key.
    EXPECT_EQ(L"<A><A>", Brand::ReplaceAll(L"<A>", L"<A>", L"<A><A>"));
}

TEST(BrandConfigTest, AppPathDefaultsToProgramAliasPlaceholder)
{
    Lines lines = Edit(ValidFile(), "AppPath = " + c_cyrPath, "");
    BrandFile file(lines);
    Brand::BrandConfig cfg(file.Path());
    // The working table is filled only after [Common] is read.
    EXPECT_EQ(L"<ProgramAlias>", cfg.GetCommon().AppPath);
    EXPECT_EQ(L"<ProgramAlias>", cfg.GetCommon().AppDataPath);
}

TEST(BrandConfigTest, ErrorsOfTheFile)
{
    const std::string lng2 =
        R"(LngList = {"languages":[{"name":"English","code":"en","layout":"us"},{"name":"German","code":"de","layout":"de"}],"default":"en"})";
    struct Case
    {
        std::string from;
        std::string to;
        std::string error;
    };
    const std::vector<Case> cases{
        {"[Subst]", "", "Section not found, name Subst"},
        {"[Publish]", "", "Section not found, name Publish"},
        {"[Features]", "", "Section not found, name Features"},
        {"[Common]", "", "Section not found, name Common"},
        {"[Brands]", "", "Section not found, name Brands"},
        {"PublishTo = pub.example", "", "Item not found, name PublishTo"},
        {"PublishToPort = 5090", "", "Item not found, name PublishToPort"},
        {"PublishToPort = 5090", "PublishToPort = 50x", "Can't cast '"},
        {"Fax = FALSE", "Fax = yes", "Can't convert item's Fax value yes to bool"},
        {"DefaultRingtone = ring.mp3", "", "Item not found, name DefaultRingtone"},
        {"DefaultVideoProvider = Zoom", "", "Item not found, name DefaultVideoProvider"},
        {"Data =", "Data = {\"a\": ", "JSON format is incorrect: "},
        {"AnalyticsId = UA-1", "AnalyticsId =", "AnalyticsId for branding is not set"},
        {"ClientIdWin = cid", "", "!m_clientId.empty()"},
        {"ClientSecretWin = s3cr3tValue", "ClientSecretWin = \"\"", "!m_clientSecret.empty()"},
        {lng2, "", "Item not found, name LngList"},
        {lng2, R"(LngList = {"languages":[],"default":"en"})", "No language in node `languages`"},
        {lng2, R"(LngList = {"languages":[{"name":"E","code":"en","layout":"us"}],"default":"fr"})",
         "invalid default data in node `languages`"},
        {lng2, R"(LngList = {"languages":[{"name":"E","code":"","layout":"us"}],"default":""})",
         "default code not found in node `languages`"},
        {lng2, R"(LngList = {"languages":[{"name":"E","code":"en"}],"default":"en"})", "does not exist"},
        {"DefaultBrand = B2", "", "Item not found, name DefaultBrand"},
        {"DefaultBrand = B2", "DefaultBrand =", "!m_defaultBrandName.empty()"},
        {"Brands = B1;;B2", "", "Item not found, name Brands"},
        {"Brands = B1;;B2", "Brands = ;;", "No brands were specified."},
        {"URIScheme = scheme", "", "Brand item not found: URIScheme"},
        {"BrandId = 7", "BrandId = seven", "Can't cast '"},
        {"EmergencyAlert = TRUE", "EmergencyAlert = on", "Can't convert item's EmergencyAlert value on to bool"},
        {"FeedbackUri = \"https://fb.example\"", "", "Item not found, name FeedbackUri"},
        {"TollsenGuideLink = \"https://guide.example\"", "", "Item not found, name TollsenGuideLink"},
        {"", "[B2]", "Duplicate section, name B2"},
        {"Zed = z", "Zed = z\r\nZed = y", "Duplicate item Zed"},
        {"", "stray */", "Can't close global comment"},
        {"[B2]", "[B2 ", "Bad section syntax"},
    };
    for (const Case& c : cases)
    {
        Lines lines = Edit(ValidFile(), c.from, c.to);
        EXPECT_NE(std::string::npos, LoadError(lines).find(c.error))
            << "case " << c.from << " -> " << c.to << ": " << LoadError(lines);
    }

    // A brand's language list longer than the common one.
    Lines longer = ValidFile();
    longer.push_back(
        R"(LngList = {"languages":[{"name":"E","code":"en","layout":"us"},{"name":"F","code":"fr","layout":"fr"},{"name":"I","code":"it","layout":"it"}],"default":"en"})");
    EXPECT_EQ("Region langList must be subarray of common langList", LoadError(longer));
    // As many entries with other codes are accepted.
    Lines other = ValidFile();
    other.push_back(
        R"(LngList = {"languages":[{"name":"F","code":"fr","layout":"fr"},{"name":"I","code":"it","layout":"it"}],"default":"fr"})");
    EXPECT_EQ("no error", LoadError(other));
}

TEST(BrandConfigTest, PathErrors)
{
    EXPECT_THROW(Brand::BrandConfig(L""), Brand::BrandError);
    TestSupport::TempDir dir;
    EXPECT_THROW(Brand::BrandConfig((dir.Path() / "missing.ini").wstring()), ESS::Exception);
    EXPECT_THROW(Brand::BrandConfig(dir.Path().wstring()), ESS::Exception);
}
