#include <string>

#include <gtest/gtest.h>

#include "AppUtils/LogMsgTrimmer.h"

namespace
{
    std::wstring Trim(const std::wstring& in, unsigned head, unsigned tail)
    {
        std::wstring out = L"old";
        AppUtils::TrimmLogMsg(in, out, AppUtils::TrimmLogMsgParam{head, tail});
        // In place gives the same.
        std::wstring inPlace = in;
        AppUtils::TrimmLogMsg(inPlace, inPlace, AppUtils::TrimmLogMsgParam{head, tail});
        EXPECT_EQ(out, inPlace);
        return out;
    }

    // Distinct characters, so that a wrong offset shows.
    std::wstring Text(std::size_t n)
    {
        std::wstring s;
        for (std::size_t i = 0; i < n; ++i) s += wchar_t(L'a' + i % 26);
        return s;
    }
}

TEST(LogMsgTrimmerTest, KeepsHeadAndTail)
{
    const std::wstring short9000 = Text(9000);
    EXPECT_EQ(short9000, Trim(short9000, 8800, 200));

    const std::wstring long10000 = Text(10000);
    EXPECT_EQ(long10000.substr(0, 8800) + L"\n<-Cut 1000 symbols->\n" + long10000.substr(9800),
              Trim(long10000, 8800, 200));

    // Without a tail only the head and the marker remain.
    EXPECT_EQ(Text(100).substr(0, 10) + L"\n<-Cut 90 symbols->\n", Trim(Text(100), 10, 0));
}

TEST(LogMsgTrimmerTest, MarkerMustBeShorterThanTheCut)
{
    // The marker of a two-digit count has 20 code units.
    EXPECT_EQ(Text(40), Trim(Text(40), 10, 10));
    EXPECT_EQ(Text(41).substr(0, 10) + L"\n<-Cut 21 symbols->\n" + Text(41).substr(31), Trim(Text(41), 10, 10));
}

TEST(LogMsgTrimmerTest, SurrogatePairsStayWhole)
{
    const wchar_t hi = 0xD83D;
    const wchar_t lo = 0xDE00;

    // The head would end between the halves: the pair stays in the head.
    std::wstring s = Text(100);
    s[9] = hi;
    s[10] = lo;
    std::wstring r = Trim(s, 10, 10);
    EXPECT_EQ(s.substr(0, 11) + L"\n<-Cut 79 symbols->\n" + s.substr(90), r);

    // The tail would start between the halves: the pair leaves with the cut.
    std::wstring t = Text(100);
    t[89] = hi;
    t[90] = lo;
    EXPECT_EQ(t.substr(0, 10) + L"\n<-Cut 81 symbols->\n" + t.substr(91), Trim(t, 10, 10));
}
