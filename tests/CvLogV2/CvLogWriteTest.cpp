/*
 * Checks what a Log writes for plain, formatted, streamed and disabled messages. The fixture sends
 * the records to a MemDevice through the CSV formatter, and the tests compare the data column of
 * the kept texts. Setting a level can itself write a record, so tests that change the level clear
 * the list or count that record.
 */
#include <thread>

#include <gtest/gtest.h>

#include "CvLogTestUtils.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogStreamV2.h"
#include "Support/EssDeath.h"

using namespace CvLogV2;
using namespace CvLogTest;

namespace
{
    const LegacyTags& T() { return LegacyTags::Instance(); }

    // Data column of a CSV text.
    std::wstring Data(const std::wstring& csv)
    {
        std::size_t pos = 0;
        // The columns are time, thread, path, tag and data, so the data starts after the fourth
        // bar. Bars inside the data stay in the result, as in "ab   |".
        for (int i = 0; i < 4; ++i) pos = csv.find(L'|', pos) + 1;
        return csv.substr(pos);
    }

    class CvLogWrite : public ::testing::Test
    {
    protected:
        CvLogWrite()
            : m_dirs([this](LogDirections& d) { mem = MemDirection(d); }), log(GetRootLog(), "Write", CtorMode::Generator)
        {
            log.SetLevel(LevelMask(16), true);
            // Drops the CSV header and whatever SetLevel wrote, so each test starts with an empty
            // list.
            mem->texts.clear();
        }

        std::vector<std::wstring> DataTexts() const
        {
            std::vector<std::wstring> res;
            for (const auto& t : mem->texts) res.push_back(Data(t));
            return res;
        }

        // Must be declared before m_dirs: the initializer of m_dirs assigns mem, and a later
        // declaration would construct mem afterwards and lose the device.
        std::shared_ptr<MemDevice> mem;
        ScopedDirections m_dirs;
        Log log;
    };
}

TEST_F(CvLogWrite, PlainAndFormatted)
{
    // Without arguments the braces are plain text, not a format error.
    log.Add(T().Info, "plain {} text");
    log.Add(T().Info, "value {} and {:<5}|", 42, "ab");
    log.Add(T().Info, L"wide {} {} {}", std::string("narrow"), L"wide", true);
    log.Add(T().Info, "unsigned {}", 7u);
    log.Put("put text {}", T().Info);
    EXPECT_EQ(DataTexts(), (std::vector<std::wstring>{L"plain {} text", L"value 42 and ab   |",
                                                      L"wide narrow wide true", L"unsigned 7", L"put text {}"}));
}

TEST_F(CvLogWrite, NonAsciiNarrowTextIsWidenedByCodePage)
{
    log.Add(T().Info, "\xD0\x96 {}", "\xC3\xA4");
    ASSERT_EQ(mem->texts.size(), 1u);
    EXPECT_EQ(Data(mem->texts[0]), L"\u0416 \u00E4");
}

TEST_F(CvLogWrite, FormatMismatchIsReported)
{
    log.Add(T().Info, "two {} {}", 1);
    ASSERT_EQ(mem->texts.size(), 1u);
    EXPECT_EQ(Data(mem->texts[0]), L"Unable to format string 'two {} {}' for 1 args");
    EXPECT_NE(mem->texts[0].find(L"[LogError]"), std::wstring::npos);

    log.Add(T().Info, L"bad {:d}", std::string("text"));
    ASSERT_EQ(mem->texts.size(), 2u);
    EXPECT_EQ(Data(mem->texts[1]), L"Unable to format string 'bad {:d}' for 1 args");

    // With "LogError" disabled nothing at all is written.
    log.SetLevel(LevelMask(2) | (1u << 6), true);
    mem->texts.clear();
    // Bit 6 is Info, the top bit of the mask 0x7F, so the record itself is enabled and just its
    // error report is held back.
    log.Add(T().Info, "two {} {}", 1);
    EXPECT_TRUE(mem->texts.empty());
}

TEST_F(CvLogWrite, DisabledLevelFormatsNothing)
{
    log.SetLevel(LevelMask(5), true);
    mem->texts.clear();
    // The arguments do not fit the text, so an attempt to format it would show up as an error
    // record.
    log.Add(T().Info, "two {} {}", 1);
    log.Add(T().LogTrace, "x {}", 1);
    log.Put("p", T().Info);
    EXPECT_TRUE(mem->texts.empty());
    log.Add(T().Warning, "w");
    EXPECT_EQ(mem->texts.size(), 1u);
}

TEST_F(CvLogWrite, NullMessagesAreFatal)
{
    EXPECT_ESS_ASSERT(log.Add(T().Info, static_cast<const char*>(nullptr)), "pMsg != nullptr");
    EXPECT_ESS_ASSERT(log.Put(nullptr, T().Info), "pData != 0");
    EXPECT_ESS_ASSERT(log.MakeStream(T().Info) << static_cast<const char*>(nullptr), "p != 0");
}

TEST_F(CvLogWrite, Streams)
{
    {
        Stream s = log.MakeStream(T().Info);
        s << "a" << 1;
        // Both objects feed one record, written once after the two are gone.
        Stream copy = s;
        copy << L" b" << std::string(" c");
        log.SetLevel(0, true);  // made while enabled: still writes
    }
    ASSERT_EQ(mem->texts.size(), 2u);  // "Set level 'Off' recursive", then the stream
    EXPECT_EQ(Data(mem->texts[1]), L"a1 b c");

    log.MakeStream(T().Info) << "disabled";
    EXPECT_EQ(mem->texts.size(), 2u);
    log.SetLevel(LevelMask(16), true);
    mem->texts.clear();
    {
        Stream empty = log.MakeStream(T().Info);
    }
    ASSERT_EQ(mem->texts.size(), 1u);
    EXPECT_EQ(Data(mem->texts[0]), L"");
}

TEST_F(CvLogWrite, UnnamedThreadShowsIdOnly)
{
    std::thread([this] { log.Add(T().Info, "from thread"); }).join();
    ASSERT_EQ(mem->texts.size(), 1u);
    // "hh:mm:ss.mmm dd/dd|" takes 19 characters, so the thread column starts at index 19.
    std::wstring thread = mem->texts[0].substr(19, mem->texts[0].find(L'|', 19) - 19);
    EXPECT_FALSE(thread.empty());
    EXPECT_EQ(thread.find_first_not_of(L"0123456789"), std::wstring::npos) << Narrow(thread);
}
