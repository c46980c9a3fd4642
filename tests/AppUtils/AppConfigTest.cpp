/*
 * Checks the application's configuration against small config.ini files in temporary folders: the
 * option registry, defaults, parsing, error handling, text conversion and logging. Most tests
 * write a ConfigDir, pass its Params() to AppConfig and compare typed values or the raw text kept
 * from the file. The error mode in Params() decides whether a bad file throws or leaves defaults.
 * The process-wide instance can be set once per process, so it is exercised in death tests, whose
 * child processes take that state with them.
 */
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppUtils/AppConfig.h"
#include "CvLogV2/CvLogDirectionsV2.h"
#include "CvLogV2/CvLogFormattersV2.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogRootV2.h"
#include "ESS/Exceptions.h"
#include "Support/EssDeath.h"
#include "Support/TempDir.h"
#include "Utils/IniFile.h"
#include "Utils/StringUtils.h"

namespace
{
    using AppUtils::AppConfig;
    using AppUtils::AppConfigParams;

    // A "config.ini" written as the bytes given (the tests spell "Windows-1251" bytes out).
    class ConfigDir
    {
    public:
        // Binary mode keeps the "\r\n" ends and the code page bytes exactly as given. The stream
        // closes at the end of the constructor, so the file is complete before a test reads it.
        explicit ConfigDir(const std::string& bytes)
        {
            std::ofstream f((m_dir.Path() / "config.ini").string(), std::ios::binary);
            f << bytes;
        }
        // Leaves the folder without a config.ini, which is how tests get pure defaults.
        ConfigDir() = default;

        AppConfigParams Params(AppUtils::AppConfigErrorMode mode = AppUtils::AppConfigErrorMode::Raise) const
        {
            AppConfigParams p;
            p.m_appDir = m_dir.Path();
            p.m_errorMode = mode;
            return p;
        }
        const boost::filesystem::path& Path() const { return m_dir.Path(); }

    private:
        TestSupport::TempDir m_dir;
    };

    // Builds the configuration in Raise mode and returns the error text. "no error" contains none
    // of the fragments the callers look for, so a file wrongly accepted fails their check.
    std::string ErrorOf(const std::string& bytes)
    {
        ConfigDir dir(bytes);
        try
        {
            AppConfig cfg(dir.Params());
        }
        catch (const ESS::Exception& e)
        {
            return Utils::UnicodeToLocaleString(e.Message());
        }
        return "no error";
    }

    const AppUtils::AppConfigItem& Item(const AppConfig& cfg, const std::string& name)
    {
        for (const auto& item : cfg.Items())
            if (item.m_name == name) return item;
        // A mistyped option name ends the test with an exception instead of returning some other
        // item.
        throw std::runtime_error("no option " + name);
    }
}

