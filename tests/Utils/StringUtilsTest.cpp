/*
 * Tests the string helpers in Utils: conversions between wide text, UTF-8, the locale and
 * Windows-1251, followed by case, trim, padding, prefix, split and size formatting functions. Most
 * tests run a table of inputs and expected results, with a trace naming the failing row where
 * needed. The tables concentrate on edges such as empty text, embedded zeros, characters beyond 16
 * bits and bytes above 0x7F. The last test covers preconditions that end the process when broken.
 */
#include <string>
#include <vector>

#include <QString>
#include <QTextCodec>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/EssDeath.h"
#include "Utils/StringUtils.h"

namespace
{
    QString Q(const std::wstring& s)
    {
        return QString::fromStdWString(s);
    }
}

TEST(StringUtils, Utf8AndLocaleRoundTrips)
{
    // The text with an embedded zero is built with an explicit length of 3, because a plain
    // literal would be cut at the zero.
    const std::vector<std::wstring> texts = {
        L"",
        L"plain ascii",
        L"\u041F\u0440\u0438\u0432\u0435\u0442 \u20AC",
        L"\U0001F600 outside the BMP",
        std::wstring(L"a\0b", 3),
        // U+FEFF is a character like any other, also at the start.
        L"\uFEFF",
        L"\uFEFF\uFEFFx",
        L"x\uFEFF",
    };
    for (const auto& w : texts)
    {
        SCOPED_TRACE(Utils::UnicodeToUtf8(w));
        EXPECT_EQ(Utils::Utf8ToUnicode(Utils::UnicodeToUtf8(w)), w);
        EXPECT_EQ(Utils::LocaleStringToUnicode(Utils::UnicodeToLocaleString(w)), w);
    }
}

TEST(StringUtils, Utf8Bytes)
{
    // The three characters need two, three and four bytes, so one string covers those sequence
    // lengths.
    EXPECT_EQ(Utils::UnicodeToUtf8(L"\u041F\u20AC\U0001F600"), "\xD0\x9F\xE2\x82\xAC\xF0\x9F\x98\x80");
    // The locale conversion is expected to produce UTF-8 as well, so these tests depend on a UTF-8
    // locale being in effect.
    EXPECT_EQ(Utils::UnicodeToLocaleString(L"\u041F"), "\xD0\x9F");
    // The literal is split before "a" because a hex escape takes every hex digit that follows and
    // would swallow the letter. The mark is kept in both directions and not stripped as a
    // signature.
    EXPECT_EQ(Utils::UnicodeToUtf8(L"\uFEFFa"), "\xEF\xBB\xBF" "a");
    EXPECT_EQ(Utils::Utf8ToUnicode("\xEF\xBB\xBF" "a"), L"\uFEFFa");
    EXPECT_EQ(Utils::LocaleStringToUnicode("\xEF\xBB\xBF"), L"\uFEFF");
    EXPECT_EQ(Utils::UnicodeToLocaleString(L""), "");
    // Invalid input becomes the replacement character, nothing is dropped silently.
    EXPECT_EQ(Utils::Utf8ToUnicode("a\xFF" "b"), L"a\uFFFDb");
    EXPECT_EQ(Utils::LocaleStringToUnicode("a\xFF" "b"), L"a\uFFFDb");
    // The whole string is decoded, embedded zero bytes included.
    EXPECT_EQ(Utils::LocaleStringToUnicode(std::string("a\0b", 3)), std::wstring(L"a\0b", 3));
}

TEST(StringUtils, AppendUtf8ReplacesNonCharactersAndWidensLineEnds)
{
    struct Case
    {
        std::wstring text;
        bool crlf;
        std::string bytes;
    };
    // The first two rows hold a lone surrogate and a value above 0x10FFFF, the last code point.
    // Each becomes U+FFFD, bytes EF BF BD. They are made by a cast since a character escape may
    // not name them. With crlf set, each "\n" gains a "\r", so "a\nb\n" grows from four to six
    // bytes.
    const std::vector<Case> cases = {
        {std::wstring(1, static_cast<wchar_t>(0xD800)) + L"a", false, "\xEF\xBF\xBD" "a"},
        {std::wstring(1, static_cast<wchar_t>(0x110000)), false, "\xEF\xBF\xBD"},
        {L"a\nb\n", true, "a\r\nb\r\n"},
        {L"a\nb", false, "a\nb"},
        {L"\n\n\n", true, "\r\n\r\n\r\n"},
    };
    for (const auto& c : cases)
    {
        // The output starts non-empty to prove that the function appends and keeps what was there.
        std::string out = "x";
        Utils::AppendUtf8(out, c.text, c.crlf);
        EXPECT_EQ(out, "x" + c.bytes);
    }
    EXPECT_EQ(Utils::UnicodeToUtf8(std::wstring(1, static_cast<wchar_t>(0xDFFF))), "\xEF\xBF\xBD");
}

