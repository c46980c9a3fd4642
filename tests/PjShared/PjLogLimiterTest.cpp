// pjproject's log lines as the engine admits them: one line of a shape a second, the held
// back ones counted on the next, control characters made harmless.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PjShared/PjLogLimiter.h"

namespace
{
    struct Step
    {
        const char* line;
        unsigned atMs;
        const char* logged;    // null: held back
    };

    struct LimiterRow
    {
        const char* name;
        std::vector<Step> steps;
    };

    class PjLogLimiterCases : public testing::TestWithParam<LimiterRow>
    {
    };

    TEST_P(PjLogLimiterCases, AdmitsAsExpected)
    {
        PjShared::PjLogLimiter limiter;
        for (const Step& s : GetParam().steps)
        {
            const auto out = limiter.Admit(s.line, 10000 + s.atMs);
            if (s.logged)
                EXPECT_EQ(out.value_or("(held back)"), s.logged) << s.line << " at " << s.atMs;
            else
                EXPECT_FALSE(out) << s.line << " at " << s.atMs;
        }
    }

    INSTANTIATE_TEST_SUITE_P(
        Lines, PjLogLimiterCases,
        testing::Values(
            LimiterRow{"AFloodOfOneShapeGivesALineASecondWithTheCount",
                       {{"strm0x1 Bad RTP pt 96 (expecting 104)", 0, "strm0x1 Bad RTP pt 96 (expecting 104)"},
                        {"strm0x1 Bad RTP pt 13 (expecting 104)", 10, nullptr},
                        {"strm0x1 Bad RTP pt 77 (expecting 104)", 999, nullptr},
                        {"strm0x1 Bad RTP pt 5 (expecting 104)", 1000,
                         "strm0x1 Bad RTP pt 5 (expecting 104) (2 more like it held back)"},
                        {"strm0x1 Bad RTP pt 6 (expecting 104)", 3000, "strm0x1 Bad RTP pt 6 (expecting 104)"}}},
            // A far end changing its Opus frame duration on every packet: the stream's line of
            // each change is one shape, whatever the spans.
            LimiterRow{"AFrameSpanChangeOnEveryPacketGivesALineASecond",
                       {{"strm0x5601d2c8a0b0     received frame span: 960 -> 120 ticks", 0,
                         "strm0x5601d2c8a0b0     received frame span: 960 -> 120 ticks"},
                        {"strm0x5601d2c8a0b0     received frame span: 120 -> 2880 ticks", 3, nullptr},
                        {"strm0x5601d2c8a0b0     received frame span: 2880 -> 480 ticks", 63, nullptr},
                        {"strm0x5601d2c8a0b0     received frame span: 480 -> 960 ticks", 1003,
                         "strm0x5601d2c8a0b0     received frame span: 480 -> 960 ticks (2 more like it held back)"}}},
            LimiterRow{"LinesOfOtherShapesPassEachInTheirOwnRight",
                       {{"strm0x1 Bad RTP pt 96 (expecting 104)", 0, "strm0x1 Bad RTP pt 96 (expecting 104)"},
                        {"strm0x1 RTP decode error", 1, "strm0x1 RTP decode error"},
                        {"strm0x1 Jitter buffer reset", 2, "strm0x1 Jitter buffer reset"},
                        {"strm0x1 RTP decode error", 3, nullptr}}},
            LimiterRow{"ControlCharactersOfAPacketsTextBecomeQuestionMarks",
                       {{"rtcp Received RTCP BYE, reason: a\nb\x1b[2J", 0,
                         "rtcp Received RTCP BYE, reason: a?b?[2J"}}}),
        [](const testing::TestParamInfo<LimiterRow>& i) { return std::string(i.param.name); });

    // Shapes a packet's text chooses cannot grow the table without bound: once it is full, a
    // new shape passes only when old ones have aged out.
    TEST(PjLogLimiter, ShapeTableStaysBounded)
    {
        PjShared::PjLogLimiter limiter;
        std::size_t passed = 0;
        for (std::size_t i = 0; i < 3 * PjShared::PjLogLimiter::c_maxShapes; ++i)
        {
            std::string line = "rtcp Received RTCP BYE, reason: ";
            for (std::size_t v = i; v != 0; v /= 26) line += static_cast<char>('a' + v % 26);
            if (limiter.Admit(line, 5000)) ++passed;
        }
        EXPECT_EQ(passed, PjShared::PjLogLimiter::c_maxShapes);
        EXPECT_TRUE(limiter.Admit("rtcp Received RTCP BYE, reason: later", 6000));
    }
}
