/*
 * Checks tag names and levels, the text form of level masks, and the parsing of level options. The
 * option tests share two helpers: ErrorOf turns a thrown error into its text, and Find builds a
 * chain of Path objects from a dotted name and asks the parse result for its mask. Expected masks
 * are written as hex bits, so bit 0 stands for level 1.
 */
#include <gtest/gtest.h>

#include "CvLogV2/CvLogPathV2.h"
#include "CvLogV2/CvLogTagV2.h"
#include "ESS/Exceptions.h"
#include "Platform/Mutex.h"
#include "Support/EssDeath.h"

using namespace CvLogV2;

namespace TagNs
{
    class TagPacket : public UserTag {};
    class TrackingTag : public UserTag {};
    // Begins with the same three letters as TagPacket, yet must keep its whole name when the name
    // is shortened.
    class Tagging : public UserTag {};
    class CapCtrl : public UserTag {};
}

TEST(CvLogTag, UserTagNames)
{
    Platform::MutexRecursive m;
    EXPECT_STREQ(TagNs::TagPacket().Name(m), "Packet");
    EXPECT_STREQ(TagNs::TrackingTag().Name(m), "Tracking");
    EXPECT_STREQ(TagNs::Tagging().Name(m), "Tagging");
    EXPECT_STREQ(TagNs::CapCtrl().Name(m), "CapCtrl");
    EXPECT_STREQ(UserTag().Name(m), "User");
    EXPECT_EQ(UserTag().Level(), 16);
}

TEST(CvLogTag, LevelBounds)
{
    Tag t(1, "x");
    t.SetLevel(31);
    EXPECT_EQ(t.Level(), 31);
    EXPECT_ESS_ASSERT(t.SetLevel(0), "(level > 0) && (level < c_logLevelCount)");
    EXPECT_ESS_ASSERT(t.SetLevel(32), "(level > 0) && (level < c_logLevelCount)");
}

TEST(CvLogTag, MaskTexts)
{
    EXPECT_EQ(LevelMaskToText(0), "Off");
    EXPECT_EQ(LevelMaskToText(0x1), "Important]");
    EXPECT_EQ(LevelMaskToText(0x7F), "Info]");
    EXPECT_EQ(LevelMaskToText(0xFFFF), "User]");
    EXPECT_EQ(LevelMaskToText(0xFFFFFFFF), "32]");
    // Bits 0 and 2 are set but bit 1 is not, so there is no unbroken run from bit 0 to shorten to
    // "Name]"; the names are listed from the highest bit down, with the hex value.
    EXPECT_EQ(LevelMaskToText(0x5), "LogError/Important (0x00000005)");
    EXPECT_EQ(LevelMaskToText(0x10000), "17 (0x00010000)");
}

TEST(CvLogTag, Modes)
{
    EXPECT_EQ(*ParseLevelMode("3"), 0x7Fu);
    EXPECT_EQ(*ParseLevelMode("8]"), 0xFFu);
    EXPECT_EQ(*ParseLevelMode("0x10"), 0x10u);
    EXPECT_EQ(*ParseLevelMode("0"), 0u);
    EXPECT_EQ(*ParseLevelMode("4"), 0xFFFFu);
    // Numbers out of range and empty text give an empty result, while an unmapped level 5 or a
    // word throws.
    EXPECT_FALSE(ParseLevelMode("33]"));
    EXPECT_FALSE(ParseLevelMode("-1]"));
    EXPECT_FALSE(ParseLevelMode(""));
    EXPECT_THROW(ParseLevelMode("5"), ESS::Exception);
    EXPECT_THROW(ParseLevelMode("Info"), BadLexicalCast);
    EXPECT_THROW(ParseLevelMode("Info]"), BadLexicalCast);
}

namespace
{
    std::string ErrorOf(const std::string& options)
    {
        try
        {
            ParseLogLevelOptions(options);
        }
        catch (const ESS::BaseException& e)
        {
            std::wstring m = e.Message();
            return std::string(m.begin(), m.end());
        }
        return {};
    }

    boost::optional<std::uint32_t> Find(const LevelParseResult& r, const std::string& dotted)
    {
        std::shared_ptr<Path> p;
        std::size_t start = 0;
        for (;;)
        {
            std::size_t dot = dotted.find('.', start);
            // On the last part dot is npos, and substr cuts the oversized count to the rest of the
            // text. "R.App.UI" gives R, then App under R, then UI under App.
            p = std::make_shared<Path>(p, dotted.substr(start, dot - start));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        return r.lookup(*p);
    }
}

TEST(CvLogTag, OptionErrors)
{
    EXPECT_EQ(ErrorOf("R.Net = 33]"), "Unable to parse mode '33]' for node 'R.Net'");
    EXPECT_EQ(ErrorOf("R = 5"), "Can't map legacy level 5");
    EXPECT_EQ(ErrorOf("R = "), "Unable to parse mode '' for node 'R'");
    EXPECT_EQ(ErrorOf("debug"), "Can't find '=' in debug");
    EXPECT_EQ(ErrorOf("a = 1; a = 2"), "Duplicate key 'a'");
}

TEST(CvLogTag, MapperExactBeforeMasks)
{
    LevelParseResult r = ParseLogLevelOptions("R.Net = 2; R.* = 4");
    EXPECT_EQ(*Find(r, "R.Net"), 0x1Fu);
    EXPECT_EQ(*Find(r, "R.Other"), 0xFFFFu);
    EXPECT_FALSE(Find(r, "R"));

    LevelParseResult r2 = ParseLogLevelOptions("R.A* = 1; R.* = 3");
    // Both masks match R.Ab; the result comes from the later one.
    EXPECT_EQ(*Find(r2, "R.Ab"), 0x7Fu);

    LevelParseResult r3 = ParseLogLevelOptions("R = 3; R.App = 4; R.App.* = 2");
    EXPECT_EQ(*Find(r3, "R.App"), 0xFFFFu);
    EXPECT_EQ(*Find(r3, "R.App.UI"), 0x1Fu);
    // A plain "R" names that node alone and does not reach its children.
    EXPECT_FALSE(Find(r3, "R.Net"));
    EXPECT_EQ(*Find(r3, "R"), 0x7Fu);

    // Regex characters in names are literal.
    LevelParseResult r4 = ParseLogLevelOptions("R.a+b* = 1");
    EXPECT_TRUE(Find(r4, "R.a+bX"));
    EXPECT_FALSE(Find(r4, "R.aabX"));
}

TEST(CvLogTag, Description)
{
    EXPECT_EQ(ParseLogLevelOptions("R = 3; R.App = 4").description, "R = Info]\nR.App = User]");
}