TEST(StringUtils, AsciiToUnicodeWidensEachByte)
{
    EXPECT_EQ(Utils::AsciiToUnicode(""), L"");
    // Bytes 0x80 and 0xFF must become U+0080 and U+00FF. Widening them through a signed char would
    // give negative values instead.
    EXPECT_EQ(Utils::AsciiToUnicode(std::string("A\0\x7F\x80\xFF", 5)), std::wstring(L"A\0\u007F\u0080\u00FF", 5));
}

TEST(StringUtils, Cp1251)
{
    const std::wstring cyrillic = L"\u041F\u0440\u0438\u0432\u0435\u0442 \u0401\u0451\u2116\u20AC";
    const std::string bytes = Utils::UnicodeToCp1251(Q(cyrillic));
    EXPECT_EQ(bytes, "\xCF\xF0\xE8\xE2\xE5\xF2 \xA8\xB8\xB9\x88");

    // Qt's own codec decodes the bytes again, which checks the encoding independently of the
    // function under test.
    QTextCodec* pC = QTextCodec::codecForName("Windows-1251");
    ASSERT_NE(pC, nullptr);
    EXPECT_EQ(pC->toUnicode(bytes.data(), static_cast<int>(bytes.size())).toStdWString(), cyrillic);

    // What the code page cannot hold becomes one "?" per character, a surrogate pair included.
    EXPECT_EQ(Utils::UnicodeToCp1251(Q(L"a\u00E9\u4E2D\U0001F600b")), "a???b");
    EXPECT_EQ(Utils::UnicodeToCp1251(QString()), "");
}

TEST(StringUtils, ThreadIdToString)
{
    EXPECT_EQ(Utils::ThreadIdToString(0), "0");
    // The largest 32-bit unsigned value would print as -1 if it were treated as signed.
    EXPECT_EQ(Utils::ThreadIdToString(4294967295u), "4294967295");
}

TEST(StringUtils, StringUpCase)
{
    struct Case
    {
        std::string in;
        std::string out;
        bool allAscii;
    };
    const std::vector<Case> cases = {
        {"", "", true},
        {"Hello, world 09_z", "HELLO, WORLD 09_Z", true},
        {"\x7F", "\x7F", true},
        // A Cyrillic letter in Windows-1251 stays as it is and makes the text non-ASCII.
        {"abc-\xE0", "ABC-\xE0", false},
        {"\x80", "\x80", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.in);
        // Starting with the opposite of the expected value exposes a call that never sets the
        // flag.
        bool allAscii = !c.allAscii;
        EXPECT_EQ(Utils::StringUpCase(c.in, &allAscii), c.out);
        EXPECT_EQ(allAscii, c.allAscii);

        // This overload writes into a string that already has the input's length and returns the
        // ASCII flag. The filler would show up at a position left unwritten.
        std::string out(c.in.size(), '?');
        EXPECT_EQ(Utils::StringUpCase(c.in, out), c.allAscii);
        EXPECT_EQ(out, c.out);
    }
    // The flag pointer is optional.
    EXPECT_EQ(Utils::StringUpCase("a", nullptr), "A");
}

TEST(StringUtils, ToLowerToUpperAscii)
{
    EXPECT_EQ(Utils::ToLower(L"AbC-1"), L"abc-1");
    EXPECT_EQ(Utils::ToUpper(L"AbC-1"), L"ABC-1");
    EXPECT_EQ(Utils::ToUpper(L""), L"");
}

TEST(StringUtils, Trim)
{
    // Only the ends are trimmed, so the blank inside "a b" stays. In " \v " trimming stops at the
    // vertical tab from both sides.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\t a b \r\n", "a b"},
        {" \n \n", ""},
        {"", ""},
        {"x", "x"},
        {"\va\f", "\va\f"},  // only blank, tab, CR and LF are trimmed
        {" \v ", "\v"},
    };
    for (const auto& [in, out] : cases)
    {
        SCOPED_TRACE(in);
        EXPECT_EQ(Utils::Trim(in), out);
    }
}

TEST(StringUtils, PadLeftAndRight)
{
    EXPECT_EQ(Utils::PadLeft("7", 3, '0'), "007");
    EXPECT_EQ(Utils::PadRight("7", 3, '0'), "700");
    EXPECT_EQ(Utils::PadLeft("", 2, '*'), "**");
    // A width up to the text's length, negative values included, leaves the text alone. Width 3
    // does not cut "abcd".
    for (int width : {-1, 0, 3, 4})
    {
        SCOPED_TRACE(width);
        EXPECT_EQ(Utils::PadLeft("abcd", width, '0'), "abcd");
        EXPECT_EQ(Utils::PadRight("abcd", width, '0'), "abcd");
    }
}

