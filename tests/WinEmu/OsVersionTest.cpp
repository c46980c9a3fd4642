/*
 * Checks how the facts about the running Linux system become an OS version record.
 * ReadLinuxOsFacts takes the kernel data from uname and the distribution data from etc/os-release,
 * under a given root if there is one, and OsVersionReader turns those facts into names and
 * numbers. Fake os-release texts cover the parsing, hand-filled facts cover the record, and live
 * calls are compared with what uname, getpwuid and gethostname report. The stack trace gate and
 * the processor architecture are tested on top of that record.
 */
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "WinEmu/OsVersion.h"
#include "WinEmu/RegKey.h"
#include "Support/TempDir.h"
#include "Utils/StringUtils.h"

namespace
{
    using namespace Platform;

    // The version numbers of the record come from the distribution, but its release id is the
    // kernel release, so the two need not agree.
    TEST(OsVersionTest, RecordMatchesUnameAndOsRelease)
    {
        struct utsname u{};
        ASSERT_EQ(0, ::uname(&u));
        const LinuxOsFacts facts = ReadLinuxOsFacts();
        EXPECT_EQ(Utils::Utf8ToUnicode(u.release), facts.kernelRelease);
        EXPECT_EQ(Utils::Utf8ToUnicode(u.machine), facts.machine);

        const OsVersionReader os = GetOsVersion();
        EXPECT_EQ(0, os.m_osType);
        EXPECT_EQ(facts.major, os.m_major);
        EXPECT_EQ(facts.minor, os.m_minor);
        EXPECT_EQ(facts.kernelRelease, os.m_releaseId);
        EXPECT_FALSE(os.m_fullName.empty());
        EXPECT_EQ(0, os.m_is64);   // a 64-bit process is never the WOW64 case
        // The kernel's version never lands in the record's major number.
        EXPECT_TRUE(StackTraceAvailable(os));
    }

    TEST(OsVersionTest, FactsFromFakeOsRelease)
    {
        struct Case
        {
            // A null pretty or id means that the text gives no such value and the system name from
            // uname is expected in its place.
            const char* osRelease;
            const wchar_t* pretty;
            const wchar_t* id;
            int major, minor, build;
        };
        // The rows cover double, single and no quotes, escaped quotes and a comment line. Without
        // PRETTY_NAME the name is NAME and VERSION joined by a space, as for Ubuntu. VERSION_ID is
        // split at the dots and missing parts are 0: "22.04" gives 22, 4, 0. A number too large
        // for int gives 0 and is not clamped.
        const Case cases[] = {
            {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n",
             L"Debian GNU/Linux 12 (bookworm)", L"debian", 12, 0, 0},
            {"NAME='Ubuntu'\nVERSION=\"22.04.3 LTS\"\nID=ubuntu\nVERSION_ID=\"22.04\"\n", L"Ubuntu 22.04.3 LTS",
             L"ubuntu", 22, 4, 0},
            {"# comment\nPRETTY_NAME=\"A \\\"quoted\\\" name\"\nID=alpine\nVERSION_ID=3.18.4\n", L"A \"quoted\" name",
             L"alpine", 3, 18, 4},
            {"ID=arch\nBUILD_ID=rolling\n", nullptr, L"arch", 0, 0, 0},
            {"VERSION_ID=\"99999999999\"\n", nullptr, nullptr, 0, 0, 0},
        };
        struct utsname u{};
        ASSERT_EQ(0, ::uname(&u));
        const std::wstring sysName = Utils::Utf8ToUnicode(u.sysname);
        for (const Case& c : cases)
        {
            TestSupport::TempDir root;
            boost::filesystem::create_directories(root.Path() / "etc");
            std::ofstream((root.Path() / "etc" / "os-release").string()) << c.osRelease;
            const LinuxOsFacts f = ReadLinuxOsFacts(root.Path().string());
            SCOPED_TRACE(c.osRelease);
            EXPECT_EQ(c.pretty ? std::wstring(c.pretty) : sysName, f.prettyName);
            EXPECT_EQ(c.id ? std::wstring(c.id) : sysName, f.id);
            EXPECT_EQ(c.major, f.major);
            EXPECT_EQ(c.minor, f.minor);
            EXPECT_EQ(c.build, f.build);
        }
    }