TEST(AppConfigTest, RegistryInvariants)
{
    ConfigDir dir;
    AppConfig cfg(dir.Params());
    const auto& items = cfg.Items();
    // The count is pinned, as are the first and last names below, so adding or removing an option
    // means updating this test.
    ASSERT_EQ(245u, items.size());
    EXPECT_TRUE(AppUtils::AllNamesAreUnique(items));

    std::set<std::string> keysNoCase;
    for (const auto& item : items)
    {
        // Guards the index 2 and substr(3) below; as an ASSERT it leaves the test before they are
        // reached.
        ASSERT_GT(item.m_name.size(), 2u);
        EXPECT_EQ("m_", item.m_name.substr(0, 2));
        // The key is the name without "m_", its first letter upper-cased.
        EXPECT_EQ(item.m_name.substr(3), item.m_key.substr(1)) << item.m_name;
        EXPECT_EQ(std::toupper(static_cast<unsigned char>(item.m_name[2])), item.m_key[0]) << item.m_name;
        // Stricter than the file lookup, which is case-sensitive: no two keys may differ in case
        // alone. insert reports false for a repeated one.
        EXPECT_TRUE(keysNoCase.insert(Utils::StringUpCase(item.m_key)).second) << item.m_key;
        EXPECT_TRUE(item.m_toText && item.m_fromText);
    }
    EXPECT_EQ("m_resourcesPaths", items.front().m_name);
    EXPECT_EQ("m_notificationBasedCallLog", items.back().m_name);
    // A name that already starts with a capital keeps its spelling after the prefix is cut.
    EXPECT_EQ("MAUStartTimeout", Item(cfg, "m_MAUStartTimeout").m_key);
    EXPECT_EQ("RtcpAndJBLoggingEnabled", Item(cfg, "m_RtcpAndJBLoggingEnabled").m_key);
    EXPECT_EQ("[hidden!]  private logs", Item(cfg, "m_privateLog").m_help);
    int hidden = 0;
    // Adds one for each help text that begins with the marker, so the total changes when an option
    // is hidden or shown.
    for (const auto& item : items) hidden += item.m_help.rfind("[hidden!] ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(3, hidden);
    // This flag goes with the log test at the end, where such options are named without their
    // values.
    EXPECT_TRUE(Item(cfg, "m_platformPassword").m_secret);
    EXPECT_FALSE(Item(cfg, "m_platformUser").m_secret);
}

TEST(AppConfigTest, OptionKeyAndNameCheck)
{
    EXPECT_EQ("AecType", AppUtils::OptionKey("m_aecType"));
    EXPECT_EQ("MAUSecondsPerDay", AppUtils::OptionKey("m_MAUSecondsPerDay"));
    // With nothing after the prefix, or no prefix at all, the text comes back unchanged.
    EXPECT_EQ("m_", AppUtils::OptionKey("m_"));
    EXPECT_EQ("plain", AppUtils::OptionKey("plain"));
    EXPECT_EQ("X", AppUtils::OptionKey("m_x"));

    // The names are out of order, and the duplicate made below sits at positions 0 and 2, so a
    // check that compared only neighbours in the given order would miss it.
    std::vector<AppUtils::AppConfigItem> items(3);
    items[0].m_name = "m_b";
    items[1].m_name = "m_a";
    items[2].m_name = "m_c";
    EXPECT_TRUE(AppUtils::AllNamesAreUnique(items));
    items[2].m_name = "m_b";
    EXPECT_FALSE(AppUtils::AllNamesAreUnique(items));
}

TEST(AppConfigTest, DefaultsWithoutFile)
{
    // A missing config.ini is no error even in Raise mode, unless the file is marked as required.
    ConfigDir dir;
    AppConfig cfg(dir.Params());
    EXPECT_EQ(":/brand;:/;./", cfg.m_resourcesPaths.Value());
    EXPECT_EQ(L"Logs", cfg.m_logToFile.Value());
    EXPECT_EQ(48000u, cfg.m_preferredSampleRate.Value());
    EXPECT_EQ(320, cfg.m_aecAudioDelayMaxMs.Value());
    EXPECT_EQ(5, cfg.m_agcMinLevelPerc.Value());
    EXPECT_TRUE(cfg.m_noiseCancellation.Value());
    EXPECT_EQ("WebRTC", cfg.m_aecType.Value());
    EXPECT_TRUE(cfg.m_vdiCrashHookEnabled.Value());
    EXPECT_EQ(-1, cfg.m_showToastsMs.Value());
    EXPECT_DOUBLE_EQ(2.0, cfg.m_mmsRetinaScaleRatio.Value());
    EXPECT_EQ(0, cfg.m_commandServerPort.Value());
    EXPECT_TRUE(cfg.m_quickDial.Value().empty());
    EXPECT_EQ(L"[{\"name\":\"QT_DEVICE_PIXEL_RATIO\",\"value\":\"\"}]", cfg.m_setOsEnvVarsJson.Value());
    // Raw lookups know just what a file contained, so without one the result is empty rather than
    // a default.
    EXPECT_FALSE(cfg.RawValue("SN_DelayExit"));
}

TEST(AppConfigTest, FileValuesKeysAndRawLookups)
{
    // "Windows-1251" bytes: "Логи" (logs) as the folder name.
    const std::string file =
        "// settings of the test\r\n"
        "MaxLogsFiles = 5\r\n"
        "m_maxLogsSizeMb = 7\r\n"
        "minDiskSpaceToLogMb = 9\r\n"
        "LogToUdp = 10.0.0.1:514 // to the collector\r\n"
        "LogNodes = \"R = 3 // not a comment\"\r\n"
        "/* AecType = SBACP\r\n"
        "   still a comment */\r\n"
        "LogToFile = D:\\\xCB\xEE\xE3\xE8\r\n"
        "OpusParams = a=1; b = 2 ;\r\n"
        "UiDpiScale = 1.5\r\n"
        "CommandServerPort = 8080\r\n"
        "SN_DelayExit = 0\r\n"
        "NoValueLine\r\n"
        "\r\n";
    // The one file mixes forms the parser must tell apart: wrongly spelled keys, comments after
    // values, comment marks inside quotes, a block comment over two lines and a line without "=".
    ConfigDir dir(file);
    AppConfig cfg(dir.Params());

    EXPECT_EQ(5, cfg.m_maxLogsFiles.Value());
    EXPECT_EQ(0, cfg.m_maxLogsSizeMb.Value());        // member name is no key
    EXPECT_EQ(0, cfg.m_minDiskSpaceToLogMb.Value());  // keys are case-sensitive
    // The comment after the value is cut off together with the spaces before it.
    EXPECT_EQ("10.0.0.1:514", cfg.m_logToUdp.Value());
    // Inside double quotes "//" and "=" are plain text, and the quotes themselves are not part of
    // the value.
    EXPECT_EQ("R = 3 // not a comment", cfg.m_logNodes.Value());
    // The setting stands inside the block comment, so the default remains.
    EXPECT_EQ("WebRTC", cfg.m_aecType.Value());
    // The four bytes CB EE E3 E8 become the four wide characters after the backslash.
    EXPECT_EQ(L"D:\\\u041B\u043E\u0433\u0438", cfg.m_logToFile.Value());
    // Blanks around keys and values are trimmed, and the closing semicolon adds no empty entry.
    EXPECT_EQ((AppUtils::OptionsMap{{"a", "1"}, {"b", "2"}}), cfg.m_opusParams.Value());
    EXPECT_DOUBLE_EQ(1.5, cfg.m_uiDpiScale.Value());
    EXPECT_EQ(8080, cfg.m_commandServerPort.Value());

    EXPECT_EQ("0", cfg.RawValue("SN_DelayExit").value_or("none"));
    // A key that matches no option is kept as raw text; it just sets nothing, as the 0 for
    // m_maxLogsSizeMb above shows.
    EXPECT_EQ("7", cfg.RawValue("m_maxLogsSizeMb").value_or("none"));
    EXPECT_EQ("5", cfg.RawValue("MaxLogsFiles").value_or("none"));  // the file's text
    // A line without "=" is a key with empty text, which differs from an absent key: that would
    // give "none".
    EXPECT_EQ("", cfg.RawValue("NoValueLine").value_or("none"));
    EXPECT_FALSE(cfg.RawValue("maxlogsfiles"));
    EXPECT_FALSE(cfg.RawValue("AecType"));
}

TEST(AppConfigTest, FilesWithoutItemsGiveDefaults)
{
    // A file of zero bytes and one with nothing but comments are both valid and set no option.
    for (const std::string& bytes : {std::string(), std::string("// only\r\n\r\n/* comments */\r\n")})
    {
        ConfigDir dir(bytes);
        AppConfig cfg(dir.Params());
        EXPECT_EQ(0, cfg.m_maxLogsFiles.Value());
        EXPECT_FALSE(cfg.RawValue("MaxLogsFiles"));
    }
}

TEST(AppConfigTest, BadFilesFailTheConstruction)
{
    struct Case
    {
        std::string bytes;
        std::string error;
    };
    // Each row pairs a bad file with a fragment of the expected message. They cover values that do
    // not convert, such as 2147483648, one above the int maximum, and faults in the file's
    // structure, such as a section or a repeated key.
    const std::vector<Case> cases{
        {"MaxLogsFiles = abc\r\n", "Can't cast '"},
        {"MaxLogsFiles = 2147483648\r\n", "value '2147483648'"},
        {"LogToCout = yes\r\n", "value 'yes'"},
        {"PreferredSampleRate = 1.5\r\n", "value '1.5'"},
        {"QuickDial = a=1;a=2\r\n", "Duplicate key 'a'"},
        {"CalendarParams = novalue\r\n", "Can't find '=' in novalue"},
        {"[Section]\r\n", "Sections not allowed"},
        {"MaxLogsFiles = 1\r\nMaxLogsFiles = 2\r\n", "Duplicate item MaxLogsFiles"},
        {"stray */\r\n", "Can't close global comment"},
    };
    for (const Case& c : cases)
        EXPECT_NE(std::string::npos, ErrorOf(c.bytes).find(c.error)) << c.bytes << " -> " << ErrorOf(c.bytes);
}

TEST(AppConfigTest, LenientModeKeepsDefaultsAndGoesOn)
{
    // A value that does not convert costs only its own option: MaxLogsFiles stays 0 while the
    // lines after it still count.
    ConfigDir dir("MaxLogsFiles = abc\r\nMaxLogsSizeMb = 12\r\nAecType = SBACP\r\n");
    AppConfig cfg(dir.Params(AppUtils::AppConfigErrorMode::LogAndUseDefaults));
    EXPECT_EQ(0, cfg.m_maxLogsFiles.Value());
    EXPECT_EQ(12, cfg.m_maxLogsSizeMb.Value());
    EXPECT_EQ("SBACP", cfg.m_aecType.Value());

    // A fault in the structure discards the whole file, including the good line before it, and raw
    // lookups find nothing either.
    ConfigDir broken("MaxLogsSizeMb = 12\r\n[Section]\r\n");
    AppConfig all(broken.Params(AppUtils::AppConfigErrorMode::LogAndUseDefaults));
    EXPECT_EQ(0, all.m_maxLogsSizeMb.Value());
    EXPECT_FALSE(all.RawValue("MaxLogsSizeMb"));
}

TEST(AppConfigTest, ConfigFilePathChoice)
{
    ConfigDir dir;
    {
        std::ofstream f((dir.Path() / "custom.ini").string(), std::ios::binary);
        f << "MaxLogsFiles = 3\r\n";
    }
    AppConfigParams p = dir.Params();
    // The custom path replaces config.ini, which does not exist in this folder yet.
    p.m_configFile = (dir.Path() / "custom.ini").wstring();
    p.m_configFileRequired = true;
    AppConfig cfg(p);
    EXPECT_EQ(3, cfg.m_maxLogsFiles.Value());

    // A folder where the file should be cannot be read.
    boost::filesystem::create_directory(dir.Path() / "config.ini");
    // Unlike a missing file, which gives the defaults, one that exists but cannot be read fails
    // the construction.
    EXPECT_THROW(AppConfig{dir.Params()}, ESS::Exception);
}

TEST(AppConfigDeathTest, RequiredCustomFileMissing)
{
    ConfigDir dir;
    AppConfigParams p = dir.Params();
    p.m_configFile = (dir.Path() / "absent.ini").wstring();
    // The required flag turns a missing file from a silent fallback into a fatal error.
    p.m_configFileRequired = true;
    EXPECT_ESS_FATAL(AppConfig{p}, "Failed to load custom config: ");
}

TEST(AppConfigDeathTest, ProcessWideInstance)
{
    // Asking for the instance before it is set is fatal, not a reason to create one.
    EXPECT_ESS_ASSERT(AppUtils::AppConfigInstance(), "g_pCfg != 0");
    // The statement runs in a child process, so the instance it sets does not reach later tests;
    // the exit code carries the result back.
    EXPECT_EXIT(
        {
            ConfigDir dir("SN_DelayExit = 10\r\n");
            AppUtils::AppConfigInstanceSet(dir.Params());
            bool ok = AppUtils::AppConfigInstanceInitialized() &&
                      AppUtils::AppConfigInstance().RawValue("SN_DelayExit").value_or("") == "10";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Setting it a second time is fatal, even with equal parameters.
    EXPECT_ESS_ASSERT(
        {
            ConfigDir dir;
            AppUtils::AppConfigInstanceSet(dir.Params());
            AppUtils::AppConfigInstanceSet(dir.Params());
        },
        "g_pCfg == 0");
}

// ---------------------------------------------------------------------------------------------

namespace
{
    template <class T>
    T FromText(const std::string& text)
    {
        return AppUtils::OptionFromTextT<T>(text);
    }
}

TEST(OptionTextFormsTest, AcceptedAndRejectedTexts)
{
    // Booleans accept exactly these spellings; a mixed form such as "tRUE", surrounding blanks or
    // words like "yes" are rejected below.
    for (const char* t : {"0", "F", "FALSE", "f", "false", "False"}) EXPECT_FALSE(FromText<bool>(t)) << t;
    for (const char* t : {"1", "T", "TRUE", "t", "true", "True"}) EXPECT_TRUE(FromText<bool>(t)) << t;
    for (const char* t : {"tRUE", "", "1 ", " true", "yes", "on"}) EXPECT_THROW(FromText<bool>(t), BadLexicalCast) << t;

    EXPECT_EQ(std::numeric_limits<int>::min(), FromText<int>("-2147483648"));
    // A plus sign is allowed, but blanks, fractions, hexadecimal and one past the maximum are not.
    EXPECT_EQ(7, FromText<int>("+7"));
    for (const char* t : {"2147483648", " 7", "7.0", "", "0x10"}) EXPECT_THROW(FromText<int>(t), BadLexicalCast) << t;

    // A negative number is accepted for unsigned types and wraps: -1 becomes 4294967295, or 65535
    // in 16 bits. A positive number beyond the range is rejected instead.
    EXPECT_EQ(4294967295u, FromText<unsigned int>("-1"));
    EXPECT_THROW(FromText<unsigned int>("4294967296"), BadLexicalCast);
    EXPECT_EQ(65535, FromText<unsigned short>("65535"));
    EXPECT_EQ(65535, FromText<unsigned short>("-1"));
    EXPECT_THROW(FromText<unsigned short>("65536"), BadLexicalCast);

    EXPECT_DOUBLE_EQ(1000.0, FromText<double>("1e3"));
    EXPECT_EQ(-std::numeric_limits<double>::infinity(), FromText<double>("-Infinity"));
    EXPECT_TRUE(std::isnan(FromText<double>("NaN")));
    // The decimal separator is the point; a comma does not convert.
    EXPECT_THROW(FromText<double>("1,5"), BadLexicalCast);

    // The part holding just a blank between the last semicolons is skipped.
    EXPECT_EQ((AppUtils::OptionsMap{{"a", "1"}, {"b", "2"}}), FromText<AppUtils::OptionsMap>(" a = 1 ;b=2; ;"));
    // An empty key is allowed as long as the "=" is there.
    EXPECT_EQ((AppUtils::OptionsMap{{"", "x"}}), FromText<AppUtils::OptionsMap>("=x"));
    EXPECT_TRUE(FromText<AppUtils::OptionsMap>("").empty());
}

TEST(OptionTextFormsTest, Rendering)
{
    using AppUtils::OptionToText;
    EXPECT_EQ("1", OptionToText(true));
    EXPECT_EQ("-5", OptionToText(-5));
    // Seventeen significant digits are enough to read the same double back, which is why 0.1 shows
    // its rounding while 1.0 stays "1".
    EXPECT_EQ("0.10000000000000001", OptionToText(0.1));
    EXPECT_EQ("1", OptionToText(1.0));
    EXPECT_EQ("1000", OptionToText(FromText<double>("1e3")));
    EXPECT_EQ("-inf", OptionToText(-std::numeric_limits<double>::infinity()));
    EXPECT_EQ("nan", OptionToText(std::numeric_limits<double>::quiet_NaN()));
    // The sign bit of a NaN is shown, although no comparison could tell the two apart.
    EXPECT_EQ("-nan", OptionToText(-std::numeric_limits<double>::quiet_NaN()));
    // A quote inside the text is not escaped; a reader has to strip the outer pair only.
    EXPECT_EQ("\"a\"b\"", OptionToText(std::string("a\"b")));
    // Entries come out in key order, not in the order given, and the last one ends in "; " too.
    EXPECT_EQ("\"a = 1; b = 2; \"", OptionToText(AppUtils::OptionsMap{{"b", "2"}, {"a", "1"}}));
    EXPECT_EQ("\"\"", OptionToText(AppUtils::OptionsMap{}));
}

TEST(OptionTextFormsTest, FailedConversionLeavesValue)
{
    ConfigDir dir;
    AppConfig cfg(dir.Params());
    const auto& item = Item(cfg, "m_maxLogsFiles");
    // The item writes straight into the option of cfg that it describes, as the next check shows.
    item.m_fromText("42");
    EXPECT_EQ(42, cfg.m_maxLogsFiles.Value());
    // The leading "4" must not be stored: the whole text has to convert before the value changes.
    EXPECT_THROW(item.m_fromText("4x"), BadLexicalCast);
    EXPECT_EQ(42, cfg.m_maxLogsFiles.Value());
}

TEST(OptionTextFormsTest, EveryOptionRoundTrips)
{
    // Takes off one outer pair of quotes, so "a"b" in quotes gives a"b; unquoted texts such as
    // numbers pass unchanged.
    auto unquoted = [](const std::string& t) {
        return (t.size() >= 2 && t.front() == '"' && t.back() == '"') ? t.substr(1, t.size() - 2) : t;
    };
    ConfigDir dir;
    AppConfig cfg(dir.Params());
    // A map with entries, so that its rendering is read back too.
    Item(cfg, "m_calendarParams").m_fromText("k1 = v1; k0 = v0");
    for (const auto& item : cfg.Items())
    {
        const std::string text = item.m_toText();
        // The file form of a text is what lies within the shown double quotes.
        item.m_fromText(unquoted(text));
        // Comparing texts rather than values lets one loop cover options of different types.
        EXPECT_EQ(text, item.m_toText()) << item.m_name;
    }
    // Still both entries, now sorted, after the loop has read its own rendering back.
    EXPECT_EQ("\"k0 = v0; k1 = v1; \"", Item(cfg, "m_calendarParams").m_toText());
    // Non-ASCII wide text goes through the file's code page both ways.
    const auto& logToFile = Item(cfg, "m_logToFile");
    logToFile.m_fromText("\xCB\xEE\xE3\xE8");
    EXPECT_EQ("\"\xCB\xEE\xE3\xE8\"", logToFile.m_toText());
}

// ---------------------------------------------------------------------------------------------

namespace
{
    class CaptureDevice : public CvLogV2::IOutputDevice
    {
    public:
        // Appends, so the test can search the whole log as one string.
        void Write(const std::wstring& text) override { m_text += text; }
        std::wstring m_text;
    };
}

TEST(AppConfigLogTest, SecretsAreNamedNotShown)
{
    // The test keeps its own reference, so the captured text outlives the removal of the direction
    // below.
    auto device = std::make_shared<CaptureDevice>();
    // The direction has to be in place before the configuration is built, since the lines checked
    // below are logged while it loads.
    CvLogV2::GetLogRoot().ChangeDirections(
        [&](CvLogV2::LogDirections& dirs) { dirs.Add("capture", CvLogV2::CreateQuickFormatter(), device); });
    {
        ConfigDir dir("PlatformPassword = topSecret1\r\nSipProxyPassword = \"topSecret2\"\r\n"
                      "MaxLogsFiles = 5\r\nMaxLogsSizeMb = x\r\n");
        // Lenient mode is needed here: the bad MaxLogsSizeMb has to be logged instead of ending
        // the construction.
        AppConfig cfg(dir.Params(AppUtils::AppConfigErrorMode::LogAndUseDefaults));
        EXPECT_EQ("topSecret1", cfg.m_platformPassword.Value());
    }
    // The log root is shared by the process, so the direction is taken out again before the checks
    // and catches nothing from later tests.
    CvLogV2::GetLogRoot().ChangeDirections([](CvLogV2::LogDirections& dirs) { dirs.Erase("capture"); });

    const std::wstring& log = device->m_text;
    EXPECT_NE(std::wstring::npos, log.find(L"PlatformPassword is set")) << log;
    EXPECT_NE(std::wstring::npos, log.find(L"SipProxyPassword is set"));
    EXPECT_NE(std::wstring::npos, log.find(L"MaxLogsFiles = 5"));
    EXPECT_NE(std::wstring::npos, log.find(L"bad value of MaxLogsSizeMb"));
    // Both passwords start with this text, so one search covers the plain and the quoted one.
    EXPECT_EQ(std::wstring::npos, log.find(L"topSecret"));
}