TEST(StringUtils, StartsWithNoCase)
{
    EXPECT_TRUE(Utils::StartsWithNoCase("-PSN_123", "-psn_"));
    EXPECT_TRUE(Utils::StartsWithNoCase("-psn_", "-PSN_"));
    // A text shorter than the prefix cannot match, even though all its characters agree.
    EXPECT_FALSE(Utils::StartsWithNoCase("-ps", "-psn_"));
    EXPECT_FALSE(Utils::StartsWithNoCase("-PSX_1", "-psn_"));
    EXPECT_TRUE(Utils::StartsWithNoCase("abc", ""));
    EXPECT_TRUE(Utils::StartsWithNoCase("", ""));
}

TEST(StringUtils, Split)
{
    struct Case
    {
        std::string text;
        std::string delim;
        std::vector<std::string> parts;
    };
    // Empty parts are dropped, so "a;;b;" gives only "a" and "b". A longer delimiter is matched
    // from the left: in "a:::b" the first two colons are consumed and the third stays with "b".
    const std::vector<Case> cases = {
        {"a;;b;", ";", {"a", "b"}},
        {"", ";", {}},
        {";;", ";", {}},
        {"abc", ";", {"abc"}},
        {";a", ";", {"a"}},
        {"a::b", "::", {"a", "b"}},
        {"a:::b", "::", {"a", ":b"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text + " at " + c.delim);
        std::vector<std::string> out;
        EXPECT_EQ(Utils::Split(out, c.text, c.delim), c.parts.size());
        EXPECT_EQ(out, c.parts);
    }

    // Appends, and counts what was there before.
    std::vector<std::string> out{"x"};
    // The result is the size of the vector after the call: one earlier entry plus two new ones
    // gives 3.
    EXPECT_EQ(Utils::Split(out, "a;b", ";"), 3u);
    EXPECT_THAT(out, ::testing::ElementsAre("x", "a", "b"));
}

TEST(StringUtils, SizeToString)
{
    struct Case
    {
        long long size;
        int base;
        int precision;
        const char* pattern;
        const char* expected;
    };
    // The type must be 64 bits wide, as the products in the table reach 1024 to the sixth power,
    // which is 2 to the 60th.
    const long long kb = 1024;
    // A size below the base is printed without decimals or unit. Otherwise it is divided by the
    // largest fitting unit: 1536 / 1024 gives "1.5K". One byte less than 1024 * 1024 still counts
    // in K, and 1023.999 rounds to "1024.0K". In the pattern, %1 is the number and %2 the unit
    // letter, which is empty for small sizes.
    const std::vector<Case> cases = {
        {0, 1024, 1, "%1%2", "0"},
        {512, 1024, 1, "%1%2", "512"},
        {1023, 1024, 1, "%1%2", "1023"},
        {-5, 1024, 1, "%1%2", "-5"},
        {1024, 1024, 1, "%1%2", "1.0K"},
        {1536, 1024, 1, "%1%2", "1.5K"},
        {kb * kb - 1, 1024, 1, "%1%2", "1024.0K"},  // the unit moves on whole multiples only
        {kb * kb, 1024, 1, "%1%2", "1.0M"},
        {1073741824, 1024, 1, "%1%2", "1.0G"},
        {kb * kb * kb * kb, 1024, 1, "%1%2", "1.0T"},
        {kb * kb * kb * kb * kb, 1024, 1, "%1%2", "1.0P"},
        {kb * kb * kb * kb * kb * kb, 1024, 1, "%1%2", "1024.0P"},  // larger sizes stay in P
        {25000, 1000, 2, "%1%2", "25.00K"},
        {999, 1000, 2, "%1%2", "999"},
        {2048, 1024, 1, "%1 %2B", "2.0 KB"},
        {512, 1024, 1, "%1 %2B", "512 B"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(Utils::SizeToString(c.size, c.base, c.precision, QString(c.pattern)).toStdString(), c.expected);
    }
}

TEST(StringUtilsDeathTest, FatalChecks)
{
    std::vector<std::string> out;
    EXPECT_ESS_ASSERT(Utils::Split(out, "a;b", ""), "!delim.empty()");

    // The output has two characters for an input of three, which breaks the equal-length rule of
    // this overload.
    std::string shortOut(2, ' ');
    EXPECT_ESS_ASSERT(Utils::StringUpCase("abc", shortOut), "in.size() == out.size()");
}