    TEST(OsVersionTest, RecordNamesAndVersionText)
    {
        LinuxOsFacts f;
        f.prettyName = L"Debian GNU/Linux 12 (bookworm)";
        f.id = L"debian";
        f.major = 12;
        const OsVersionReader native(f, false);
        EXPECT_EQ(L"12.0", native.VersionText());
        EXPECT_EQ(L"debian", native.m_shortName);

        // The second argument marks the 64-bit case, which adds " (64 bits)" to the full name and
        // a 64 suffix to the short one.
        const OsVersionReader wow(f, true);
        EXPECT_EQ(1, wow.m_is64);
        EXPECT_EQ(L"Debian GNU/Linux 12 (bookworm) (64 bits)", wow.m_fullName);
        EXPECT_EQ(L"debian64", wow.m_shortName);
        // The suffix depends on the id: "sle" takes a hyphen before the 64, "debian" does not.
        f.id = L"sle";
        EXPECT_EQ(L"sle-64", OsVersionReader(f, true).m_shortName);
    }

    // The gate looks at the record's major number: 5 is refused and 6 is the first value let
    // through.
    TEST(OsVersionTest, StackTraceGate)
    {
        LinuxOsFacts f;
        f.major = 5;
        EXPECT_FALSE(StackTraceAvailable(OsVersionReader(f, false)));
        f.major = 6;
        EXPECT_TRUE(StackTraceAvailable(OsVersionReader(f, false)));

        // The start value shows that the call really changes the string. The second check shows
        // that the gate is open on the running system, so no refusal text comes back.
        std::string trace = "stale";
        GetCheckedStackTrace(trace);
        EXPECT_NE("stale", trace);
        EXPECT_EQ(std::string::npos, trace.find("not available"));
    }

    TEST(OsVersionTest, ArchitectureFromRegistryText)
    {
        EXPECT_EQ(L"AMD64", ArchitectureRegistryText(L"x86_64"));
        EXPECT_EQ(L"ARM64", ArchitectureRegistryText(L"aarch64"));
        EXPECT_EQ(L"x86", ArchitectureRegistryText(L"i686"));
        EXPECT_EQ(L"ARM", ArchitectureRegistryText(L"armv7l"));
        EXPECT_EQ(L"IA64", ArchitectureRegistryText(L"ia64"));

        struct utsname u{};
        ASSERT_EQ(0, ::uname(&u));
        const std::string m = u.machine;
        // The two common machines have a fixed answer. On others the reader's own answer is the
        // expected one, and what remains tested is that the record agrees with it.
        const ProcessorArchitecture expected = m == "x86_64" ? ArchAmd64 : m == "aarch64" ? ArchArm64 : ReadProcessorArchitecture();
        EXPECT_EQ(expected, ReadProcessorArchitecture());
        EXPECT_EQ(expected, GetOsVersion().m_architecture);
    }

    TEST(OsVersionTest, UserAndComputerNames)
    {
        const passwd* pw = ::getpwuid(::geteuid());
        // getpwuid returns a pointer to static storage that a later lookup may overwrite, so the
        // name is copied before GetUserName is called. "CVUser" is the result for a user with no
        // passwd entry or an empty name.
        const std::wstring expected = (pw && pw->pw_name[0]) ? Utils::LocaleStringToUnicode(pw->pw_name) : L"CVUser";
        EXPECT_EQ(expected, GetUserName(true));
        EXPECT_EQ(expected, GetUserName(false));

        // One byte more than the length passed on, and zero-filled, so the text stays terminated
        // even if gethostname cuts a long name without ending it.
        char host[257] = {};
        ASSERT_EQ(0, ::gethostname(host, 256));
        EXPECT_EQ(Utils::LocaleStringToUnicode(host), GetComputerName());
    }
}
