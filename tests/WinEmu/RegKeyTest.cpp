/*
 * Checks a registry kept in memory: a RegistryTable is filled with typed values, and a RegKey
 * opens a path in it and returns each value as text. A key has to be opened with success before
 * String is called, while a missing value is no error and gives an empty text. A RegKey made
 * without a table uses the one of the process, which already holds the system keys.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "WinEmu/RegKey.h"
#include "Support/EssDeath.h"

namespace
{
    using namespace Win32;

    const wchar_t* const c_key = L"Software\\Test";

    TEST(RegKeyTest, ValuesAsText)
    {
        ::setenv("SONOREL_REG_TEST", "/opt/sonorel", 1);
        RegistryTable t;
        t.SetNumber(c_hkeyLocalMachine, c_key, L"Five", 5);
        // Needs more than 32 bits: 2^32 + 1 = 4294967297.
        t.SetNumber(c_hkeyLocalMachine, c_key, L"Big", 0x1'0000'0001ull, c_regQword);
        // Expandable strings have %NAME% replaced from the environment when read. A name that is
        // not set stays as written, percent signs included.
        t.SetString(c_hkeyLocalMachine, c_key, L"Path", L"%SONOREL_REG_TEST%\\bin", c_regExpandSz);
        t.SetString(c_hkeyLocalMachine, c_key, L"Unknown", L"%NO_SUCH_VAR_X%", c_regExpandSz);
        // 1023 characters is the longest text returned. One more gives an empty result and not a
        // shortened one.
        t.SetString(c_hkeyLocalMachine, c_key, L"Fits", std::wstring(1023, L'a'));
        t.SetString(c_hkeyLocalMachine, c_key, L"TooLong", std::wstring(1024, L'a'));

        RegKey k(t);
        // Key paths are compared without regard to case, and a slash counts as a backslash. Value
        // names ignore case too, as "five" below shows.
        ASSERT_TRUE(k.Open(c_hkeyLocalMachine, L"SOFTWARE/test", true, c_regView64));
        EXPECT_EQ(L"5", k.String(L"five"));
        EXPECT_EQ(L"4294967297", k.String(L"Big"));
        EXPECT_EQ(L"/opt/sonorel\\bin", k.String(L"Path"));
        EXPECT_EQ(L"%NO_SUCH_VAR_X%", k.String(L"Unknown"));
        EXPECT_EQ(1023u, k.String(L"Fits").size());
        EXPECT_EQ(L"", k.String(L"TooLong"));
        EXPECT_EQ(L"", k.String(L"Missing"));
    }

    TEST(RegKeyTest, OpenFailuresAndRoots)
    {
        RegistryTable t;
        t.SetString(c_hkeyLocalMachine, c_key, L"A", L"x");
        RegKey k(t);
        EXPECT_FALSE(k.Open(c_hkeyLocalMachine, L"Software\\Missing", true, 0));
        EXPECT_FALSE(k.Valid());
        EXPECT_FALSE(k.Open(c_hkeyLocalMachine, c_key, false, 0));   // the table is read-only
        EXPECT_FALSE(k.Open(0x1234, c_key, true, 0));
        // An empty path opens the root itself. The value A belongs to the subkey, so it isn't
        // found here.
        ASSERT_TRUE(k.Open(c_hkeyLocalMachine, L"", true, 0));
        EXPECT_EQ(L"", k.String(L"A"));
        k.Close();
        EXPECT_FALSE(k.Valid());
        EXPECT_TRUE(IsPredefinedKey(c_hkeyPerformanceNlsText));
        EXPECT_FALSE(IsPredefinedKey(0x80000008u));
    }

    TEST(RegKeyDeathTest, StringOfClosedKeyIsFatal)
    {
        RegistryTable t;
        RegKey k(t);
        // The key was never opened. Reading it is treated as a programming error and ends the
        // process, unlike a missing value.
        EXPECT_ESS_ASSERT(k.String(L"A"), "Valid() && \"Invalid key\"");
    }

    TEST(RegKeyTest, ProcessTableHasTheSystemKeys)
    {
        RegKey k;
        ASSERT_TRUE(k.Open(c_hkeyLocalMachine, L"System\\CurrentControlSet\\Control\\Session Manager\\Environment",
                           true, c_regView64));
        EXPECT_FALSE(k.String(L"PROCESSOR_ARCHITECTURE").empty());
        ASSERT_TRUE(k.Open(c_hkeyLocalMachine, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", true, c_regView64));
        EXPECT_FALSE(k.String(L"CurrentBuildNumber").empty());
    }
}
